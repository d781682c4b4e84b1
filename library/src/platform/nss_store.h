#pragma once
// The user's certificate store: the NSS database that browsers on this
// system keep personal certificates in. Opened per operation.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/library_error.h"

namespace vpc::platform {

using Der = std::vector<uint8_t>;

class NssContext;

// A private key held by the store; usable while this object lives.
class StoreKey {
 public:
  StoreKey(std::shared_ptr<NssContext> ctx, void* key) : ctx_(std::move(ctx)), key_(key) {}
  ~StoreKey();
  StoreKey(const StoreKey&) = delete;
  StoreKey& operator=(const StoreKey&) = delete;
  // RSA PKCS#1 v1.5 over a digest; `digestOid` is the OID text of the hash.
  Result<std::vector<uint8_t>> signDigest(const std::string& digestOid, const std::vector<uint8_t>& digest) const;

 private:
  std::shared_ptr<NssContext> ctx_;
  void* key_;
};

struct StoreCertificate {
  Der der;  // as stored
};

class UserCertStore {
 public:
  // The store named by NSS_DB_DIR (default sql:$HOME/.pki/nssdb). A store
  // that does not exist is empty; one that exists but can't be opened is
  // a Certificate error "open MY store failed: ...".
  static Result<std::shared_ptr<UserCertStore>> open();

  // Certificates that have a private key in the store, in store order.
  std::vector<StoreCertificate> certificatesWithKey() const;
  // Every certificate of the store, in store order.
  std::vector<StoreCertificate> allCertificates() const;
  // Chain of `leaf` as the store can build it, leaf first; the leaf alone
  // when no issuer is found.
  std::vector<Der> chainFor(const Der& leaf) const;
  // The private key that belongs to `leaf`.
  Result<std::unique_ptr<StoreKey>> keyFor(const Der& leaf) const;

 private:
  explicit UserCertStore(std::shared_ptr<NssContext> ctx) : ctx_(std::move(ctx)) {}
  std::shared_ptr<NssContext> ctx_;  // null: the store does not exist
};

}  // namespace vpc::platform
