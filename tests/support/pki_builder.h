#pragma once
// Test PKI made in code: CA, intermediate, signer, TSA and OCSP responder
// certificates, CRLs, and the containers other tools write (PKCS#12 through
// the openssl command line, PEM bundles in every key encoding).

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

using Der = std::vector<uint8_t>;

enum class KeyType { Rsa2048, Rsa4096, EcP256, EcP384, EcSecp256k1, Ed25519 };

// A key with its certificate. Copies share the OpenSSL objects.
struct Identity {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;

  Der certDer() const;
  std::string certPem() const;
  std::string keyPkcs8Pem() const;                  // PRIVATE KEY
  std::string keyPkcs1Pem() const;                  // RSA PRIVATE KEY
  std::string keySec1Pem() const;                   // EC PRIVATE KEY
  std::string keyEncryptedPkcs8Pem(const std::string& password,
                                   const std::string& cipher = "AES-256-CBC") const;  // ENCRYPTED PRIVATE KEY
  std::string keyLegacyEncryptedPem(const std::string& password) const;            // Proc-Type: 4,ENCRYPTED
  Der keyPkcs8Der() const;
  std::string subjectCommonName() const;
  // Serial number as upper-case hex of its content bytes.
  std::string serialHex() const;
};

struct CertOptions {
  std::string commonName = "Test";
  std::string organization;     // O, omitted when empty
  std::string country;          // C, omitted when empty
  KeyType keyType = KeyType::Rsa2048;
  long notBeforeOffset = -3600;  // seconds from now
  long notAfterOffset = 365L * 24 * 3600;
  std::optional<uint64_t> serial;  // random when unset
  bool nonRepudiation = false;
  std::string ocspUrl;   // authorityInfoAccess OCSP, omitted when empty
  std::string crlUrl;    // cRLDistributionPoints, omitted when empty
  std::string caIssuersUrl;
  bool ocspNoCheck = false;  // id-pkix-ocsp-nocheck, for OCSP responders
};

// Where the certificates of an endpoint chain send a validator.
struct EndpointUrls {
  std::string rootCrl;      // the root's CRL: named by the issuing CA, the TSA and the root's responder
  std::string issuingCrl;   // the issuing CA's CRL: named by the signer and the issuing CA's responder
  std::string issuingOcsp;  // the issuing CA's responder: named by the signer
  std::string rootOcsp;     // the root's responder: named by the TSA
};

// root -> issuing CA -> signer, a TSA issued directly by the root, and an
// OCSP responder with ocspNoCheck for each CA. Every certificate but the
// root names its endpoints; each CA's CRL revokes nothing.
struct EndpointChain {
  Identity root, issuing, signer, tsa, issuingResponder, rootResponder;
  std::vector<uint8_t> rootCrl, issuingCrl;
};

enum class Pkcs12Flavor {
  Default,  // current openssl default (PBES2, AES-256-CBC, SHA-256 MAC)
  Legacy,   // -legacy: RC2-40 certificates, 3DES key, SHA-1 MAC
  NoMac,    // -nomac
  Rc4,      // key and certificates with pbeWithSHAAnd128BitRC4
  DesPbes2, // PBES2 with single DES
};

class PkiBuilder {
 public:
  // `workDir` holds the files the openssl command line reads and writes.
  explicit PkiBuilder(std::filesystem::path workDir);

  static std::shared_ptr<EVP_PKEY> generateKey(KeyType type);

  Identity makeRoot(CertOptions opts);
  Identity makeIntermediate(const Identity& issuer, CertOptions opts);
  // End-entity signing certificate (digitalSignature, nonRepudiation on request).
  Identity makeSigner(const Identity& issuer, CertOptions opts);
  // Timestamping authority: extendedKeyUsage timeStamping, critical.
  Identity makeTsa(const Identity& issuer, CertOptions opts);
  // OCSP responder: extendedKeyUsage OCSPSigning.
  Identity makeOcspResponder(const Identity& issuer, CertOptions opts);
  // Code (package) signer: digitalSignature, extendedKeyUsage codeSigning.
  Identity makeCodeSigner(const Identity& issuer, CertOptions opts);
  // TLS server for 127.0.0.1: subjectAltName IP:127.0.0.1, serverAuth.
  Identity makeTlsServer(const Identity& issuer, CertOptions opts);
  // Self-issued root plus intermediate plus RSA 2048 signer, the common case.
  struct Chain {
    Identity root, intermediate, signer;
    std::vector<Identity> chainLeafFirst() const { return {signer, intermediate, root}; }
  };
  Chain makeChain(KeyType signerKey = KeyType::Rsa2048);
  EndpointChain makeEndpointChain(const EndpointUrls& urls);

  // A CRL of `issuer` revoking the given serial numbers (DER).
  Der makeCrl(const Identity& issuer, const std::vector<uint64_t>& revokedSerials, long nextUpdateOffset = 7 * 24 * 3600);

  // PKCS#12 written by `openssl pkcs12 -export` with the leaf, its key and
  // the other certificates.
  Der pkcs12(const Identity& leaf, const std::vector<Identity>& others, const std::string& password,
             Pkcs12Flavor flavor = Pkcs12Flavor::Default);

  // Files for other command-line peers (openssl ts, ocsp, cms).
  std::filesystem::path writeCertPem(const Identity& id, const std::string& name);
  std::filesystem::path writeKeyPem(const Identity& id, const std::string& name);
  std::filesystem::path writeCertsPem(const std::vector<Identity>& ids, const std::string& name);
  std::filesystem::path writeFile(const std::string& name, const std::string& bytes);
  std::filesystem::path writeFile(const std::string& name, const Der& bytes);

  const std::filesystem::path& workDir() const { return dir_; }

 private:
  Identity issue(const Identity* issuer, const CertOptions& opts, bool ca, int pathLen,
                 const std::string& extraExtensions);
  std::filesystem::path dir_;
  uint64_t counter_ = 0;
};

// Base64 text, wrapped at `lineLength` characters (0: one line).
std::string base64(const Der& bytes, size_t lineLength = 64);
std::string base64(const std::string& bytes, size_t lineLength = 64);

}  // namespace testsupport
