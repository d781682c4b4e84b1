/*
 * Turns certificate bytes into readable text with two readers: OpenSSL parses the certificate, its
 * key and its dates, while names are read from their raw encoding through the ber layer.
 * describe_certificate gathers most of it: name_der encodes a Name, for_each_attribute walks it,
 * and directory_string_text turns each value into UTF-8. OpenSSL's per-thread error queue is the
 * shared state, so the queue is emptied before a parse whose error will be reported. Only
 * parse_certificate returns an error; the other functions answer absent or unreadable input with
 * empty text or none.
 */
#include "cms/certificate.h"

#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstdio>

#include "base/utf8.h"
#include "cms/der.h"

namespace vpc::cms {
namespace {

// Takes the oldest queued error, the one raised first, and empties the whole queue so that a later
// parse can't report it again. The short reason is preferred; the long formatted line stands in
// when OpenSSL has no reason text for the code.
std::string take_openssl_error() {
  unsigned long e = ERR_peek_error();
  std::string text = "unknown error";
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    const char* reason = ERR_reason_error_string(e);
    text = reason ? reason : buf;
  }
  ERR_clear_error();
  return text;
}

X509Ptr d2i_cert(ByteView der) {
  // d2i_X509 moves the pointer it is given past what it read, so it gets a local copy.
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  return X509Ptr(x);
}



std::string trim(std::string s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  size_t a = 0, b = s.size();
  while (a < b && ws(s[a])) ++a;
  while (b > a && ws(s[b - 1])) --b;
  return s.substr(a, b - a);
}

// With a null output pointer, i2d allocates the buffer itself. It has to go back through
// OPENSSL_free once its bytes are copied. A failed encoding gives empty Bytes.
Bytes name_der(const X509_NAME* name) {
  unsigned char* out = nullptr;
  int len = i2d_X509_NAME(const_cast<X509_NAME*>(name), &out);
  if (len <= 0) return {};
  Bytes b(out, out + len);
  OPENSSL_free(out);
  return b;
}

std::string format_time(const ASN1_TIME* t) {
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  char buf[40];
  // struct tm counts years from 1900 and months from 0, so tm_year 125 and tm_mon 0 print as
  // 2025-01. ASN1_TIME_to_tm yields GMT, which is what the Z states.
  std::snprintf(buf, sizeof buf, "%d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string hex_upper(ByteView b) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 15]);
  }
  return s;
}

}  // namespace

// Reports on the strict parse alone. Bytes that parse_certificate would accept after its BER retry
// still give an error text here.
std::string x509_parse_error(ByteView der) {
  ERR_clear_error();
  if (d2i_cert(der)) return {};
  return take_openssl_error();
}

Result<X509Ptr> parse_certificate(ByteView der) {
  ERR_clear_error();
  if (auto x = d2i_cert(der)) return x;
  // Saved before the retry, because it describes the caller's own bytes; an error from the second
  // parse would be about the re-encoded copy.
  std::string first = take_openssl_error();
  auto re = ber::ber_to_der(der);
  if (auto* b = std::get_if<Bytes>(&re)) {
    if (auto x = d2i_cert(*b)) return x;
    ERR_clear_error();
  }
  return LibraryError::certificate("X.509 parse failed: " + first);
}

std::optional<std::string> directory_string_text(ByteView value) {
  auto t = ber::read_tlv(value, 0);
  if (!t || t->constructed || !t->universal()) return std::nullopt;
  switch (t->tag_number()) {
    // The single-byte string types: UTF8String (12), NumericString, PrintableString,
    // TeletexString, VideotexString, IA5String and VisibleString (26).
    case 12: case 18: case 19: case 20: case 21: case 22: case 26: {
      const std::string_view raw(reinterpret_cast<const char*>(t->content.data()), t->content.size());
      // Text that isn't UTF-8 is taken byte for byte as Latin-1.
      return trim(is_valid_utf8(raw) ? std::string(raw) : latin1_to_utf8(raw));
    }
    // BMPString holds two bytes per character, high byte first, so it must be converted before
    // trim looks at single characters.
    case 30: {
      const std::string_view raw(reinterpret_cast<const char*>(t->content.data()), t->content.size());
      return trim(utf16be_to_utf8(raw));
    }
    default:
      return std::nullopt;
  }
}

namespace {

// Calls f(type content, value bytes) for every attribute of the Name.
template <class F>
void for_each_attribute(ByteView name, F&& f) {
  auto n = ber::read_tlv(name, 0);
  if (!n || n->first != 0x30) return;
  auto rdns = ber::child_tlvs(*n);
  if (!rdns) return;
  for (const auto& rdn : *rdns) {
    auto attrs = ber::child_tlvs(rdn);
    // A malformed RDN or attribute is skipped and the walk goes on, so one bad entry doesn't hide
    // the rest of the name.
    if (!attrs) continue;
    for (const auto& a : *attrs) {
      auto parts = ber::child_tlvs(a);
      if (!parts || parts->size() < 2 || (*parts)[0].first != 0x06) continue;
      // A false result from f ends the walk over all RDNs, not just the current one.
      if (!f((*parts)[0].content, ber::element_bytes((*parts)[1]))) return;
    }
  }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> name_attribute_list(ByteView name) {
  std::vector<std::pair<std::string, std::string>> out;
  for_each_attribute(name, [&](ByteView type, ByteView value) {
    // A value with no readable text keeps its place as an empty string, so the list still shows
    // that the attribute exists.
    out.emplace_back(ber::oid_to_text(type), directory_string_text(value).value_or(""));
    return true;
  });
  return out;
}

// Compares object identifiers in encoded form, so the dotted text is encoded once and the
// attributes' types need no decoding. An identifier that encodes to nothing finds nothing.
std::optional<std::string> find_name_attribute(ByteView name, std::string_view dotted_oid) {
  Bytes want = oid_content(dotted_oid);
  if (want.empty()) return std::nullopt;
  std::optional<std::string> found;
  for_each_attribute(name, [&](ByteView type, ByteView value) {
    if (!std::equal(type.begin(), type.end(), want.begin(), want.end())) return true;
    auto text = directory_string_text(value);
    // Returning true moves on to the next attribute: with an empty common name followed by one
    // reading "Ana", the result is "Ana".
    if (!text || text->empty()) return true;
    found = std::move(text);
    return false;
  });
  return found;
}

std::string hex_colon_text(ByteView bytes) {
  std::string s;
  static const char* digits = "0123456789ABCDEF";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) s.push_back(':');
    s.push_back(digits[bytes[i] >> 4]);
    s.push_back(digits[bytes[i] & 15]);
  }
  return s;
}

