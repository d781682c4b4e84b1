#pragma once
// From the pen-data text to the two biometric texts: the public header lines
// (compressed, base64) and the private payload (compressed, enveloped for the
// recipient, base64).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/library_error.h"
#include "biometric/biometric_input.h"

namespace vpc {

inline constexpr char kBioCorrupted[] = "bioData is corrupted or malformed";

// zlib format (RFC 1950) at level 9; empty when the compressor fails.
std::vector<std::uint8_t> zlib_compress_best(std::span<const std::uint8_t> data);

// Tag 0x1A, DER length of up to three bytes, the bytes unchanged. Texts of
// 16 MiB or more cannot be expressed and are refused (Cms).
Result<std::vector<std::uint8_t>> der_visible_string(std::string_view text);

// `bio_data` is the pen-data text in base64.
Result<BiometricParts> build_biometric_parts(std::string_view bio_data, bool iso19794,
                                             std::span<const std::uint8_t> recipient_certificate);

// A captured input whose recipient certificate is set.
Result<BiometricParts> biometric_from_samples(const BioCaptured& captured);

}  // namespace vpc
