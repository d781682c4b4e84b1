/*
 * Creates keys, certificates and CRLs in memory through OpenSSL, and PKCS#12 files by running the
 * openssl command line. The make functions for single certificates differ only in the arguments
 * they hand to one issuing routine, which generates the key, fills in the certificate and signs it
 * last. Issuers are passed in as finished identities, so a chain has to be built from the root
 * down. A counter in the builder feeds both the random serial numbers and the names of temporary
 * files. Failures that are checked surface as std::runtime_error.
 */
#include "support/pki_builder.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <stdexcept>

#include "support/test_env.h"

namespace testsupport {
namespace fs = std::filesystem;
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("pki builder: ") + what);
}

// The pointer that OpenSSL hands back refers to the BIO's own buffer, so the text is copied out
// before the caller's BIO is freed.
std::string bioText(BIO* b) {
  char* data = nullptr;
  long len = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(len));
}

// `write` gets a memory BIO and must return exactly 1, the success value of OpenSSL's PEM writers;
// other results throw.
template <class F>
std::string toPem(F&& write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), BIO_free);
  check(write(b.get()) == 1, "PEM encoding");
  return bioText(b.get());
}

// `structure` picks the container around the key. A null `cipher` leaves the key unencrypted and
// `password` unused.
std::string encodeKey(EVP_PKEY* key, const char* structure, const char* cipher, const std::string& password) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), BIO_free);
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_ALL, "PEM", structure, nullptr);
  check(ctx != nullptr, "encoder");
  if (cipher) {
    OSSL_ENCODER_CTX_set_cipher(ctx, cipher, nullptr);
    OSSL_ENCODER_CTX_set_passphrase(ctx, reinterpret_cast<const unsigned char*>(password.data()), password.size());
  }
  int ok = OSSL_ENCODER_to_bio(ctx, b.get());
  // Freed before the check, since the context is a raw pointer and a throw would leak it.
  OSSL_ENCODER_CTX_free(ctx);
  check(ok == 1, "key encoding");
  return bioText(b.get());
}

// The context carries both certificates because some values are computed: "hash" needs the
// subject's public key, and "keyid:always" reads the issuer's key identifier. Those fields must be
// set before the call. There is no configuration database behind it, so `value` can't refer to
// config sections.
void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // The certificate takes its own copy, appended after the extensions already there (-1), so ours
  // is freed next.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

void writeBytes(const fs::path& p, const void* data, size_t len) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(static_cast<const char*>(data), static_cast<std::streamsize>(len));
  check(f.good(), "writing a file");
}

}  // namespace

Der Identity::certDer() const {
  unsigned char* out = nullptr;
  // With a null output pointer OpenSSL allocates the buffer, which has to go back through
  // OPENSSL_free. A failed call gives a length of zero or less, which must be caught before it is
  // used as a range.
  int len = i2d_X509(cert.get(), &out);
  check(len > 0, "certificate DER");
  Der d(out, out + len);
  OPENSSL_free(out);
  return d;
}

std::string Identity::certPem() const {
  return toPem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
}
std::string Identity::keyPkcs8Pem() const { return encodeKey(key.get(), "PrivateKeyInfo", nullptr, ""); }
// "type-specific" lets the key's own type decide the format: RSA keys come out as PKCS#1 and EC
// keys as SEC1. This call and the next are therefore identical, and the caller has to pick the one
// that suits the key.
std::string Identity::keyPkcs1Pem() const { return encodeKey(key.get(), "type-specific", nullptr, ""); }
std::string Identity::keySec1Pem() const { return encodeKey(key.get(), "type-specific", nullptr, ""); }
std::string Identity::keyEncryptedPkcs8Pem(const std::string& password, const std::string& cipher) const {
  return encodeKey(key.get(), "EncryptedPrivateKeyInfo", cipher.c_str(), password);
}
// Here the encryption belongs to the PEM layer, with cipher and IV in the header lines, and not to
// a PKCS#8 container as in keyEncryptedPkcs8Pem.
std::string Identity::keyLegacyEncryptedPem(const std::string& password) const {
  return toPem([&](BIO* b) {
    return PEM_write_bio_PrivateKey_traditional(b, key.get(), EVP_aes_128_cbc(),
                                                reinterpret_cast<const unsigned char*>(password.data()),
                                                static_cast<int>(password.size()), nullptr, nullptr);
  });
}

