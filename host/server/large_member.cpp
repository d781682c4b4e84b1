#include "host/server/large_member.h"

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
};

// Finds the one large string member; false when there is none or the text
// is outside what the quick road takes.
bool findLargeMember(const std::string& text, Found& found) {
  const char* s = text.data();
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
      const size_t end = stringEnd(s, n, i + 1, plain);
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
  if (!findLargeMember(text, found)) return false;
  json value;
  try {
    std::string rest;
    rest.reserve(text.size() - (found.close - found.open - 1));
    rest.append(text, 0, found.open + 1);
    rest.append(text, found.close, std::string::npos);
    value = parse(rest);
  } catch (...) {
    return false;  // the ordinary parse of the whole text says what is wrong
  }
  json* holder = &value;
  if (!found.parentKey.empty()) {
    auto p = value.find(found.parentKey);
    if (p == value.end() || !p->is_object()) return false;
    holder = &*p;
  }
  auto member = holder->find(found.key);
  if (member == holder->end() || !member->is_string() || !member->get_ref<const std::string&>().empty()) return false;
  // The large string takes over the text's own storage: no second copy.
  std::string large = std::move(text);
  text = std::string();
  large.resize(found.close);
  large.erase(0, found.open + 1);
  *member = std::move(large);
  out = std::move(value);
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
  const std::string text = reply.dump(-1, ' ', false, json::error_handler_t::replace);
  // Keys are written in order and "data" is the first object holding one of
  // this name; inside any string its quotes would be escaped.
  static const std::string kMarker = "\"signedPDF\":\"\"";
  const size_t at = text.find(kMarker);
  if (at == std::string::npos) {
    *member = std::move(taken);
    return false;
  }
  const size_t cut = at + kMarker.size() - 1;
  out.before = text.substr(0, cut);
  out.after = text.substr(cut);
  out.large = std::move(taken);
  return true;
}

}  // namespace tavora
