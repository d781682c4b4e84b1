#pragma once
// Certificate helpers of the CMS module: tolerant X.509 parsing, names as
// text, fingerprints and the description of the signing certificate.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/library_error.h"
#include "cms/ber.h"
#include "cms/certificate_text_info.h"
#include "cms/openssl_ptr.h"

namespace vpc::cms {

// d2i of the bytes; when the parser refuses them, once more after
// ber_to_der. "X.509 parse failed: {}" (Certificate) with the first error.
Result<X509Ptr> parse_certificate(ByteView der);

// The parser's error text for bytes it refuses, empty when it accepts them.
std::string x509_parse_error(ByteView der);

// Text of a directory string value (one DER element), or none.
std::optional<std::string> directory_string_text(ByteView value);
// Every attribute of every RDN of a Name element: (dotted OID, text or "").
std::vector<std::pair<std::string, std::string>> name_attribute_list(ByteView name);
// First non-empty text of the attribute with that dotted type, or none.
std::optional<std::string> find_name_attribute(ByteView name, std::string_view dotted_oid);

// AB:0C style.
std::string hex_colon_text(ByteView bytes);
struct Fingerprints {
  std::string sha1;
  std::string sha256;
};
Fingerprints certificate_fingerprints(const Bytes* der);

// DER of the subject / issuer Name of a parsed certificate.
Bytes subject_name_der(const X509* cert);
Bytes issuer_name_der(const X509* cert);

// "RSA 2048 bits", "ECDSA P-256", "ECDSA P-384".
std::string describe_public_key(EVP_PKEY* key);

// Every text of the record but public_info, from the leaf and its bytes.
CertificateTextInfo describe_certificate(const X509* leaf, const Bytes* leaf_der);

}  // namespace vpc::cms