Der Identity::keyPkcs8Der() const {
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key.get());
  check(p8 != nullptr, "PKCS#8");
  unsigned char* out = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(p8, &out);
  PKCS8_PRIV_KEY_INFO_free(p8);
  check(len > 0, "PKCS#8 DER");
  Der d(out, out + len);
  OPENSSL_free(out);
  return d;
}

// Yields an empty string when there is no common name, and cuts a longer one to 255 bytes, as the
// buffer also holds the terminating zero.
std::string Identity::subjectCommonName() const {
  char buf[256] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, buf, sizeof buf);
  return buf;
}

// Hex comes from the DER content bytes, so a value with its top bit set keeps the leading zero
// byte: serial 128 is encoded as 02 02 00 80 and gives "0080".
std::string Identity::serialHex() const {
  const ASN1_INTEGER* s = X509_get0_serialNumber(cert.get());
  unsigned char* out = nullptr;
  int len = i2d_ASN1_INTEGER(const_cast<ASN1_INTEGER*>(s), &out);
  std::string hex;
  static const char* digits = "0123456789ABCDEF";
  // skip tag and (short) length
  for (int i = 2; i < len; ++i) {
    hex.push_back(digits[out[i] >> 4]);
    hex.push_back(digits[out[i] & 15]);
  }
  OPENSSL_free(out);
  return hex;
}

PkiBuilder::PkiBuilder(fs::path workDir) : dir_(std::move(workDir)) { fs::create_directories(dir_); }

// Needs no builder state. A value outside the enum leaves `k` null and throws, as a failed
// generation does.
std::shared_ptr<EVP_PKEY> PkiBuilder::generateKey(KeyType type) {
  EVP_PKEY* k = nullptr;
  switch (type) {
    case KeyType::Rsa2048: k = EVP_RSA_gen(2048); break;
    case KeyType::Rsa4096: k = EVP_RSA_gen(4096); break;
    case KeyType::EcP256: k = EVP_EC_gen("P-256"); break;
    case KeyType::EcP384: k = EVP_EC_gen("P-384"); break;
    case KeyType::EcSecp256k1: k = EVP_EC_gen("secp256k1"); break;
    case KeyType::Ed25519: k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); break;
  }
  check(k != nullptr, "key generation");
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

