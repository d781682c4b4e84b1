#pragma once
// The HTTP side of the local server: request heads, origin rules and the
// fixed responses.

#include <string>
#include <vector>

namespace tavora {

struct HttpRequestHead {
  std::string method;
  std::string path;     // "/" when the request line has no path
  std::string upgrade;  // lowered
  std::string wsKey;
  std::string origin;
  bool hasHost = false;
  std::string host;
};

// Parses the head up to the blank line; the caller has found CR LF CR LF.
HttpRequestHead parseRequestHead(const std::string& head);

std::string canonicalOrigin(std::string origin);
std::string chooseAllowOrigin(const std::vector<std::string>& allowed, const std::string& origin);
void replaceAll(std::string& text, const std::string& from, const std::string& to);
std::string makeHttpOk(const std::string& contentType, const std::string& body, const std::string& allowOrigin);

// A page from another site that resolves its own name to 127.0.0.1 sends
// its own name as Host; only loopback names and the bind address pass.
bool isAllowedHost(const std::string& hostValue, const std::string& bindAddress);

namespace httptext {
inline constexpr const char* kForbidden = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

}  // namespace tavora
