/*
 * Decides whether an installer was signed by an expected publisher. verifyAuthenticode first asks
 * the platform layer whether the embedded signature is trusted, then parses the signer's DER
 * certificate with OpenSSL and compares its subject attributes with the given identity. The
 * subject and thumbprint texts are produced only for the caller's messages and play no part in the
 * decision.
 */
#include "host/update/package_publisher.h"

#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "host/platform/install/authenticode.h"
#include "host/string_util.h"
#include "host/update/product_identity.h"

namespace tavora {

PublisherIdentity productPublisherIdentity() {
  return {std::wstring(updatecoord::kPublisherLegalName), std::wstring(updatecoord::kPublisherLegalName),
          std::wstring(updatecoord::kPublisherCountry)};
}

namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// d2i_X509 advances the pointer it is given, hence the local p. Bytes that do not parse give a
// null pointer, which callers must test.
X509Ptr parseCertificate(const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
}

std::wstring subjectText(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio) return {};
  // Prints the attributes in reverse order, separated by a comma and a space. Clearing ESC_MSB
  // keeps accented letters as UTF-8 instead of escapes, which utf8ToWide can then convert.
  const unsigned long flags = XN_FLAG_SEP_CPLUS_SPC | XN_FLAG_DN_REV | ASN1_STRFLGS_RFC2253;
  if (X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0, flags & ~ASN1_STRFLGS_ESC_MSB) < 0) return {};
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  // The memory belongs to the BIO, so it is copied into a string before the BIO is freed.
  std::wstring text = utf8ToWide(std::string(data, static_cast<size_t>(std::max(0L, len))));
  if (text.size() > 512) text.resize(512);
  return text;
}

std::wstring thumbprintText(const std::vector<uint8_t>& der) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(der.data(), der.size(), digest);
  static const wchar_t* hex = L"0123456789ABCDEF";
  std::wstring out;
  // Each byte gives two digits, high half first: 0x3A becomes "3A", and 20 bytes become 40
  // characters.
  for (unsigned char b : digest) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// certificate: DER. No expected text accepts; else the first subject
// attribute of that object identifier must equal it exactly.
bool certNameAttribute(const std::vector<uint8_t>& certificate, const std::optional<std::wstring>& expected,
                       const char* oid) {
  if (!expected) return true;
  X509Ptr cert = parseCertificate(certificate);
  if (!cert) return false;
  std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> obj(OBJ_txt2obj(oid, 1), ASN1_OBJECT_free);
  if (!obj) return false;
  X509_NAME* name = X509_get_subject_name(cert.get());
  std::string value;
  // Starting at -1 makes the search include entry 0. A subject without the attribute leaves value
  // empty, which cannot equal a non-empty expected text.
  const int index = X509_NAME_get_index_by_OBJ(name, obj.get(), -1);
  if (index >= 0) {
    unsigned char* utf8 = nullptr;
    const int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
    if (len >= 0) value.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
    OPENSSL_free(utf8);
  }
  return utf8ToWide(value) == *expected;
}

}  // namespace

bool verifyAuthenticode(const std::wstring& path, const PublisherIdentity& expected, std::wstring* subject,
                        std::wstring* thumbprint) {
  // Cleared before the first return, so a reused string cannot carry the previous file's signer.
  if (subject) subject->clear();
  if (thumbprint) thumbprint->clear();
  const platform::EmbeddedSignature sig = platform::verifyEmbeddedSignature(wideToUtf8(path));
  if (!sig.trusted) return false;
  if (expected.empty()) return true;
  if (sig.signerCertificate.empty()) return false;
  X509Ptr cert = parseCertificate(sig.signerCertificate);
  if (!cert) return false;
  const bool match = certNameAttribute(sig.signerCertificate, expected.commonName, "2.5.4.3") &&
                     certNameAttribute(sig.signerCertificate, expected.organization, "2.5.4.10") &&
                     certNameAttribute(sig.signerCertificate, expected.country, "2.5.4.6");
  // Filled even when match is false, so a refusal can say who did sign.
  if (subject) *subject = subjectText(cert.get());
  if (thumbprint) *thumbprint = thumbprintText(sig.signerCertificate);
  return match;
}

}  // namespace tavora