// A null `issuer` makes the certificate self-signed. `pathLen` matters only for a CA, and a
// negative one leaves the limit out. `extra` carries the extensions that differ between end-entity
// kinds, among them keyUsage, which CAs already get here.
Identity PkiBuilder::issue(const Identity* issuer, const CertOptions& opts, bool ca, int pathLen,
                           const std::string& extra) {
  Identity id;
  id.key = generateKey(opts.keyType);
  id.cert = std::shared_ptr<X509>(X509_new(), X509_free);
  X509* c = id.cert.get();
  // The field stores the version minus one, so 2 means X.509 v3, the version that allows
  // extensions.
  X509_set_version(c, 2);
  uint64_t serial = 0;
  if (opts.serial) {
    serial = *opts.serial;
  } else {
    RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
    // The shift leaves at most 62 bits, so the DER integer stays positive without a padding byte.
    // Adding the counter, which is at least 1 here, rules out a serial of zero.
    serial = (serial >> 2) + (++counter_);
  }
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(c), serial);
  X509_gmtime_adj(X509_getm_notBefore(c), opts.notBeforeOffset);
  X509_gmtime_adj(X509_getm_notAfter(c), opts.notAfterOffset);
  X509_NAME* name = X509_get_subject_name(c);
  if (!opts.country.empty())
    X509_NAME_add_entry_by_txt(name, "C", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(opts.country.c_str()), -1, -1, 0);
  if (!opts.organization.empty())
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(opts.organization.c_str()), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(opts.commonName.c_str()),
                             -1, -1, 0);
  X509* issuerCert = issuer ? issuer->cert.get() : c;
  EVP_PKEY* issuerKey = issuer ? issuer->key.get() : id.key.get();
  // For a root this reads the certificate's own subject, so the subject entries have to be in
  // place by now.
  X509_set_issuer_name(c, X509_get_subject_name(issuerCert));
  X509_set_pubkey(c, id.key.get());
  if (ca) {
    addExt(c, issuerCert, NID_basic_constraints,
           pathLen >= 0 ? "critical,CA:TRUE,pathlen:" + std::to_string(pathLen) : "critical,CA:TRUE");
    addExt(c, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(c, issuerCert, NID_basic_constraints, "CA:FALSE");
  }
  // Hashes the public key set above. Certificates issued later copy this identifier into their
  // authority key identifier.
  addExt(c, issuerCert, NID_subject_key_identifier, "hash");
  if (issuer) addExt(c, issuerCert, NID_authority_key_identifier, "keyid:always");
  if (!opts.ocspUrl.empty() || !opts.caIssuersUrl.empty()) {
    // Both addresses share one extension, because an extension may appear only once in a
    // certificate. With two URLs the value reads "OCSP;URI:u1,caIssuers;URI:u2"; OpenSSL splits it
    // at commas, so the URLs must not contain any.
    std::string aia;
    if (!opts.ocspUrl.empty()) aia.append("OCSP;URI:").append(opts.ocspUrl);
    if (!opts.caIssuersUrl.empty()) {
      if (!aia.empty()) aia.push_back(',');
      aia.append("caIssuers;URI:").append(opts.caIssuersUrl);
    }
    addExt(c, issuerCert, NID_info_access, aia);
  }
  if (!opts.crlUrl.empty()) addExt(c, issuerCert, NID_crl_distribution_points, "URI:" + opts.crlUrl);
  // This extension's content is a fixed NULL, so OpenSSL pays no attention to the value text.
  if (opts.ocspNoCheck) addExt(c, issuerCert, NID_id_pkix_OCSP_noCheck, "ignored");
  if (!extra.empty()) {
    // "nid=value|nid=value"
    size_t p = 0;
    // Keys are OpenSSL short names, and only the first '=' splits an item. In
    // "keyUsage=critical,digitalSignature|extendedKeyUsage=OCSPSigning" the first bar is at 34, so
    // the second item starts at 35. The last item has no bar; taking the text's size instead ends
    // the loop.
    while (p < extra.size()) {
      size_t bar = extra.find('|', p);
      if (bar == std::string::npos) bar = extra.size();
      std::string item = extra.substr(p, bar - p);
      size_t eq = item.find('=');
      addExt(c, issuerCert, OBJ_sn2nid(item.substr(0, eq).c_str()), item.substr(eq + 1));
      p = bar + 1;
    }
  }
  // Ed25519 hashes internally and OpenSSL insists on a null digest for it. The issuer's key
  // decides, not the subject's: an Ed25519 leaf under a P-256 CA is signed with SHA-256.
  const EVP_MD* md = EVP_PKEY_is_a(issuerKey, "ED25519") ? nullptr : EVP_sha256();
  // The signature covers all fields and extensions, so nothing may be changed after this.
  check(X509_sign(c, issuerKey, md) > 0, "certificate signature");
  return id;
}

