#pragma once
// Small helpers shared by the long-term validation tests.

#include <cstdint>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "support/pki_builder.h"

namespace ltvtest {

inline testsupport::CertOptions opts(const std::string& cn, const std::string& ocspUrl = "",
                                     const std::string& crlUrl = "") {
  testsupport::CertOptions o;
  o.commonName = cn;
  o.ocspUrl = ocspUrl;
  o.crlUrl = crlUrl;
  return o;
}

inline std::string hexText(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// The non-empty lines of a captured stream.
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

}  // namespace ltvtest
