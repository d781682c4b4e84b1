#pragma once
// The signing material the library falls back on when a request names none:
// the default signing container, its password and the default envelope
// recipient. They are deployment settings, kept enciphered in an
// administrator's file and deciphered at each use; nothing is cached.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/library_error.h"

namespace vpc {

inline constexpr char kSettingDefaultContainer[] = "default_signing_container";
inline constexpr char kSettingContainerPassword[] = "default_container_password";
inline constexpr char kSettingRecipientCertificate[] = "default_recipient_certificate";
inline constexpr char kSettingMaterialKey[] = "default_material_key";

inline constexpr char kMaterialFileName[] = "default-signing-material.json";
inline constexpr char kErrNotConfigured[] = "default signing material is not configured: ";
inline constexpr char kErrCipherInit[] = "embedded secret cipher init";
inline constexpr char kErrDecrypt[] = "embedded secret decrypt";
inline constexpr char kErrPasswordUtf8[] = "embedded password not utf8";

// VELMORA_DEFAULT_MATERIAL, else the data directory's material file.
std::string default_material_path();

// 16-byte IV followed by AES-256-CBC ciphertext with PKCS#7 padding.
Result<std::vector<std::uint8_t>> decipher_default_item(std::span<const std::uint8_t> item,
                                                        std::span<const std::uint8_t> key);

Result<std::vector<std::uint8_t>> embedded_default_container();
Result<std::string> embedded_container_password();
Result<std::vector<std::uint8_t>> embedded_recipient_certificate();

}  // namespace vpc