Identity PkiBuilder::makeRoot(CertOptions opts) { return issue(nullptr, opts, true, -1, ""); }
// A path length of 0 means this CA may issue end-entity certificates but no further CA.
Identity PkiBuilder::makeIntermediate(const Identity& issuer, CertOptions opts) {
  return issue(&issuer, opts, true, 0, "");
}
Identity PkiBuilder::makeSigner(const Identity& issuer, CertOptions opts) {
  return issue(&issuer, opts, false, -1,
               opts.nonRepudiation ? "keyUsage=critical,digitalSignature,nonRepudiation"
                                   : "keyUsage=critical,digitalSignature");
}
// The extended usage is critical and names a single purpose, as RFC 3161 requires of a
// timestamping certificate.
Identity PkiBuilder::makeTsa(const Identity& issuer, CertOptions opts) {
  return issue(&issuer, opts, false, -1,
               "keyUsage=critical,digitalSignature,nonRepudiation|extendedKeyUsage=critical,timeStamping");
}
Identity PkiBuilder::makeOcspResponder(const Identity& issuer, CertOptions opts) {
  return issue(&issuer, opts, false, -1, "keyUsage=critical,digitalSignature|extendedKeyUsage=OCSPSigning");
}
Identity PkiBuilder::makeCodeSigner(const Identity& issuer, CertOptions opts) {
  return issue(&issuer, opts, false, -1, "keyUsage=critical,digitalSignature|extendedKeyUsage=codeSigning");
}
Identity PkiBuilder::makeTlsServer(const Identity& issuer, CertOptions opts) {
  return issue(&issuer, opts, false, -1,
               "keyUsage=critical,digitalSignature,keyEncipherment|extendedKeyUsage=serverAuth|"
               "subjectAltName=IP:127.0.0.1");
}

// Only the signer's key type varies; both CAs use P-256. Lifetimes are nested, with 10 years for
// the root, 5 for the intermediate and the default 365 days for the signer, so a certificate
// doesn't outlive its issuer.
PkiBuilder::Chain PkiBuilder::makeChain(KeyType signerKey) {
  Chain c;
  CertOptions r;
  r.commonName = "Test Root CA";
  r.organization = "Tavora Test";
  r.keyType = KeyType::EcP256;
  r.notAfterOffset = 10L * 365 * 24 * 3600;
  c.root = makeRoot(r);
  CertOptions i;
  i.commonName = "Test Issuing CA";
  i.organization = "Tavora Test";
  i.keyType = KeyType::EcP256;
  i.notAfterOffset = 5L * 365 * 24 * 3600;
  c.intermediate = makeIntermediate(c.root, i);
  CertOptions s;
  s.commonName = "Ana Signer";
  s.organization = "Tavora Test";
  s.keyType = signerKey;
  s.nonRepudiation = true;
  c.signer = makeSigner(c.intermediate, s);
  return c;
}

// Revocation addresses follow the issuer: a certificate names the CRL, and where given the OCSP
// service, of the CA that signed it. Swapping the root and issuing URLs would send a validator to
// answers from the wrong CA.
EndpointChain PkiBuilder::makeEndpointChain(const EndpointUrls& urls) {
  auto named = [](const char* cn, const std::string& ocsp, const std::string& crl) {
    CertOptions o;
    o.commonName = cn;
    o.organization = "Tavora Test";
    o.ocspUrl = ocsp;
    o.crlUrl = crl;
    return o;
  };
  EndpointChain c;
  CertOptions root = named("Endpoint Root CA", "", "");
  root.notAfterOffset = 10L * 365 * 24 * 3600;
  c.root = makeRoot(root);
  c.issuing = makeIntermediate(c.root, named("Endpoint Issuing CA", "", urls.rootCrl));
  CertOptions signer = named("Endpoint Signer", urls.issuingOcsp, urls.issuingCrl);
  signer.nonRepudiation = true;
  c.signer = makeSigner(c.issuing, signer);
  c.tsa = makeTsa(c.root, named("Endpoint TSA", urls.rootOcsp, urls.rootCrl));
  CertOptions issuingResponder = named("Endpoint Issuing CA OCSP", "", urls.issuingCrl);
  // The responder names no OCSP address and carries the no-check mark, so a validator need not ask
  // the responder about its own certificate.
  issuingResponder.ocspNoCheck = true;
  c.issuingResponder = makeOcspResponder(c.issuing, issuingResponder);
  CertOptions rootResponder = named("Endpoint Root CA OCSP", "", urls.rootCrl);
  rootResponder.ocspNoCheck = true;
  c.rootResponder = makeOcspResponder(c.root, rootResponder);
  c.rootCrl = makeCrl(c.root, {});
  c.issuingCrl = makeCrl(c.issuing, {});
  return c;
}

