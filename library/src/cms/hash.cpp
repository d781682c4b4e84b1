/*
 * Maps the digest selector to a length, an OpenSSL algorithm and an object identifier. Each
 * mapping has its own fallback to SHA-512, so a new selector value has to be added to all of them
 * or it silently counts as SHA-512.
 */
#include "cms/hash.h"

#include <openssl/evp.h>

#include "cms/der.h"

namespace vpc {

HashAlg hash_alg_from_c(uint32_t value) {
  if (value == 0) return HashAlg::Sha256;
  if (value == 1) return HashAlg::Sha384;
  return HashAlg::Sha512;
}

size_t digest_length(HashAlg h) {
  switch (h) {
    case HashAlg::Sha256: return 32;
    case HashAlg::Sha384: return 48;
    default: return 64;
  }
}

}  // namespace vpc

namespace vpc::cms {

Bytes compute_digest(HashAlg h, ByteView data) {
  const EVP_MD* md = h == HashAlg::Sha256 ? EVP_sha256() : h == HashAlg::Sha384 ? EVP_sha384() : EVP_sha512();
  // Starts at the largest size OpenSSL can write and is cut to the reported length; an empty
  // result means failure.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1) return {};
  out.resize(len);
  return out;
}

const char* digest_oid_text(HashAlg h) {
  switch (h) {
    case HashAlg::Sha256: return "2.16.840.1.101.3.4.2.1";
    case HashAlg::Sha384: return "2.16.840.1.101.3.4.2.2";
    default: return "2.16.840.1.101.3.4.2.3";
  }
}

Bytes digest_algorithm_identifier(HashAlg h) {
  return der_wrap(0x30, der_oid_known(digest_oid_text(h)));
}

}  // namespace vpc::cms
