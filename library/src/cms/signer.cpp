/*
 * Produces signature bytes and the matching DER AlgorithmIdentifier, either from a private key
 * held in memory or through a function supplied by the caller. KeySigner owns its key, while
 * ChainSigner holds a parsed leaf, the DER chain and a SignFunction bundle that it delegates to.
 * key_sign_function turns the first into a bundle the second can use. The factories at the end
 * parse the leaf before building a ChainSigner, and failures come back as LibraryError values.
 */
#include "cms/signer.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include "cms/der.h"

namespace vpc::cms {
namespace {

const EVP_MD* md_for(HashAlg h) {
  // Anything other than SHA-256 or SHA-384 falls through to SHA-512, and ecdsa_oid must keep the
  // same fallback.
  return h == HashAlg::Sha256 ? EVP_sha256() : h == HashAlg::Sha384 ? EVP_sha384() : EVP_sha512();
}

// DER for rsaEncryption with explicit NULL parameters: 11 bytes of OID plus 2 of NULL make a
// SEQUENCE of length 13. It names no hash, so the digest has to be stated elsewhere in the signed
// structure.
Bytes rsa_encryption_identifier() {
  return der_wrap(0x30, der_concat({der_oid_known("1.2.840.113549.1.1.1"), der_null()}));
}

// Unlike the RSA identifier, each of these OIDs fixes the hash, so it must agree with the digest
// used to sign.
const char* ecdsa_oid(HashAlg h) {
  switch (h) {
    case HashAlg::Sha256: return "1.2.840.10045.4.3.2";
    case HashAlg::Sha384: return "1.2.840.10045.4.3.3";
    default: return "1.2.840.10045.4.3.4";
  }
}

std::string openssl_error_text() {
  unsigned long e = ERR_get_error();
  // The oldest queued error has been taken; the rest are dropped so a later failure does not
  // report them.
  ERR_clear_error();
  if (e == 0) return "unknown error";
  const char* r = ERR_reason_error_string(e);
  return r ? r : "unknown error";
}

Result<std::unique_ptr<ChainSigner>> make_chain_signer(std::vector<Bytes> chain, SignFunction fn,
                                                       ChainSigner::Flow flow) {
  // Must come before front(), which is undefined on an empty vector.
  if (chain.empty()) return LibraryError::certificate("empty certificate chain");
  auto leaf = parse_certificate(chain.front());
  if (!leaf) return leaf.takeError();
  return std::make_unique<ChainSigner>(std::move(leaf.value()), std::move(chain), std::move(fn), flow);
}

SignFunction callback_function(SignCallback callback, void* user_data, bool dc) {
  SignFunction fn;
  // The lambda keeps user_data as a raw pointer, so it must stay valid as long as the signer can
  // be used.
  fn.sign = [callback, user_data, dc](HashAlg hash, ByteView data) -> Result<Bytes> {
    uint8_t* sig = nullptr;
    uint64_t sig_len = 0;
    int32_t status = callback(static_cast<uint8_t>(hash), data.data(), data.size(), &sig, &sig_len, user_data);
    const std::string who = dc ? "DC signer" : "remote signer";
    if (status != 0) return LibraryError::signature(who + " callback returned error code " + std::to_string(status));
    if (sig == nullptr || sig_len == 0) return LibraryError::signature(who + " returned empty signature");
    return Bytes(sig, sig + sig_len);
  };
  // algorithm and public_info stay unset, which makes ChainSigner derive both from the leaf
  // certificate.
  return fn;
}

}  // namespace

Result<Bytes> signature_algorithm_for_key(EVP_PKEY* key, HashAlg hash) {
  if (key && EVP_PKEY_is_a(key, "EC")) return der_wrap(0x30, der_oid_known(ecdsa_oid(hash)));
  return rsa_encryption_identifier();
}

Result<Bytes> sign_with_key(EVP_PKEY* key, HashAlg hash, ByteView data) {
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) return LibraryError::signature("signature context allocation failed");
  // Owned by ctx once initialised, so it is not freed here.
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestSignInit(ctx.get(), &pctx, md_for(hash), nullptr, key) != 1)
    return LibraryError::signature("signature init failed: " + openssl_error_text());
  if (EVP_PKEY_is_a(key, "RSA") && EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1)
    return LibraryError::signature("signature init failed: " + openssl_error_text());
  size_t len = 0;
  // With no output buffer this only reports the maximum size. An ECDSA signature in DER varies in
  // length, for example up to 72 bytes on P-256, hence the resize after the real call.
  if (EVP_DigestSign(ctx.get(), nullptr, &len, data.data(), data.size()) != 1)
    return LibraryError::signature("signature failed: " + openssl_error_text());
  Bytes sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, data.data(), data.size()) != 1)
    return LibraryError::signature("signature failed: " + openssl_error_text());
  sig.resize(len);
  return sig;
}

