#pragma once
// What the signing certificate says about itself, as the appearance texts
// and the signers' descriptions use it.

#include <string>
#include <utility>
#include <vector>

namespace vpc {

struct CertificateTextInfo {
  std::string common_name;
  std::string issuer_name;
  std::string serial;  // upper-case hex of the INTEGER's content bytes
  std::string common_props;
  std::string public_info;
  std::string fingerprint_sha1;    // "AB:CD:..."
  std::string fingerprint_sha256;  // "AB:CD:..."
  // (dotted object identifier, value) in certificate order
  std::vector<std::pair<std::string, std::string>> subject_attributes;
  std::vector<std::pair<std::string, std::string>> issuer_attributes;
};

}  // namespace vpc