// An empty `revoked` gives a valid CRL without entries, and a negative `nextUpdateOffset` one that
// is already out of date. The issuer's key must be able to sign with SHA-256, which leaves out
// Ed25519.
Der PkiBuilder::makeCrl(const Identity& issuer, const std::vector<uint64_t>& revoked, long nextUpdateOffset) {
  std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)> crl(X509_CRL_new(), X509_CRL_free);
  // Stored as version minus one, so this is a v2 CRL.
  X509_CRL_set_version(crl.get(), 1);
  X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(issuer.cert.get()));
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> now(ASN1_TIME_new(), ASN1_TIME_free);
  X509_gmtime_adj(now.get(), 0);
  X509_CRL_set1_lastUpdate(crl.get(), now.get());
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> next(ASN1_TIME_new(), ASN1_TIME_free);
  X509_gmtime_adj(next.get(), nextUpdateOffset);
  X509_CRL_set1_nextUpdate(crl.get(), next.get());
  for (uint64_t s : revoked) {
    X509_REVOKED* r = X509_REVOKED_new();
    ASN1_INTEGER* serial = ASN1_INTEGER_new();
    ASN1_INTEGER_set_uint64(serial, s);
    X509_REVOKED_set_serialNumber(r, serial);
    ASN1_INTEGER_free(serial);
    X509_REVOKED_set_revocationDate(r, now.get());
    // The CRL takes ownership of `r`, so it isn't freed here, while the serial number was copied
    // into the entry and is.
    X509_CRL_add0_revoked(crl.get(), r);
  }
  // Sorting by serial number reorders the entries that get signed, so it has to come before the
  // signature.
  X509_CRL_sort(crl.get());
  check(X509_CRL_sign(crl.get(), issuer.key.get(), EVP_sha256()) > 0, "CRL signature");
  unsigned char* out = nullptr;
  int len = i2d_X509_CRL(crl.get(), &out);
  check(len > 0, "CRL DER");
  Der d(out, out + len);
  OPENSSL_free(out);
  return d;
}

fs::path PkiBuilder::writeFile(const std::string& name, const std::string& bytes) {
  fs::path p = dir_ / name;
  writeBytes(p, bytes.data(), bytes.size());
  return p;
}
fs::path PkiBuilder::writeFile(const std::string& name, const Der& bytes) {
  fs::path p = dir_ / name;
  writeBytes(p, bytes.data(), bytes.size());
  return p;
}
fs::path PkiBuilder::writeCertPem(const Identity& id, const std::string& name) { return writeFile(name, id.certPem()); }
fs::path PkiBuilder::writeKeyPem(const Identity& id, const std::string& name) { return writeFile(name, id.keyPkcs8Pem()); }
// Joins the certificates in the order given, which is the order a reader of the bundle sees; an
// empty list writes an empty file.
fs::path PkiBuilder::writeCertsPem(const std::vector<Identity>& ids, const std::string& name) {
  std::string all;
  for (const auto& i : ids) all += i.certPem();
  return writeFile(name, all);
}

