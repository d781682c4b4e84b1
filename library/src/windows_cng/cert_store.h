#pragma once
// Signing certificates of the user's personal store and their keys.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/library_error.h"
#include "cms/hash.h"
#include "cms/signer.h"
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
// Digests `data` (the DER signed attributes) with `hash` and signs it.
Result<std::vector<uint8_t>> cng_sign_hash(const platform::StoreKey& key, HashAlg hash,
                                           std::span<const uint8_t> data);

// The signer of a store certificate chosen by thumbprint.
Result<std::unique_ptr<cms::ChainSigner>> make_store_signer(const std::string& thumbprint);

// Exposed for tests: what a request's thumbprint is compared as.
std::string normalize_thumbprint(const std::string& text);

}  // namespace vpc::windows_cng