KeySigner::KeySigner(SigningMaterial material) : m_(std::move(material)) {}

CertificateTextInfo KeySigner::describe() const {
  CertificateTextInfo info = describe_certificate(m_.leaf.get(), m_.chain.empty() ? nullptr : &m_.chain.front());
  info.public_info = describe_public_key(m_.key.pkey.get());
  return info;
}

Result<Bytes> KeySigner::sign(HashAlg hash, ByteView data) { return sign_with_key(m_.key.pkey.get(), hash, data); }

Result<Bytes> KeySigner::signature_algorithm(HashAlg hash) const {
  return signature_algorithm_for_key(m_.key.pkey.get(), hash);
}

// Both lambdas share ownership of the signer, so it outlives the caller's pointer. The key
// description is computed once, here.
SignFunction key_sign_function(std::shared_ptr<KeySigner> signer) {
  SignFunction fn;
  fn.sign = [signer](HashAlg hash, ByteView data) { return signer->sign(hash, data); };
  fn.algorithm = [signer](HashAlg hash) { return signer->signature_algorithm(hash); };
  fn.public_info = signer->describe().public_info;
  return fn;
}

ChainSigner::ChainSigner(X509Ptr leaf, std::vector<Bytes> chain, SignFunction fn, Flow flow)
    : leaf_(std::move(leaf)), chain_(std::move(chain)), fn_(std::move(fn)), flow_(flow) {}

CertificateTextInfo ChainSigner::describe() const {
  CertificateTextInfo info = describe_certificate(leaf_.get(), chain_.empty() ? nullptr : &chain_.front());
  if (!fn_.public_info.empty()) {
    info.public_info = fn_.public_info;
  } else {
    // The leaf's own key, marked when the signature is made by the caller.
    info.public_info = describe_public_key(X509_get0_pubkey(leaf_.get()));
    // Both Dc and Remote get this suffix, but only when the bundle brought no description of its
    // own.
    if (flow_ != Flow::Local) info.public_info += " (remoto)";
  }
  return info;
}

Result<Bytes> ChainSigner::sign(HashAlg hash, ByteView data) {
  // Calling an empty std::function would throw, so this becomes an ordinary error.
  if (!fn_.sign) return LibraryError::signature("no signing function");
  return fn_.sign(hash, data);
}

Result<Bytes> ChainSigner::signature_algorithm(HashAlg hash) const {
  if (fn_.algorithm) return fn_.algorithm(hash);
  return signature_algorithm_for_key(X509_get0_pubkey(leaf_.get()), hash);
}

Result<std::unique_ptr<ChainSigner>> make_local_signer(std::vector<Bytes> chain, SignFunction fn) {
  return make_chain_signer(std::move(chain), std::move(fn), ChainSigner::Flow::Local);
}

Result<std::unique_ptr<ChainSigner>> make_dc_signer(std::vector<Bytes> chain, SignCallback callback,
                                                    void* user_data) {
  // Checked now because the wrapper calls the pointer later without testing it.
  if (!callback) return LibraryError::invalidArgument("callback is null");
  return make_chain_signer(std::move(chain), callback_function(callback, user_data, true), ChainSigner::Flow::Dc);
}

Result<std::unique_ptr<ChainSigner>> make_remote_signer(std::vector<Bytes> chain, SignCallback callback,
                                                        void* user_data) {
  if (!callback) return LibraryError::invalidArgument("callback is null");
  return make_chain_signer(std::move(chain), callback_function(callback, user_data, false),
                           ChainSigner::Flow::Remote);
}

}  // namespace vpc::cms
