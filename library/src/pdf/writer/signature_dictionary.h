#pragma once
// The signature dictionary with its placeholders, the DocMDP entries, the
// build properties, PDF text strings and the UTC date of every PDF date.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pdf/value.h"

namespace vpc::pdf {

// DocMDP level as it travels through the library: 255 none, 0..2 for P 1..3.
inline constexpr uint8_t kNoDocMdp = 255;

struct CivilTime {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

// Milliseconds since 1970 from the library clock; 0 before 1970.
uint64_t unix_time_ms();
CivilTime civil_from_unix(uint64_t seconds);
// "D:YYYYMMDDHHMMSSZ" of the current time.
std::string pdf_date_text();
std::string pdf_date_text(uint64_t unix_seconds);

// ASCII as a literal string of the same bytes; anything else as FE FF and
// UTF-16BE.
Value text_string(std::string_view utf8);
Value prop_build_dictionary();

Dict signature_dictionary(std::string_view reason, const std::optional<std::string>& signer_name,
                          uint64_t contents_zero_bytes, uint8_t docmdp);
// The catalog's /Perms value for a certification signature.
Dict docmdp_perms(ObjId signature_dictionary);

}  // namespace vpc::pdf
