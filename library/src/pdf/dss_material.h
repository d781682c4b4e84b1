#pragma once
// The revocation data stored for one signature in the Document Security
// Store: complete DER OCSPResponse structures and DER CRLs, in chain order.

#include <cstdint>
#include <vector>

namespace vpc {

struct DssMaterial {
  std::vector<std::vector<uint8_t>> ocsp_responses;
  std::vector<std::vector<uint8_t>> crls;

  bool empty() const { return ocsp_responses.empty() && crls.empty(); }
  bool operator==(const DssMaterial&) const = default;
};

}  // namespace vpc
