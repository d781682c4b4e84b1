/*
 * Converts between UTF-8, code points, UTF-16BE and Latin-1. Validating, decoding and sanitizing
 * all read through next_cp, so they agree on what is invalid, and all UTF-8 output is written by
 * append_utf8. No conversion reports failure: bad input turns into U+FFFD.
 */
#include "base/utf8.h"

namespace vpc {

namespace {

// Decodes one code point at s[i]; advances i. Returns U+FFFD for an invalid
// sequence (consuming one byte) and sets *bad.
char32_t next_cp(std::string_view s, size_t& i, bool* bad) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len = 0;
  // min is the smallest code point that needs this length. C0 80 decodes to 0, below 0x80, and is
  // refused as overlong.
  char32_t cp = 0, min = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
    min = 0x10000;
  } else {
    ++i;
    if (bad) *bad = true;
    return 0xFFFD;
  }
  // Must come before the loop, because b() reads without a bounds check.
  if (i + static_cast<size_t>(len) > s.size()) {
    ++i;
    if (bad) *bad = true;
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    unsigned char cc = b(i + static_cast<size_t>(k));
    if ((cc & 0xC0) != 0x80) {
      // Only the lead byte is consumed, so the bytes after it are read afresh: E2 41 42 gives
      // U+FFFD, 'A', 'B'.
      ++i;
      if (bad) *bad = true;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    if (bad) *bad = true;
    return 0xFFFD;
  }
  i += static_cast<size_t>(len);
  return cp;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  bool bad = false;
  for (size_t i = 0; i < s.size() && !bad;) next_cp(s, i, &bad);
  return !bad;
}

std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  // Each code point uses up at least one byte, so the byte count is an upper bound.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) out.push_back(next_cp(s, i, nullptr));
  return out;
}

// Does not check cp: the caller keeps out surrogates and values above 0x10FFFF. 0x20AC becomes E2
// 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string sanitize_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // The result can be longer than the input, as one bad byte becomes the three bytes EF BF BD.
  for (char32_t cp : decode_utf8(s)) append_utf8(out, cp);
  return out;
}

std::string utf16be_to_utf8(std::string_view bytes) {
  std::string out;
  size_t n = bytes.size() / 2;
  auto unit = [&](size_t k) {
    return static_cast<char16_t>((static_cast<unsigned char>(bytes[2 * k]) << 8) | static_cast<unsigned char>(bytes[2 * k + 1]));
  };
  for (size_t k = 0; k < n; ++k) {
    char16_t u = unit(k);
    // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A high
    // surrogate without a low one after it falls through to U+FFFD, and the next unit is then read
    // on its own.
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < n) {
      char16_t lo = unit(k + 1);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (lo - 0xDC00));
        ++k;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF)
      append_utf8(out, 0xFFFD);
    else
      append_utf8(out, u);
  }
  return out;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) append_utf8(out, c);
  return out;
}

}  // namespace vpc
