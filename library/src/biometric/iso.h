#pragma once
// The ISO/IEC 19794-7 style record ("SDI", version " 10") made from the
// lines of a pen-data text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/library_error.h"

namespace vpc {

// A signed 32-bit decimal: optional sign, one or more digits, nothing else.
std::optional<std::int32_t> parse_i32_field(std::string_view field);

// `lines` are the pen-data text's lines (at least three), one byte per
// character. Unreadable header values count as 0 and unreadable sample lines
// are left out; a value that its 16-bit field cannot hold is refused (Cms)
// rather than cut to its low bits.
Result<std::vector<std::uint8_t>> iso19794_7_record(const std::vector<std::string>& lines);

}  // namespace vpc
