#pragma once
// Small form documents written object by object, with a correct
// cross-reference table, for the form filling tests.

#include <cstdint>
#include <string>
#include <vector>

namespace formtest {

// Object n is objects[n - 1]; object 1 must be the catalog.
std::string build_pdf(const std::vector<std::string>& objects);

std::vector<uint8_t> bytes_of(const std::string& s);

}  // namespace formtest