Der PkiBuilder::pkcs12(const Identity& leaf, const std::vector<Identity>& others, const std::string& password,
                       Pkcs12Flavor flavor) {
  // The counter keeps repeated calls from overwriting each other's files: after three certificates
  // with random serials the first tag is "p12-4". Two builders on one directory would both start
  // from zero and could collide. The files remain there afterwards.
  const std::string tag = "p12-" + std::to_string(++counter_);
  fs::path cert = writeCertPem(leaf, tag + "-leaf.pem");
  fs::path key = writeKeyPem(leaf, tag + "-key.pem");
  // openssl takes the first line of the file as the password, so `password` can't contain a line
  // break.
  fs::path pass = writeFile(tag + "-pass.txt", password + "\n");
  fs::path out = dir_ / (tag + ".p12");
  std::vector<std::string> argv = {"openssl", "pkcs12", "-export", "-in", cert.string(), "-inkey", key.string(),
                                   "-passout", "file:" + pass.string(), "-out", out.string()};
  if (!others.empty()) {
    argv.push_back("-certfile");
    argv.push_back(writeCertsPem(others, tag + "-others.pem").string());
  }
  switch (flavor) {
    case Pkcs12Flavor::Default: break;
    case Pkcs12Flavor::Legacy: argv.push_back("-legacy"); break;
    case Pkcs12Flavor::NoMac: argv.push_back("-nomac"); break;
    // RC4 and single DES live in OpenSSL's legacy provider, which -legacy loads; without it the
    // algorithms named here are not found.
    case Pkcs12Flavor::Rc4:
      for (const char* a : {"-legacy", "-keypbe", "PBE-SHA1-RC4-128", "-certpbe", "PBE-SHA1-RC4-128"}) argv.push_back(a);
      break;
    case Pkcs12Flavor::DesPbes2:
      for (const char* a : {"-legacy", "-keypbe", "DES-CBC", "-certpbe", "DES-CBC"}) argv.push_back(a);
      break;
  }
  ProcessResult r = runProcess(argv, {}, std::chrono::seconds(60));
  if (r.exitCode != 0) throw std::runtime_error("openssl pkcs12 failed: " + r.err);
  std::string bytes = readFile(out);
  return Der(bytes.begin(), bytes.end());
}

std::string base64(const Der& bytes, size_t lineLength) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t col = 0;
  // Breaks the line as soon as it is full. With `lineLength` 0 the test stops early and `col`
  // stays 0, which also suppresses the final line feed.
  auto put = [&](char c) {
    out.push_back(c);
    if (lineLength && ++col == lineLength) {
      out.push_back('\n');
      col = 0;
    }
  };
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  // Three bytes form 24 bits, cut into four 6-bit indexes: "Man" gives "TWFu".
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    put(alphabet[v >> 18]);
    put(alphabet[(v >> 12) & 63]);
    put(alphabet[(v >> 6) & 63]);
    put(alphabet[v & 63]);
  }
  // One byte left over fills two characters and two pads, so "M" (0x4D) gives indexes 19 and 16,
  // or "TQ==". Two bytes left over fill three and one pad, so "Ma" gives "TWE=".
  if (i + 1 == bytes.size()) {
    uint32_t v = uint32_t(bytes[i]) << 16;
    put(alphabet[v >> 18]);
    put(alphabet[(v >> 12) & 63]);
    put('=');
    put('=');
  } else if (i + 2 == bytes.size()) {
    uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8);
    put(alphabet[v >> 18]);
    put(alphabet[(v >> 12) & 63]);
    put(alphabet[(v >> 6) & 63]);
    put('=');
  }
  // Ends a partly filled last line only: 48 bytes at width 64 fill one line exactly, and its line
  // feed is already written.
  if (lineLength && col != 0) out.push_back('\n');
  return out;
}

// Converting to unsigned bytes first keeps values from 0x80 up from being sign-extended in the
// shifts; zero bytes inside the string are kept.
std::string base64(const std::string& bytes, size_t lineLength) {
  return base64(Der(bytes.begin(), bytes.end()), lineLength);
}

}  // namespace testsupport
