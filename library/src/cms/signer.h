#pragma once
// Signers of the CMS builder: the key stays behind CmsSigner, which gives
// the chain, a description, the signature over given bytes and the
// AlgorithmIdentifier of that signature.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/library_error.h"
#include "cms/ber.h"
#include "cms/certificate.h"
#include "cms/hash.h"
#include "cms/openssl_ptr.h"
#include "cms/private_key.h"

namespace vpc::cms {

// Same type as the C interface's VpcSignCallback.
using SignCallback = int32_t (*)(uint8_t hash_alg, const uint8_t* data, uint64_t data_len, uint8_t** sig_out,
                                 uint64_t* sig_len_out, void* user_data);

class CmsSigner {
 public:
  virtual ~CmsSigner() = default;
  // DER certificates, leaf first, as the signer was given them.
  virtual const std::vector<Bytes>& certificates() const = 0;
  virtual CertificateTextInfo describe() const = 0;
  // Signature over `data` (the DER signed attributes); the signer hashes it with `hash`.
  virtual Result<Bytes> sign(HashAlg hash, ByteView data) = 0;
  // The AlgorithmIdentifier the SignerInfo carries for a signature made with `hash`.
  virtual Result<Bytes> signature_algorithm(HashAlg hash) const = 0;
};

// The three things a container yields once interpreted.
struct SigningMaterial {
  X509Ptr leaf;
  PrivateKey key;
  std::vector<Bytes> chain;  // leaf first, bytes as found
};

class KeySigner final : public CmsSigner {
 public:
  explicit KeySigner(SigningMaterial material);
  const std::vector<Bytes>& certificates() const override { return m_.chain; }
  CertificateTextInfo describe() const override;
  Result<Bytes> sign(HashAlg hash, ByteView data) override;
  Result<Bytes> signature_algorithm(HashAlg hash) const override;

 private:
  SigningMaterial m_;
};

// A signature made elsewhere. `algorithm` and `public_info` are set when the
// function knows its key (a container key); otherwise the signer derives
// them from the leaf certificate.
struct SignFunction {
  std::function<Result<Bytes>(HashAlg, ByteView)> sign;
  std::function<Result<Bytes>(HashAlg)> algorithm;
  std::string public_info;
};

// The key function: forwards to a KeySigner, which it owns.
SignFunction key_sign_function(std::shared_ptr<KeySigner> signer);

class ChainSigner final : public CmsSigner {
 public:
  enum class Flow { Local, Dc, Remote };
  ChainSigner(X509Ptr leaf, std::vector<Bytes> chain, SignFunction fn, Flow flow);
  const std::vector<Bytes>& certificates() const override { return chain_; }
  CertificateTextInfo describe() const override;
  Result<Bytes> sign(HashAlg hash, ByteView data) override;
  Result<Bytes> signature_algorithm(HashAlg hash) const override;

 private:
  X509Ptr leaf_;
  std::vector<Bytes> chain_;
  SignFunction fn_;
  Flow flow_;
};

Result<std::unique_ptr<ChainSigner>> make_local_signer(std::vector<Bytes> chain, SignFunction fn);
Result<std::unique_ptr<ChainSigner>> make_dc_signer(std::vector<Bytes> chain, SignCallback callback,
                                                    void* user_data);
Result<std::unique_ptr<ChainSigner>> make_remote_signer(std::vector<Bytes> chain, SignCallback callback,
                                                        void* user_data);

// AlgorithmIdentifier for a signature by `key` with `hash`: rsaEncryption
// with NULL, or ecdsa-with-SHA256/384/512 following the hash actually used.
Result<Bytes> signature_algorithm_for_key(EVP_PKEY* key, HashAlg hash);

// RSASSA-PKCS1-v1_5 or ECDSA (DER) over `data` hashed with `hash`.
Result<Bytes> sign_with_key(EVP_PKEY* key, HashAlg hash, ByteView data);

}  // namespace vpc::cms
