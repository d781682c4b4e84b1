/*
 * Builds a throwaway signing identity in memory: a fresh RSA key, a certificate issued and signed
 * by that same key, and both packed as DER under the caller's password. Key, certificate and
 * container are each held by a unique_ptr, so an early return frees what exists so far and yields
 * an empty vector.
 */
#include "bench/support/bench_keys.h"

#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

namespace bench {

std::vector<uint8_t> makeRsaPkcs12(const char* password) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) return {};
  // Versions count from zero here, so 2 means X.509 v3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 365);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Bench Signer"), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  // Signed last, because the signature covers the fields set above.
  X509_sign(cert.get(), key.get(), EVP_sha256());
  std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(
      PKCS12_create(password, "bench", key.get(), cert.get(), nullptr, 0, 0, 0, 0, 0), PKCS12_free);
  if (!p12) return {};
  // Starting from null makes i2d_PKCS12 allocate the buffer, hence the OPENSSL_free below.
  unsigned char* der = nullptr;
  const int len = i2d_PKCS12(p12.get(), &der);
  if (len <= 0) return {};
  std::vector<uint8_t> out(der, der + len);
  OPENSSL_free(der);
  return out;
}

}  // namespace bench