// Hashes the bytes exactly as given, so a re-encoded copy of a certificate can have other
// fingerprints than the original. A null pointer gives two empty strings.
Fingerprints certificate_fingerprints(const Bytes* der) {
  if (!der) return {};
  uint8_t sha1[SHA_DIGEST_LENGTH];
  uint8_t sha256[SHA256_DIGEST_LENGTH];
  SHA1(der->data(), der->size(), sha1);
  SHA256(der->data(), der->size(), sha256);
  return {hex_colon_text(ByteView(sha1, sizeof sha1)), hex_colon_text(ByteView(sha256, sizeof sha256))};
}

Bytes subject_name_der(const X509* cert) { return name_der(X509_get_subject_name(cert)); }
Bytes issuer_name_der(const X509* cert) { return name_der(X509_get_issuer_name(cert)); }

std::string describe_public_key(EVP_PKEY* key) {
  if (!key) return {};
  if (EVP_PKEY_is_a(key, "RSA")) return "RSA " + std::to_string(EVP_PKEY_get_bits(key)) + " bits";
  if (EVP_PKEY_is_a(key, "EC")) {
    char curve[64] = {0};
    size_t len = 0;
    // On success len excludes the terminating zero. A key whose group name can't be read is
    // described as plain "ECDSA".
    if (EVP_PKEY_get_utf8_string_param(key, "group", curve, sizeof curve, &len) == 1) {
      std::string c(curve, len);
      // The same curve goes by several names, and each spelling must lead to the same text.
      if (c == "prime256v1" || c == "P-256" || c == "secp256r1") return "ECDSA P-256";
      if (c == "secp384r1" || c == "P-384") return "ECDSA P-384";
      if (c == "secp521r1" || c == "P-521") return "ECDSA P-521";
      return "ECDSA " + c;
    }
    return "ECDSA";
  }
  const char* name = EVP_PKEY_get0_type_name(key);
  return name ? name : "unknown key";
}

CertificateTextInfo describe_certificate(const X509* leaf, const Bytes* leaf_der) {
  CertificateTextInfo info;
  auto fp = certificate_fingerprints(leaf_der);
  info.fingerprint_sha1 = fp.sha1;
  info.fingerprint_sha256 = fp.sha256;
  // Without a parsed leaf the record carries only the fingerprints, which need just the bytes.
  if (!leaf) return info;
  Bytes subject = subject_name_der(leaf);
  Bytes issuer = issuer_name_der(leaf);
  info.common_name = find_name_attribute(subject, "2.5.4.3").value_or("");
  info.issuer_name = find_name_attribute(issuer, "2.5.4.3").value_or("");
  // The serial's content as the certificate holds it, leading zero included.
  std::optional<ber::IssuerAndSerial> ias;
  if (leaf_der) ias = ber::issuer_and_serial(*leaf_der);
  const ASN1_INTEGER* serial = X509_get0_serialNumber(leaf);
  unsigned char* enc = nullptr;
  // OpenSSL's own encoding is the fallback for when the raw serial can't be had. With ias present
  // the call is skipped, so enc stays null and there is nothing to free.
  int len = ias ? 0 : i2d_ASN1_INTEGER(const_cast<ASN1_INTEGER*>(serial), &enc);
  if (ias) {
    // Only the content is printed, without tag and length: 02 02 00 8F becomes "008F".
    if (auto t = ber::read_tlv(ias->serial, 0)) info.serial = hex_upper(t->content);
  } else if (len > 0) {
    Bytes der(enc, enc + len);
    OPENSSL_free(enc);
    if (auto t = ber::read_tlv(der, 0)) info.serial = hex_upper(t->content);
  }
  // Builds one line such as "CN=Ana; O=Org; Serial=008F; Valido: 2024-01-31T00:00:00Z -
  // 2025-01-31T00:00:00Z". The O part is left out when the subject has no organization; the other
  // labels stay even if their values are empty.
  info.common_props = "CN=" + info.common_name;
  if (auto org = find_name_attribute(subject, "2.5.4.10")) info.common_props += "; O=" + *org;
  info.common_props += "; Serial=" + info.serial + "; Valido: " + format_time(X509_get0_notBefore(leaf)) + " - " +
                       format_time(X509_get0_notAfter(leaf));
  info.subject_attributes = name_attribute_list(subject);
  info.issuer_attributes = name_attribute_list(issuer);
  return info;
}

}  // namespace vpc::cms
