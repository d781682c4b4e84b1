#pragma once
// The library's only diagnostic output: one "[pades_core] " line on
// standard error. It never changes the outcome of a call.

#include <string_view>

namespace vpc {

void diag_line(std::string_view text);

}  // namespace vpc
