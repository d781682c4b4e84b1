#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding) for the biometric and
// default-material code. Decoding is strict: canonical padding, zero
// trailing bits, nothing outside the alphabet.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vpc {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view text);

struct Base64Decoded {
  bool ok = false;
  std::vector<std::uint8_t> bytes;
  std::string fault;  // what was wrong, when !ok
};

Base64Decoded base64_decode_strict(std::string_view text);

}  // namespace vpc
