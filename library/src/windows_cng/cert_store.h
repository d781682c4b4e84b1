#pragma once
// Signing certificates of the user's personal store and their keys.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "library_error.h"
#include "platform/nss_store.h"

namespace vpc::windows_cng {

struct StoreEntry {
  std::string thumbprint;  // 40 upper-case hex digits
  std::string subject;
  std::string issuer;
  std::string valid_from;  // "YYYY-MM-DD HH:MM:SS", UTC
  std::string valid_to;
  bool is_rsa = false;
};

struct StoreSelection {
  std::vector<std::vector<uint8_t>> chain;  // DER, leaf first
  std::shared_ptr<platform::StoreKey> key;
};

Result<std::vector<StoreEntry>> list_store_certificates();
Result<StoreSelection> find_certificate_by_thumbprint(const std::string& thumbprint);
// hash_alg: 0 SHA-256, 1 SHA-384, 2 SHA-512. Digests `data` and signs it.
Result<std::vector<uint8_t>> cng_sign_hash(const platform::StoreKey& key, int hash_alg,
                                           std::span<const uint8_t> data);

// Exposed for tests: what a request's thumbprint is compared as.
std::string normalize_thumbprint(const std::string& text);

}  // namespace vpc::windows_cng
