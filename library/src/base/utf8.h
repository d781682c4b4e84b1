#pragma once
// UTF-8 / UTF-16 helpers for texts of PDFs and certificates.

#include <string>
#include <string_view>

namespace vpc {

bool is_valid_utf8(std::string_view s);
// Code points of a UTF-8 text; invalid sequences become U+FFFD.
std::u32string decode_utf8(std::string_view s);
void append_utf8(std::string& out, char32_t cp);
// Bytes as UTF-8 with invalid sequences replaced by U+FFFD.
std::string sanitize_utf8(std::string_view s);
// UTF-16BE bytes (an odd last byte dropped, lone surrogates U+FFFD) as UTF-8.
std::string utf16be_to_utf8(std::string_view bytes);
// Each byte as the character with that code (ISO 8859-1).
std::string latin1_to_utf8(std::string_view bytes);

}  // namespace vpc
