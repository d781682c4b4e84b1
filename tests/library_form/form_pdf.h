#pragma once
// Small form documents written object by object, with a correct
// cross-reference table, for the form filling tests.

#include <cstdint>
#include <string>
#include <vector>

namespace formtest {

// Object n is objects[n - 1]; object 1 must be the catalog.
std::string build_pdf(const std::vector<std::string>& objects);

// The form the tests start from. Field objects: 4 name (text), 5 agree
// (check box), 6 choice (radio group, widgets 7 and 8), 9 color (multiple
// selection list, widget 10), 12 parent (with kid text field 11), 13 sig,
// 14 tiny (1 point high), 15 "\xC3\xB1a" (UTF-16 name), 16 city (combo),
// 19 plain (check box without appearances), 20 inherits (type from its
// /Parent 21). One 300 x 400 page.
std::string standard_form();

std::vector<uint8_t> bytes_of(const std::string& s);

}  // namespace formtest
