#pragma once
// Detached CMS SignedData over a document digest, in the form the PAdES
// "ETSI.CAdES.detached" signatures carry.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/library_error.h"
#include "cms/ber.h"
#include "cms/hash.h"
#include "cms/signer.h"

namespace vpc::cms {

// One extra signed attribute: its type and the DER of its single value.
struct CustomAttribute {
  std::string oid;  // dotted
  Bytes value;      // exactly one DER element
};

struct TimestampToken {
  Bytes token;          // DER TimeStampToken (a ContentInfo), as received
  std::string tsa_url;  // the endpoint that granted it
};

// What the builder needs for a signature timestamp. `timestamp` gets the
// signature value and the hash of the signature and returns a token, or none
// when every endpoint failed. Callers pass no settings when no endpoint is
// configured.
struct TsaSettings {
  size_t endpoint_count = 0;
  std::function<std::optional<TimestampToken>(ByteView signature_value, HashAlg hash)> timestamp;
};

struct SignedCms {
  Bytes der;  // ContentInfo
  bool timestamp_obtained = false;
  std::optional<std::string> tsa_url;
};

inline constexpr const char* kOidContentType = "1.2.840.113549.1.9.3";
inline constexpr const char* kOidMessageDigest = "1.2.840.113549.1.9.4";
inline constexpr const char* kOidSigningCertificateV2 = "1.2.840.113549.1.9.16.2.47";
inline constexpr const char* kOidSignatureTimeStampToken = "1.2.840.113549.1.9.16.2.14";
inline constexpr const char* kOidData = "1.2.840.113549.1.7.1";
inline constexpr const char* kOidSignedData = "1.2.840.113549.1.7.2";

// Attribute = SEQUENCE { type, SET { value } }; "attr value: {}" (Cms) when
// the value is not one DER element.
Result<Bytes> make_attribute(std::string_view type_oid, ByteView value);

// The DER SET OF Attribute (tag 0x31) the signer signs.
Result<Bytes> build_signed_attributes(const CmsSigner& signer, ByteView digest, HashAlg hash,
                                      const std::vector<CustomAttribute>& custom);

// Signed attributes, signature, SignedData.
Result<SignedCms> build_cms_signature(CmsSigner& signer, ByteView digest, HashAlg hash, const TsaSettings* tsa,
                                      const std::vector<CustomAttribute>& custom);

Result<SignedCms> build_signed_data(const CmsSigner& signer, Bytes signed_attributes, Bytes signature_value,
                                    HashAlg hash, const TsaSettings* tsa);

// The body of vpc_dc_build_cms after its argument checks.
Result<SignedCms> build_dc_cms(ByteView digest, std::vector<Bytes> chain, HashAlg hash, const TsaSettings* tsa,
                               SignCallback callback, void* user_data);

// unsignedAttrs [1] holding the signature time-stamp token attribute.
Bytes signature_timestamp_attributes(ByteView token);

// The signature value (content of the SignerInfo's signature OCTET STRING) of
// the first signer of a CMS this module built; none when it can't be found.
std::optional<Bytes> signature_value_of(ByteView cms_der);

// The same CMS with the signature time-stamp token as unsigned attribute of
// its first signer (replacing unsigned attributes it had).
Result<Bytes> add_signature_timestamp(ByteView cms_der, ByteView token);

}  // namespace vpc::cms
