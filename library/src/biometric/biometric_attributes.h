#pragma once
// The two signed attributes that carry a handwritten signature's data.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/library_error.h"
#include "biometric/biometric_input.h"
#include "cms/cms.h"

namespace vpc {

// Their DER content bytes spell "kivBiometricDataPub" and "kivBiometricData".
inline constexpr char kOidBiometricPublic[] =
    "2.27.105.118.66.105.111.109.101.116.114.105.99.68.97.116.97.80.117.98";
inline constexpr char kOidBiometricPrivate[] = "2.27.105.118.66.105.111.109.101.116.114.105.99.68.97.116.97";

// Public then private, each only when its text is non-empty.
Result<std::vector<cms::CustomAttribute>> biometric_attributes(std::string_view public_part,
                                                               std::string_view private_part);

// `software` + "|velmora-pades-core 0.1.13|SHA2-512 PDF: " + SHA-512 of the
// input document in lower-case hex.
std::string extended_software_text(std::string_view software, std::span<const std::uint8_t> input_pdf);

// The pipeline's biometric step: none gives no attributes; the prepared
// texts pass unchanged; captured samples get the extended software text and,
// without a recipient of their own, the default envelope recipient.
Result<std::vector<cms::CustomAttribute>> make_biometric_attributes(const BiometricInput& input,
                                                                    std::span<const std::uint8_t> input_pdf);

}  // namespace vpc
