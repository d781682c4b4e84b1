#include "host/server/large_member.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "host/base64_blocks.h"
#include "host/platform/memory.h"
#include "host/server/byte_channel.h"
#include "host/string_util.h"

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
  bool nested = false;    // inside the top-level member parentKey
  std::string parentKey;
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
// takes, with the text as it was. With `known` given, the large member is
// the empty string whose opening quote is there (its bytes were taken out
// on the way in), and nothing is moved.
bool findLargeMember(std::string& text, Found& found, size_t known = std::string::npos) {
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
      const bool standIn = i == known;
      if (standIn) {
        if (!mayHold || i + 1 >= n || s[i + 1] != '"') return false;
        end = i + 1;
      } else if (known == std::string::npos && mayHold && probe < n &&
                 base64blocks::firstNonPlain(s, probe, i + 1) == probe) {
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
        if (have && depth == 1 && key == (found.nested ? found.parentKey : found.key)) return false;
        if (have && holderOpen && depth == found.depth && key == found.key) return false;
        keys.back() = std::move(key);
      } else if (length >= kLargeMemberBytes || standIn) {
        if (have || !plain || containers.back() != '{') return false;
        if (depth == 2 && containers[0] == '{') {
          found.nested = true;
          found.parentKey = keys[0];
        } else if (depth != 1) {
          return false;
        }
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

// The member at place when it is the empty string, else null. A nested
// place names its parent even when that key is empty: the empty key is a
// member like any other, not the top level.
json* emptyStringAt(json& value, const MemberPlace& place) {
  const std::string& key = place.key;
  json* holder = &value;
  if (place.nested) {
    auto p = value.find(place.parentKey);
    if (p == value.end() || !p->is_object()) return nullptr;
    holder = &*p;
  }
  auto member = holder->find(key);
  if (member == holder->end() || !member->is_string() || !member->get_ref<const std::string&>().empty())
    return nullptr;
  return &*member;
}

// A member's string counts as the document's once this many plain base64
// symbols have come and it is still open.
constexpr size_t kMemberRun = 4096;
// How far into a message the member may start.
constexpr size_t kProbeStep = 1u << 16;
constexpr size_t kProbeMax = 1u << 20;
constexpr size_t kPieceRoom = 1u << 18;

enum class Probe { found, more, none };

// Looks through the start of a message for a string member, where the quick
// road takes one, that has run on as plain base64 to the end of what came.
Probe findOpenMember(const std::string& text, size_t& open) {
  const char* s = text.data();
  const size_t n = text.size();
  std::vector<char> containers;
  std::vector<bool> expectKey;
  size_t i = 0;
  while (i < n && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  if (i >= n) return Probe::more;
  if (s[i] != '{') return Probe::none;
  while (i < n) {
    const char c = s[i];
    if (c == '{' || c == '[') {
      containers.push_back(c);
      expectKey.push_back(c == '{');
    } else if (c == '}' || c == ']') {
      if (containers.empty()) return Probe::none;
      containers.pop_back();
      expectKey.pop_back();
      if (containers.empty()) return Probe::none;  // the message ended first
    } else if (c == ',') {
      if (!containers.empty() && containers.back() == '{') expectKey.back() = true;
    } else if (c == ':') {
      if (!expectKey.empty()) expectKey.back() = false;
    } else if (c == '"') {
      const size_t depth = containers.size();
      const bool valueInObject = depth > 0 && containers.back() == '{' && !expectKey.back();
      if (valueInObject && (depth == 1 || (depth == 2 && containers[0] == '{'))) {
        const size_t j = base64blocks::firstNonSymbol(s, n, i + 1);
        if (j == n) {
          if (j - i - 1 < kMemberRun) return Probe::more;
          open = i;
          return Probe::found;
        }
      }
      bool plain = true;
      const size_t end = stringEnd(s, n, i + 1, plain);
      if (end == std::string::npos) return Probe::more;
      i = end;
    }
    ++i;
  }
  return Probe::more;
}

}  // namespace

void restoreText(InboundMessage& m) {
  if (!m.decoded) return;
  std::string whole;
  whole.reserve(m.text.size() + 4 * (m.bytes.size() / 3) + m.tail.size() + 4);
  whole.append(m.text, 0, m.open + 1);
  whole += base64Encode(reinterpret_cast<const uint8_t*>(m.bytes.data()), m.bytes.size() - m.tailBytes);
  whole += m.tail;
  whole.append(m.text, m.open + 1, std::string::npos);
  m.text = std::move(whole);
  m.decoded = false;
  std::string().swap(m.bytes);
}

MemberDecoder::MemberDecoder(size_t total) : total_(total) {}

char* MemberDecoder::space(size_t& want) {
  want = std::min(want, total_ - received_);
  if (stage_ == Stage::member) {
    want = std::min(want, piece_.size() - pending_);
    return piece_.data() + pending_;
  }
  if (stage_ == Stage::probe) {
    want = std::min(want, kProbeStep);
  } else {
    want = std::min<size_t>(want, 1u << 20);
    reserveOnceUnderway(text_, total_);
  }
  const size_t at = text_.size();
  text_.resize(at + want);
  offered_ = want;
  return text_.data() + at;
}

void MemberDecoder::commit(size_t got) {
  received_ += got;
  if (stage_ == Stage::member) {
    pending_ += got;
    decodeMember();
    return;
  }
  text_.resize(text_.size() - offered_ + got);
  if (stage_ == Stage::probe && (text_.size() >= nextProbe_ || received_ == total_)) {
    nextProbe_ = text_.size() + kProbeStep;
    probe();
  }
}

void MemberDecoder::probe() {
  size_t open = 0;
  const Probe found = findOpenMember(text_, open);
  if (found == Probe::more && received_ < total_ && text_.size() < kProbeMax) return;
  if (found != Probe::found) {
    stage_ = Stage::whole;
    return;
  }
  out_.open = open;
  piece_.assign(text_, open + 1, std::string::npos);
  pending_ = piece_.size();
  piece_.resize(std::max(kPieceRoom, pending_));
  text_.resize(open + 1);
  stage_ = Stage::member;
  decodeMember();
}

void MemberDecoder::decodeMember() {
  const auto* raw = reinterpret_cast<const unsigned char*>(piece_.data());
  const size_t n = pending_;
  std::string& bytes = out_.bytes;
  const size_t need = filled_ + n / 4 * 3 + 3;
  if (bytes.size() < need) {
    reserveOnceUnderway(bytes, total_ / 4 * 3 + 3);
    bytes.resize(std::max(need, std::min(bytes.capacity(), bytes.size() + (1u << 20))));
  }
  const size_t taken = base64blocks::decodeGroups(raw, n, reinterpret_cast<uint8_t*>(bytes.data()) + filled_);
  filled_ += taken / 4 * 3;
  // What is left is less than a group, or a group that holds the member's
  // end (or something that is not plain base64).
  std::memmove(piece_.data(), piece_.data() + taken, n - taken);
  pending_ = n - taken;
  const size_t q = base64blocks::firstNonSymbol(piece_.data(), pending_, 0);
  size_t j = q;
  while (j < pending_ && piece_[j] == '=') ++j;
  if (j == pending_) {
    // More must come; a message that ends here ends inside its string.
    if (received_ == total_ || j - q > 2) giveUp();
    return;
  }
  if (piece_[j] != '"' || j - q > 2) {
    giveUp();
    return;
  }
  std::string tail = piece_.substr(0, j);
  std::string tailBytes = tail;
  if (!tail.empty() && !base64DecodeInPlace(tailBytes)) {
    giveUp();
    return;
  }
  std::memcpy(bytes.data() + filled_, tailBytes.data(), tailBytes.size());
  filled_ += tailBytes.size();
  bytes.resize(filled_);
  out_.tail = std::move(tail);
  out_.tailBytes = tailBytes.size();
  text_.append(piece_, j, pending_ - j);
  std::string().swap(piece_);
  pending_ = 0;
  stage_ = Stage::after;
}

void MemberDecoder::giveUp() {
  std::string whole;
  whole.reserve(total_);
  platform::adviseLargeBlock(whole.data(), whole.capacity());
  whole.append(text_);
  whole += base64Encode(reinterpret_cast<const uint8_t*>(out_.bytes.data()), filled_);
  whole.append(piece_, 0, pending_);
  text_ = std::move(whole);
  std::string().swap(out_.bytes);
  std::string().swap(piece_);
  filled_ = pending_ = 0;
  stage_ = Stage::whole;
}

InboundMessage MemberDecoder::finish() {
  if (stage_ == Stage::member) giveUp();
  if (stage_ == Stage::after) {
    out_.text = std::move(text_);
    out_.decoded = true;
    return std::move(out_);
  }
  return InboundMessage::whole(std::move(text_));
}

bool parseWithDecodedMember(const InboundMessage& message, json& out, MemberPlace& place,
                            const std::function<json(const std::string&)>& parse) {
  if (!message.decoded) return false;
  std::string text = message.text;
  Found found;
  if (!findLargeMember(text, found, message.open)) return false;
  json value;
  try {
    value = parse(message.text);
  } catch (...) {
    return false;
  }
  const MemberPlace at{found.nested, found.parentKey, found.key};
  if (!emptyStringAt(value, at)) return false;
  place = at;
  out = std::move(value);
  return true;
}

void putDecodedMemberBack(InboundMessage& message, json& value, const MemberPlace& place) {
  json* member = emptyStringAt(value, place);
  if (!member || !message.decoded) return;
  std::string text = base64Encode(reinterpret_cast<const uint8_t*>(message.bytes.data()),
                                  message.bytes.size() - message.tailBytes);
  text += message.tail;
  *member = std::move(text);
  std::string().swap(message.bytes);
  message.decoded = false;
}

json* decodedMemberIn(json& value, const MemberPlace& place) { return emptyStringAt(value, place); }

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
  json* member = emptyStringAt(value, {found.nested, found.parentKey, found.key});
  if (!member) return decline();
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
