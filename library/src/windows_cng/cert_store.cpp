/*
 * Lists the certificates of the user's store that can be offered for signing, and turns one chosen
 * by thumbprint into a signer. The SHA-1 of the certificate's DER links the two steps: listing
 * returns it, and selection normalizes the requested text and hashes each candidate until one
 * matches. Listing drops certificates without the non-repudiation usage but merely flags non-RSA
 * ones, while selection refuses non-RSA and does not look at key usage. Both open the store
 * afresh, so nothing is cached between them.
 */
#include "windows_cng/cert_store.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cstdio>
#include <ctime>

namespace vpc::windows_cng {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr parse(const std::vector<uint8_t>& der) {
  // d2i_X509 advances the pointer it is given, so it gets a local copy. Malformed DER yields a
  // null X509Ptr, which both callers test.
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::string thumbprintOf(const std::vector<uint8_t>& der) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(der.data(), der.size(), md, &len, EVP_sha1(), nullptr)) return {};
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High nibble first: byte 0x3F becomes "3F", and SHA-1's 20 bytes give 40 characters.
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

std::string entryText(X509_NAME* name, int nid) {
  int idx = X509_NAME_get_index_by_NID(name, nid, -1);
  if (idx < 0) return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  // Converts the certificate's own string type to UTF-8 in a buffer OpenSSL allocates, hence the
  // copy and the OPENSSL_free below.
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// The simple display name: the first CN, else OU, else O, else e-mail.
std::string simpleName(X509_NAME* name) {
  if (!name) return {};
  for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
    std::string s = entryText(name, nid);
    if (!s.empty()) return s;
  }
  return {};
}

std::string timeText(const ASN1_TIME* t) {
  struct tm tm {};
  // ASN1_TIME_to_tm reads a null time as the current time, so null is caught first.
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  char buf[64];  // wide enough for any int fields
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

bool isRsa(X509* x) {
  X509_PUBKEY* pk = X509_get_X509_PUBKEY(x);
  ASN1_OBJECT* alg = nullptr;
  if (!pk || !X509_PUBKEY_get0_param(&alg, nullptr, nullptr, nullptr, pk)) return false;
  char oid[80];
  // The 1 asks for dotted digits rather than a name. An RSASSA-PSS key has a different algorithm
  // OID and so counts as not RSA.
  OBJ_obj2txt(oid, sizeof oid, alg, 1);
  return std::string(oid) == "1.2.840.113549.1.1.1";
}

bool hasNonRepudiation(X509* x) {
  // Without a key-usage extension the certificate is not offered.
  if (!(X509_get_extension_flags(x) & EXFLAG_KUSAGE)) return false;
  // X509_get_key_usage returns all bits set when the extension is absent, so the flag test above
  // must come first.
  return (X509_get_key_usage(x) & KU_NON_REPUDIATION) != 0;
}

}  // namespace

std::string normalize_thumbprint(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    // "ab:cd 12" becomes "ABCD12". Bytes from 0x80 up, such as those of an invisible character
    // pasted along, are dropped; letters beyond F stay.
    if (std::isalnum(c) && c < 0x80) out.push_back(static_cast<char>(std::toupper(c)));
  }
  return out;
}

Result<std::vector<StoreEntry>> list_store_certificates() {
  VPC_TRY(store, platform::UserCertStore::open());
  std::vector<StoreEntry> entries;
  for (const auto& c : store->certificatesWithKey()) {
    X509Ptr x = parse(c.der);
    if (!x || !hasNonRepudiation(x.get())) continue;
    StoreEntry e;
    e.thumbprint = thumbprintOf(c.der);
    if (e.thumbprint.empty()) continue;
    e.subject = simpleName(X509_get_subject_name(x.get()));
    e.issuer = simpleName(X509_get_issuer_name(x.get()));
    e.valid_from = timeText(X509_get0_notBefore(x.get()));
    e.valid_to = timeText(X509_get0_notAfter(x.get()));
    e.is_rsa = isRsa(x.get());
    entries.push_back(std::move(e));
  }
  return entries;
}

Result<StoreSelection> find_certificate_by_thumbprint(const std::string& thumbprint) {
  const std::string wanted = normalize_thumbprint(thumbprint);
  VPC_TRY(store, platform::UserCertStore::open());
  for (const auto& c : store->allCertificates()) {
    if (thumbprintOf(c.der) != wanted) continue;
    X509Ptr x = parse(c.der);
    if (!x || !isRsa(x.get())) {
      return LibraryError::certificate("selected certificate is not RSA; only RSA keys are supported");
    }
    VPC_TRY(key, store->keyFor(c.der));
    StoreSelection sel;
    sel.chain = store->chainFor(c.der);
    // Shared ownership lets copies of the selection and of the signing function use one key.
    sel.key = std::shared_ptr<platform::StoreKey>(std::move(key));
    return sel;
  }
  return LibraryError::certificate("no certificate with thumbprint " + wanted + " in the MY store");
}

Result<std::vector<uint8_t>> cng_sign_hash(const platform::StoreKey& key, HashAlg hash,
                                           std::span<const uint8_t> data) {
  return key.signDigest(cms::digest_oid_text(hash), cms::compute_digest(hash, data));
}

Result<std::unique_ptr<cms::ChainSigner>> make_store_signer(const std::string& thumbprint) {
  VPC_TRY(sel, find_certificate_by_thumbprint(thumbprint));
  cms::SignFunction fn;
  // The key lives as long as the signer holds this function.
  fn.sign = [key = sel.key](HashAlg hash, ByteView data) { return cng_sign_hash(*key, hash, data); };
  return cms::make_local_signer(std::move(sel.chain), std::move(fn));
}

}  // namespace vpc::windows_cng
