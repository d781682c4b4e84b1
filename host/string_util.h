#pragma once
// Text and base64 helpers shared by the whole host (the UTF-8 conversions
// live with the platform, which needs them too). No state, no locks.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/platform/utf8.h"  // utf8ToWide, wideToUtf8

namespace tavora {

// A value from outside (a header, an origin, a page's text, a device's
// answer) made fit for one log line: backslash, CR, LF, tab and every
// other control character escaped ("\\", "\r", "\n", "\t", "\x1b"),
// each byte of ill-formed UTF-8 written as "\xNN", and the result cut at
// maxBytes on a character boundary with "…" appended. No value can start a
// forged line or grow the log without bound.
std::string logSafe(std::string_view value, size_t maxBytes = 256);

// Index of the last '\' or '/', or npos.
size_t lastPathSeparator(const std::wstring& path);

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64Encode(const uint8_t* data, size_t length);
inline std::string base64Encode(std::string_view bytes) {
  return base64Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Base64 decode. ASCII white space is skipped anywhere; padding is optional
// (at most two "=", only at the end). Any other byte outside the alphabet, a
// misplaced "=", or a lone final character makes the whole decode fail,
// which gives no bytes at all.
std::string base64Decode(std::string_view text);
// As above into out (cleared first); false when the decode failed.
bool base64Decode(std::string_view text, std::vector<uint8_t>& out);

// The same two over the text's own storage, so that a document-sized text
// needs no second buffer. A failed decode leaves the text empty.
bool base64DecodeInPlace(std::string& text);
void base64EncodeInPlace(std::string& bytes);
// Encodes into out's own storage (kept when it is large enough).
void base64EncodeInto(const uint8_t* data, size_t length, std::string& out);

}  // namespace tavora
