/*
 * Ties OpenSSL's C objects to unique_ptr through deleters that call the matching free function. A
 * handle is the sole owner: a pointer from get() must not be freed by hand, and one handed over to
 * OpenSSL for good has to be released first.
 */
#pragma once
// Owning handles for the OpenSSL objects the CMS code holds.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace vpc::cms {

// unique_ptr skips the deleter for a null pointer, so a failed allocation can be stored and
// tested.
struct EvpPkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct X509Free { void operator()(X509* p) const { X509_free(p); } };
struct EvpMdCtxFree { void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); } };
struct EvpCipherCtxFree { void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); } };
struct EvpCipherFree { void operator()(EVP_CIPHER* p) const { EVP_CIPHER_free(p); } };
struct EvpPkeyCtxFree { void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); } };

using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree>;
using EvpCipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, EvpCipherCtxFree>;
using EvpCipherPtr = std::unique_ptr<EVP_CIPHER, EvpCipherFree>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, EvpPkeyCtxFree>;

}  // namespace vpc::cms
