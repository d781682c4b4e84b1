/*
 * Turns bytes into padded base64 text and back. Both encode overloads end in encode_raw, and the
 * decoder looks characters up in a reverse table built at compile time from the same alphabet, so
 * the two directions cannot disagree. Decoding stops at the first fault and returns only its text,
 * without the bytes decoded before it.
 */
#include "base/base64.h"

#include <array>

namespace vpc {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// -1 marks a byte outside the alphabet. '=' is among them, so the decoder has to handle it before
// the lookup. Stopping at 64 leaves the string's closing NUL unmapped.
constexpr std::array<int, 256> make_reverse() {
  std::array<int, 256> r{};
  for (auto& v : r) v = -1;
  for (int i = 0; i < 64; ++i) r[static_cast<unsigned char>(kAlphabet[i])] = i;
  return r;
}
constexpr auto kReverse = make_reverse();

std::string encode_raw(const std::uint8_t* p, std::size_t n) {
  std::string out;
  // Each started group of three takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (n - i == 1) {
    std::uint32_t v = std::uint32_t{p[i]} << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out += "==";
  } else if (n - i == 2) {
    std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

Base64Decoded fail(std::string fault) {
  Base64Decoded d;
  d.fault = std::move(fault);
  return d;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  return encode_raw(bytes.data(), bytes.size());
}

std::string base64_encode(std::string_view text) {
  return encode_raw(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

Base64Decoded base64_decode_strict(std::string_view text) {
  if (text.size() % 4 != 0)
    return fail("length " + std::to_string(text.size()) + " is not a multiple of 4 (missing padding?)");
  Base64Decoded d;
  d.bytes.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const unsigned char c = static_cast<unsigned char>(text[i + k]);
      if (c == '=') {
        // Padding may stand only in the last two places of the last group: "Z===" fails at offset
        // 1.
        if (!last || k < 2) return fail("misplaced padding at offset " + std::to_string(i + k));
        ++pad;
        v[k] = 0;
        continue;
      }
      if (pad > 0) return fail("data after padding at offset " + std::to_string(i + k));
      v[k] = kReverse[c];
      if (v[k] < 0) return fail("invalid character at offset " + std::to_string(i + k));
    }
    const std::uint32_t w = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) |
                            (std::uint32_t(v[2]) << 6) | std::uint32_t(v[3]);
    // Bits that padding cuts off must be zero, so each byte string has one accepted spelling:
    // "Zg==" gives 0x66, while "Zh==" leaves 0x1000 in the low 16 bits and is refused.
    if ((pad == 1 && (w & 0xFF) != 0) || (pad == 2 && (w & 0xFFFF) != 0))
      return fail("non-zero trailing bits before padding");
    d.bytes.push_back(static_cast<std::uint8_t>(w >> 16));
    if (pad < 2) d.bytes.push_back(static_cast<std::uint8_t>(w >> 8));
    if (pad < 1) d.bytes.push_back(static_cast<std::uint8_t>(w));
  }
  // Reached only when every group passed; empty text arrives here at once, ok with no bytes.
  d.ok = true;
  return d;
}

}  // namespace vpc
