#include "host/server/large_member.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "host/base64_blocks.h"

namespace tavora {

using nlohmann::json;

namespace {

// Index of the quote that closes the string whose first content byte is at
// i, or npos when the text ends first. plain is cleared by an escape, a
// control byte or a byte above 0x7E.
size_t stringEnd(const char* s, size_t n, size_t i, bool& plain) {
  plain = true;
  while ((i = base64blocks::firstNonPlain(s, n, i)) < n) {
    if (s[i] == '"') return i;
    plain = false;
    i += s[i] == '\\' ? 2 : 1;
  }
  return std::string::npos;
}

// Scans a plain string from `from` and moves its bytes to the front of s in
// the same pass, piece by piece while each piece is still in cache: two
// passes over a document-sized member cost as much again as the rest of the
// parse. Returns the index of the first byte that is not plain (the closing
// quote, if all is well) or npos; moved counts the bytes now at s[0, moved).
size_t plainEndMovingToFront(char* s, size_t n, size_t from, size_t& moved) {
  constexpr size_t kPiece = 1u << 16;
  moved = 0;
  for (size_t at = from; at < n;) {
    const size_t stop = std::min(n, at + kPiece);
    const size_t end = base64blocks::firstNonPlain(s, stop, at);
    std::memmove(s + moved, s + at, end - at);
    moved += end - at;
    if (end < stop) return end;
    at = stop;
  }
  return std::string::npos;
}

// No byte that a dump would escape, and nothing outside printable ASCII.
bool plainAscii(const std::string& text) {
  return base64blocks::firstNonPlain(text.data(), text.size(), 0) == text.size();
}

struct Found {
  size_t open = 0;   // index of the opening quote
  size_t close = 0;  // index of the closing quote
  int depth = 0;
  std::string key;
  std::string parentKey;  // the top-level member holding it, or empty
  // Set once the large string's bytes sit at the front of the text, with
  // what they overwrote kept here.
  bool moved = false;
  size_t movedBytes = 0;
  std::string front;
};

// Undoes the move, so that a declined text is parsed and reported whole.
void putBack(std::string& text, Found& found) {
  if (!found.moved) return;
  std::memmove(text.data() + found.open + 1, text.data(), found.movedBytes);
  std::memcpy(text.data(), found.front.data(), found.front.size());
  found.moved = false;
}

// Finds the one large string member and moves its bytes to the front of the
// text; false when there is none or the text is outside what the quick road
// takes, with the text as it was.
bool findLargeMember(std::string& text, Found& found) {
  char* s = text.data();
  const size_t n = text.size();
  std::vector<char> containers;
  std::vector<std::string> keys;  // the key being read at each depth (short keys only)
  std::vector<bool> expectKey;
  bool have = false;
  bool holderOpen = false;  // the object holding the large string is still open
  size_t i = 0;
  while (i < n && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  if (i >= n || s[i] != '{') return false;
  while (i < n) {
    const char c = s[i];
    if (c == '{' || c == '[') {
      containers.push_back(c);
      keys.emplace_back();
      expectKey.push_back(c == '{');
      ++i;
    } else if (c == '}' || c == ']') {
      if (containers.empty()) return false;
      if (have && static_cast<int>(containers.size()) == found.depth) holderOpen = false;
      containers.pop_back();
      keys.pop_back();
      expectKey.pop_back();
      ++i;
    } else if (c == ',') {
      if (!containers.empty() && containers.back() == '{') expectKey.back() = true;
      ++i;
    } else if (c == ':') {
      if (!expectKey.empty()) expectKey.back() = false;
      ++i;
    } else if (c == '"') {
      bool plain = true;
      const int here = static_cast<int>(containers.size());
      const bool valueInObject = !containers.empty() && containers.back() == '{' && !expectKey.back();
      const bool mayHold = !have && valueInObject && (here == 1 || (here == 2 && containers[0] == '{'));
      const size_t probe = std::min(n, i + 1 + kLargeMemberBytes);
      size_t end;
      if (mayHold && probe < n && base64blocks::firstNonPlain(s, probe, i + 1) == probe) {
        found.front.assign(s, i + 1);
        found.open = i;
        found.moved = true;
        end = plainEndMovingToFront(s, n, i + 1, found.movedBytes);
        if (end == std::string::npos || s[end] != '"') return false;
      } else {
        end = stringEnd(s, n, i + 1, plain);
      }
      if (end == std::string::npos || containers.empty()) return false;
      const size_t length = end - i - 1;
      const int depth = static_cast<int>(containers.size());
      if (containers.back() == '{' && expectKey.back()) {
        if (!plain || length > 256) return false;
        std::string key(s + i + 1, length);
        // A later member of the same name would win over the large one.
        if (have && depth == 1 && key == (found.parentKey.empty() ? found.key : found.parentKey)) return false;
        if (have && holderOpen && depth == found.depth && key == found.key) return false;
        keys.back() = std::move(key);
      } else if (length >= kLargeMemberBytes) {
        if (have || !plain || containers.back() != '{') return false;
        if (depth == 2 && containers[0] == '{') found.parentKey = keys[0];
        else if (depth != 1) return false;
        have = true;
        holderOpen = true;
        found.open = i;
        found.close = end;
        found.depth = depth;
        found.key = keys.back();
      }
      i = end + 1;
    } else {
      ++i;
    }
  }
  return have;
}

}  // namespace

bool parseWithLargeMember(std::string& text, json& out, const std::function<json(const std::string&)>& parse) {
  if (text.size() < kLargeMemberBytes) return false;
  Found found;
  const bool have = findLargeMember(text, found);
  // Whatever declines from here parses the whole text the ordinary way.
  auto decline = [&] {
    putBack(text, found);
    return false;
  };
  if (!have || !found.moved) return decline();
  json value;
  try {
    std::string rest = found.front;
    rest.append(text, found.close, std::string::npos);
    value = parse(rest);
  } catch (...) {
    return decline();  // the ordinary parse of the whole text says what is wrong
  }
  json* holder = &value;
  if (!found.parentKey.empty()) {
    auto p = value.find(found.parentKey);
    if (p == value.end() || !p->is_object()) return decline();
    holder = &*p;
  }
  auto member = holder->find(found.key);
  if (member == holder->end() || !member->is_string() || !member->get_ref<const std::string&>().empty())
    return decline();
  // The large string takes over the text's own storage, where its bytes
  // already lie at the front: no second copy.
  std::string large = std::move(text);
  text = std::string();
  large.resize(found.movedBytes);
  *member = std::move(large);
  out = std::move(value);
  return true;
}

bool splitAtSignedPdf(const json& reply, std::string& before, std::string& after) {
  if (!reply.is_object()) return false;
  auto data = reply.find("data");
  if (data == reply.end() || !data->is_object()) return false;
  auto member = data->find("signedPDF");
  if (member == data->end() || !member->is_string() || !member->get_ref<const std::string&>().empty()) return false;
  const std::string text = reply.dump(-1, ' ', false, json::error_handler_t::replace);
  // Keys are written in order and "data" is the first object holding one of
  // this name; inside any string its quotes would be escaped.
  static const std::string kMarker = "\"signedPDF\":\"\"";
  const size_t at = text.find(kMarker);
  if (at == std::string::npos) return false;
  const size_t cut = at + kMarker.size() - 1;
  before = text.substr(0, cut);
  after = text.substr(cut);
  return true;
}

bool splitLargeReply(json& reply, SplitReply& out) {
  if (!reply.is_object()) return false;
  auto data = reply.find("data");
  if (data == reply.end() || !data->is_object()) return false;
  auto member = data->find("signedPDF");
  if (member == data->end() || !member->is_string()) return false;
  std::string& large = member->get_ref<std::string&>();
  if (large.size() < kLargeMemberBytes || !plainAscii(large)) return false;
  std::string taken = std::move(large);
  *member = std::string();
  if (!splitAtSignedPdf(reply, out.before, out.after)) {
    *member = std::move(taken);
    return false;
  }
  out.large = std::move(taken);
  return true;
}

}  // namespace tavora
