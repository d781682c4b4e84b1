/*
 * Splits a request head into fields, decides whether its Host and Origin are acceptable, and
 * builds 200 responses. The functions share no state and work only on their arguments.
 * chooseAllowOrigin normalises just the request's origin, so entries of the allowed list must
 * already be in canonicalOrigin form to match. Its empty result means no permission, and
 * makeHttpOk reads an empty allowOrigin the same way, leaving out the CORS header.
 */
#include "host/server/http_endpoint.h"

#include <cctype>

namespace tavora {
namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
// above 127 give where char is signed.
std::string lowered(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

HttpRequestHead parseRequestHead(const std::string& head) {
  HttpRequestHead r;
  size_t lineEnd = head.find("\r\n");
  const std::string requestLine = head.substr(0, lineEnd);
  const size_t sp1 = requestLine.find(' ');
  r.method = sp1 == std::string::npos ? std::string() : requestLine.substr(0, sp1);
  const size_t sp2 = sp1 == std::string::npos ? std::string::npos : requestLine.find(' ', sp1 + 1);
  // "GET /a HTTP/1.1" has spaces at 3 and 6, so the path is the 2 characters from 4, "/a". Without
  // a second space the path falls back to "/".
  r.path = sp2 == std::string::npos ? std::string("/") : requestLine.substr(sp1 + 1, sp2 - sp1 - 1);

  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    if (end == pos) break;  // the empty line
    const std::string line = head.substr(pos, end - pos);
    pos = end + 2;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = lowered(line.substr(0, colon));
    size_t v = colon + 1;
    while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
    const std::string value = line.substr(v);
    // Names were lowered, so they match in any case. A repeated header overwrites the earlier
    // value.
    if (name == "upgrade") {
      r.upgrade = lowered(value);
    } else if (name == "sec-websocket-key") {
      r.wsKey = value;
    } else if (name == "origin") {
      r.origin = value;
    } else if (name == "host") {
      r.hasHost = true;
      r.host = value;
    }
  }
  return r;
}

std::string canonicalOrigin(std::string origin) {
  while (!origin.empty() && (origin.back() == '/' || origin.back() == ' ' || origin.back() == '\t')) origin.pop_back();
  return lowered(std::move(origin));
}

std::string chooseAllowOrigin(const std::vector<std::string>& allowed, const std::string& origin) {
  if (allowed.empty()) return "*";
  if (origin.empty()) return {};
  const std::string c = canonicalOrigin(origin);
  for (const std::string& a : allowed) {
    // Answers the origin as it was sent, not the normalised form, because browsers compare the
    // header with their own spelling.
    if (a == c) return origin;
  }
  return {};
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Continues after the inserted text; otherwise replacing "a" with "aa" would never end.
    pos += to.size();
  }
}

std::string makeHttpOk(const std::string& contentType, const std::string& body, const std::string& allowOrigin) {
  std::string r = "HTTP/1.1 200 OK\r\nContent-Type: " + contentType + "\r\n";
  if (!allowOrigin.empty()) {
    r += "Access-Control-Allow-Origin: " + allowOrigin + "\r\n";
    // The answer now depends on the requesting origin, so caches must not reuse it for another
    // one.
    if (allowOrigin != "*") r += "Vary: Origin\r\n";
  }
  r += "Cache-Control: no-store\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  r += body;
  return r;
}

bool isAllowedHost(const std::string& hostValue, const std::string& bindAddress) {
  std::string h = hostValue;
  while (!h.empty() && (h.back() == ' ' || h.back() == '\t')) h.pop_back();
  std::string name;
  // A bracketed IPv6 address contains colons itself, so the port is split after the bracket:
  // "[::1]:8080" gives the name "[::1]".
  if (!h.empty() && h[0] == '[') {
    const size_t close = h.find(']');
    if (close == std::string::npos) return false;
    name = h.substr(0, close + 1);
    const std::string rest = h.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
  } else {
    name = h.substr(0, h.find(':'));
  }
  name = lowered(name);
  if (name == "127.0.0.1" || name == "localhost" || name == "[::1]") return true;
  return bindAddress != "0.0.0.0" && !bindAddress.empty() && name == lowered(bindAddress);
}

}  // namespace tavora
