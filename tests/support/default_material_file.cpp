/*
 * Draws a random 32-byte key, enciphers each item that is present separately under it, and stores
 * the key and the results as base64 members of one JSON object. Each item gets an IV of its own.
 */
#include "support/default_material_file.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace testsupport {
namespace {

std::string b64(const std::vector<uint8_t>& b) {
  // EVP_EncodeBlock writes 4 characters for each started group of 3 bytes and then a NUL: 5 bytes
  // need 8 + 1. The resize to n drops the NUL again.
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(), static_cast<int>(b.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

// The key must hold 32 bytes, since EVP reads that many from the pointer without knowing the
// vector's size.
std::vector<uint8_t> encipherMaterialItem(const std::vector<uint8_t>& plain, const std::vector<uint8_t>& key) {
  std::vector<uint8_t> iv(16);
  if (RAND_bytes(iv.data(), 16) != 1) throw std::runtime_error("RAND_bytes");
  // Padding adds 1 to 16 bytes, so 16 bytes of input become 32 of ciphertext and always fit here.
  std::vector<uint8_t> out(plain.size() + 32);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n1 = 0, n2 = 0;
  const bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) == 1 &&
                  EVP_EncryptUpdate(ctx, out.data(), &n1, plain.data(), static_cast<int>(plain.size())) == 1 &&
                  EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2) == 1;
  // Freed before the check, so a failure does not leak the context.
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw std::runtime_error("AES-256-CBC");
  out.resize(static_cast<size_t>(n1 + n2));
  out.insert(out.begin(), iv.begin(), iv.end());
  return out;
}

void writeDefaultMaterial(const std::filesystem::path& file, const DefaultMaterial& m) {
  std::vector<uint8_t> key(32);
  if (RAND_bytes(key.data(), 32) != 1) throw std::runtime_error("RAND_bytes");
  nlohmann::json j = nlohmann::json::object();
  j["default_material_key"] = b64(key);
  if (m.container) j["default_signing_container"] = b64(encipherMaterialItem(*m.container, key));
  if (m.password)
    j["default_container_password"] =
        b64(encipherMaterialItem(std::vector<uint8_t>(m.password->begin(), m.password->end()), key));
  if (m.recipient) j["default_recipient_certificate"] = b64(encipherMaterialItem(*m.recipient, key));
  std::filesystem::create_directories(file.parent_path());
  {
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f << j.dump(2);
  }
  // Set explicitly, because the umask decides the mode of a newly created file.
  chmod(file.c_str(), 0644);
}

}  // namespace testsupport
