#include "host/string_util.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "host/base64_blocks.h"
#include "host/platform/memory.h"

namespace tavora {
namespace {

constexpr std::array<int8_t, 256> makeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(a[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = makeDecodeTable();
constexpr size_t kBadBase64 = static_cast<size_t>(-1);

bool isAsciiSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Decodes the n bytes at s to out, which may be s itself (never more than
// three bytes land for four read); the number of bytes, or kBadBase64.
// Runs of whole groups go to the block decoder; white space, padding and
// anything foreign take the byte-by-byte path, which hands back to the
// block decoder whenever it stands at a group's start again.
size_t decodeSpan(const unsigned char* s, size_t n, uint8_t* out) {
  uint8_t* o = out;
  uint32_t buffer = 0;
  int bits = 0;
  size_t symbols = 0;
  size_t pads = 0;
  size_t i = 0;
  for (;;) {
    if (pads == 0 && bits == 0) {
      const size_t taken = base64blocks::decodeGroups(s + i, n - i, o);
      i += taken;
      o += taken / 4 * 3;
      symbols += taken;
    }
    if (i >= n) break;
    const unsigned char ch = s[i++];
    if (isAsciiSpace(ch)) continue;
    if (ch == '=') {
      ++pads;
      continue;
    }
    const int8_t v = kDecode[ch];
    if (v < 0 || pads > 0) return kBadBase64;  // foreign byte, or data after padding
    ++symbols;
    buffer = (buffer << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *o++ = static_cast<uint8_t>((buffer >> bits) & 0xFF);
    }
  }
  const size_t rest = symbols % 4;
  // A lone final symbol carries no whole byte; padding only completes a
  // final group of two or three symbols.
  const bool ok = rest != 1 && pads <= 2 && (pads == 0 || (rest == 2) || (rest == 3 && pads == 1));
  return ok ? static_cast<size_t>(o - out) : kBadBase64;
}

// Decodes into any byte container; false (and out emptied) on bad input.
template <class Out>
bool decodeInto(std::string_view text, Out& out) {
  out.clear();
  const size_t room = text.size() / 4 * 3 + 3;
  out.reserve(room);
  platform::adviseLargeBlock(out.data(), room);
  out.resize(room);
  const size_t got = decodeSpan(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                reinterpret_cast<uint8_t*>(out.data()));
  if (got == kBadBase64) {
    out.clear();
    return false;
  }
  out.resize(got);
  return true;
}

}  // namespace

size_t lastPathSeparator(const std::wstring& path) {
  const size_t pos = path.find_last_of(L"\\/");
  return pos;
}

namespace {

// The last one or two bytes of a document as a padded group of four.
void encodeTail(const uint8_t* in, size_t rest, char* out) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const uint32_t v = (uint32_t{in[0]} << 16) | (rest == 2 ? uint32_t{in[1]} << 8 : 0);
  out[0] = a[v >> 18];
  out[1] = a[(v >> 12) & 63];
  out[2] = rest == 2 ? a[(v >> 6) & 63] : '=';
  out[3] = '=';
}

}  // namespace

void base64EncodeInto(const uint8_t* data, size_t length, std::string& out) {
  const size_t size = 4 * ((length + 2) / 3);
  if (out.capacity() < size) {
    std::string().swap(out);
    out.reserve(size);
    platform::adviseLargeBlock(out.data(), size);
  }
  out.resize(size);
  const size_t groups = length / 3;
  base64blocks::encodeGroups(data, groups, out.data());
  if (length % 3) encodeTail(data + 3 * groups, length % 3, out.data() + 4 * groups);
}

std::string base64Encode(const uint8_t* data, size_t length) {
  std::string out;
  base64EncodeInto(data, length, out);
  return out;
}

void base64EncodeInPlace(std::string& bytes) {
  const size_t length = bytes.size();
  const size_t groups = length / 3, rest = length % 3;
  uint8_t last[2] = {0, 0};
  if (rest) std::memcpy(last, bytes.data() + 3 * groups, rest);
  bytes.resize(4 * ((length + 2) / 3));
  if (rest) encodeTail(last, rest, bytes.data() + 4 * groups);
  // From the back: every group's symbols land at or after its own bytes.
  base64blocks::encodeGroupsBackward(reinterpret_cast<const uint8_t*>(bytes.data()), groups, bytes.data());
}

bool base64DecodeInPlace(std::string& text) {
  auto* s = reinterpret_cast<unsigned char*>(text.data());
  const size_t got = decodeSpan(s, text.size(), s);
  if (got == kBadBase64) {
    text.clear();
    return false;
  }
  text.resize(got);
  return true;
}

std::string base64Decode(std::string_view text) {
  std::string out;
  decodeInto(text, out);
  return out;
}

bool base64Decode(std::string_view text, std::vector<uint8_t>& out) { return decodeInto(text, out); }

namespace {

// Length of the well-formed UTF-8 sequence at text[i], or 0 when it is not
// one (overlong forms, surrogates and values above U+10FFFF included).
size_t utf8SequenceLength(std::string_view text, size_t i, char32_t& cp) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  size_t len = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) { len = 2; cp = b0 & 0x1F; }
  else if (b0 >= 0xE0 && b0 <= 0xEF) { len = 3; cp = b0 & 0x0F; }
  else if (b0 >= 0xF0 && b0 <= 0xF4) { len = 4; cp = b0 & 0x07; }
  else return 0;
  if (i + len > text.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return len;
}

}  // namespace

std::string logSafe(std::string_view value, size_t maxBytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  static constexpr std::string_view kEllipsis = "\xe2\x80\xa6";
  std::string out;
  out.reserve(std::min(value.size(), maxBytes) + kEllipsis.size());
  std::string piece;
  for (size_t i = 0; i < value.size();) {
    piece.clear();
    const unsigned char c = static_cast<unsigned char>(value[i]);
    size_t consumed = 1;
    if (c == '\\') piece = "\\\\";
    else if (c == '\n') piece = "\\n";
    else if (c == '\r') piece = "\\r";
    else if (c == '\t') piece = "\\t";
    else if (c < 0x20 || c == 0x7F) {
      piece = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
    } else if (c < 0x80) {
      piece.assign(1, static_cast<char>(c));
    } else {
      char32_t cp = 0;
      const size_t len = utf8SequenceLength(value, i, cp);
      if (len == 0) {
        piece = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
      } else if (cp < 0xA0) {
        // C1 controls move terminals as C0 ones do.
        piece = {'\\', 'u', '0', '0', kHex[cp >> 4], kHex[cp & 0xF]};
        consumed = len;
      } else {
        piece.assign(value.substr(i, len));
        consumed = len;
      }
    }
    if (out.size() + piece.size() > maxBytes) {
      out += kEllipsis;
      return out;
    }
    out += piece;
    i += consumed;
  }
  return out;
}

}  // namespace tavora
