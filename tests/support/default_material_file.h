#pragma once
// Writes the library's default signing material file: the three items
// enciphered under a fresh key, each member base64, mode 0644.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct DefaultMaterial {
  std::optional<std::vector<uint8_t>> container = std::nullopt;  // PKCS#12 bytes
  std::optional<std::string> password = std::nullopt;
  std::optional<std::vector<uint8_t>> recipient = std::nullopt;  // DER certificate
};

// Members whose item is absent are left out; the key is always written.
void writeDefaultMaterial(const std::filesystem::path& file, const DefaultMaterial& material);

// 16-byte IV followed by the AES-256-CBC ciphertext of `plain` under `key`.
std::vector<uint8_t> encipherMaterialItem(const std::vector<uint8_t>& plain, const std::vector<uint8_t>& key);

}  // namespace testsupport
