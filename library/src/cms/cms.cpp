/*
 * Builds CMS SignedData from the inside out and later adds timestamps to it. The content's digest
 * goes into the signed attributes, the signer signs their encoding, and build_signed_data wraps
 * attributes, signature and certificate chain into the final message. That order is fixed: the
 * attributes must be complete before signing, and a timestamp needs the finished signature value.
 * For an existing message, locate_signer_info finds the parts, and add_signature_timestamp
 * rebuilds the enclosing elements around bytes it copies unchanged.
 */
#include "cms/cms.h"

#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>

#include "base/diag.h"
#include "cms/certificate.h"
#include "cms/der.h"

namespace vpc::cms {
namespace {

// True when `value` is exactly one complete DER element (definite lengths).
bool one_der_element(ByteView value, std::string& why) {
  auto h = ber::read_header(value);
  if (!h) {
    why = "not a DER element";
    return false;
  }
  // Comparing against the remaining size avoids a sum that could wrap for a huge declared length.
  // For 04 02 AA BB the header takes 2 of 4 bytes and the content 2, so it passes; a fifth byte
  // would be refused as trailing.
  if (h->content_length > value.size() - h->header_length) {
    why = "element truncated";
    return false;
  }
  if (h->header_length + h->content_length != value.size()) {
    why = "trailing bytes after the element";
    return false;
  }
  if (!ber::check_nesting(value)) {
    why = "nesting too deep";
    return false;
  }
  return true;
}

// Shared shape of OpenSSL's i2d calls: the encoder allocates the buffer, the bytes are copied, and
// the buffer is freed here. Empty Bytes mean that the encoding failed.
template <class T, class F>
Bytes i2d_bytes(F&& encode, T* obj) {
  unsigned char* out = nullptr;
  int len = encode(obj, &out);
  if (len <= 0) return {};
  Bytes b(out, out + len);
  OPENSSL_free(out);
  return b;
}

// Builds the issuerAndSerialNumber that names the signing certificate.
Result<Bytes> signer_identifier(ByteView leaf_der) {
  const unsigned char* p = leaf_der.data();
  X509Ptr leaf(d2i_X509(nullptr, &p, static_cast<long>(leaf_der.size())));
  if (leaf) {
    Bytes issuer = i2d_bytes([](X509_NAME* n, unsigned char** o) { return i2d_X509_NAME(n, o); },
                             X509_get_issuer_name(leaf.get()));
    if (issuer.empty()) return LibraryError::cms("encode issuer: DER encoding failed");
    Bytes serial = i2d_bytes([](const ASN1_INTEGER* i, unsigned char** o) { return i2d_ASN1_INTEGER(i, o); },
                             X509_get0_serialNumber(leaf.get()));
    if (serial.empty()) return LibraryError::cms("encode serial: DER encoding failed");
    return der_wrap(0x30, der_concat({issuer, serial}));
  }
  std::string first = x509_parse_error(leaf_der);
  // When OpenSSL refuses the leaf, issuer and serial are copied as found by the tolerant reader.
  // The parser's error is reported only if that fails too.
  if (auto ias = ber::issuer_and_serial(leaf_der)) return der_wrap(0x30, der_concat({ias->issuer, ias->serial}));
  return LibraryError::certificate("X.509 parse failed: " + first);
}

}  // namespace

// An Attribute is a SEQUENCE of the type and a SET of values, here with a single value. The value
// is inserted unparsed, so anything but one complete element would corrupt the structure around
// it.
Result<Bytes> make_attribute(std::string_view type_oid, ByteView value) {
  std::string why;
  if (!one_der_element(value, why)) return LibraryError::cms("attr value: " + why);
  VPC_TRY(oid, der_oid(type_oid));
  return der_wrap(0x30, der_concat({oid, der_wrap(0x31, value)}));
}

// Returns the attributes under the SET tag 0x31, which is the form that gets signed. The digest is
// that of the signed content and is stored as given.
Result<Bytes> build_signed_attributes(const CmsSigner& signer, ByteView digest, HashAlg hash,
                                      const std::vector<CustomAttribute>& custom) {
  std::vector<Bytes> attrs;
  VPC_TRY(content_type, make_attribute(kOidContentType, der_oid_known(kOidData)));
  attrs.push_back(std::move(content_type));
  VPC_TRY(message_digest, make_attribute(kOidMessageDigest, der_octet_string(digest)));
  attrs.push_back(std::move(message_digest));

  const auto& chain = signer.certificates();
  if (chain.empty()) return LibraryError::certificate("empty certificate chain");
  // Ties the signature to one exact certificate by its hash, so the chain must have the leaf in
  // front.
  Bytes leaf_hash = compute_digest(hash, chain.front());
  Bytes ess_cert_id = der_wrap(0x30, der_concat({digest_algorithm_identifier(hash), der_octet_string(leaf_hash)}));
  // The inner SEQUENCE is the list of certificate identifiers, here just one; the outer one is
  // SigningCertificateV2 itself.
  Bytes scv2 = der_wrap(0x30, der_wrap(0x30, ess_cert_id));
  VPC_TRY(signing_cert, make_attribute(kOidSigningCertificateV2, scv2));
  attrs.push_back(std::move(signing_cert));

  for (const auto& c : custom) {
    std::string why;
    // make_attribute repeats this check, but doing it here first lets the error say that a custom
    // attribute is at fault.
    if (!one_der_element(c.value, why)) return LibraryError::cms("custom attr value: " + why);
    VPC_TRY(a, make_attribute(c.oid, c.value));
    attrs.push_back(std::move(a));
  }

  // DER SET OF: encodings in ascending octet order.
  std::sort(attrs.begin(), attrs.end(), [](const Bytes& a, const Bytes& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  });
  // After sorting, identical encodings are neighbours, so one pass over adjacent pairs finds them.
  for (size_t i = 1; i < attrs.size(); ++i)
    if (attrs[i] == attrs[i - 1]) return LibraryError::cms("attrs set: duplicate attribute in SET OF");
  Bytes joined;
  for (const auto& a : attrs) ber::append(joined, a);
  return der_wrap(0x31, joined);
}

Result<SignedCms> build_cms_signature(CmsSigner& signer, ByteView digest, HashAlg hash, const TsaSettings* tsa,
                                      const std::vector<CustomAttribute>& custom) {
  VPC_TRY(attrs, build_signed_attributes(signer, digest, hash, custom));
  // Must run while attrs still has its SET tag, since build_signed_data changes the first byte.
  VPC_TRY(signature, signer.sign(hash, attrs));
  return build_signed_data(signer, std::move(attrs), std::move(signature), hash, tsa);
}

Result<SignedCms> build_signed_data(const CmsSigner& signer, Bytes signed_attributes, Bytes signature_value,
                                    HashAlg hash, const TsaSettings* tsa) {
  if (signed_attributes.empty()) return LibraryError::cms("encode signedAttrs: empty");
  // Inside SignerInfo the attributes carry the implicit [0] tag instead of SET. Both tags take one
  // byte, so the length and everything after it stay valid. The signature covers the 0x31 form, so
  // this may happen only after signing.
  signed_attributes[0] = 0xA0;

  SignedCms out;
  Bytes unsigned_attrs;
  if (tsa && tsa->timestamp) {
    // The timestamp covers the signature value, not the content. Failing to get one isn't an
    // error: the message is still built, with timestamp_obtained left unset.
    auto token = tsa->timestamp(signature_value, hash);
    if (token) {
      unsigned_attrs = signature_timestamp_attributes(token->token);
      out.timestamp_obtained = true;
      out.tsa_url = token->tsa_url;
    } else {
      diag_line("B-T requested (" + std::to_string(tsa->endpoint_count) +
                 " TSA endpoint(s)) but timestamping failed; staying at B-B");
    }
  }

  Bytes digest_alg = digest_algorithm_identifier(hash);
  VPC_TRY(sig_alg, signer.signature_algorithm(hash));
  const auto& chain = signer.certificates();
  if (chain.empty()) return LibraryError::certificate("empty certificate chain");
  VPC_TRY(sid, signer_identifier(chain.front()));

  // The order is the one SignerInfo prescribes. Without a timestamp unsigned_attrs is empty and
  // adds no bytes, which leaves the optional field out.
  Bytes signer_info_body = der_concat({der_integer_one(), sid, digest_alg, signed_attributes, sig_alg,
                                       der_octet_string(signature_value), unsigned_attrs});
  Bytes signer_info = der_wrap(0x30, signer_info_body);

  Bytes certs;
  for (const auto& c : chain) ber::append(certs, c);

  // The encapsulated content holds only its type and no data, so the signature is detached and a
  // verifier needs the content separately.
  Bytes signed_data = der_wrap(
      0x30, der_concat({der_integer_one(), der_wrap(0x31, digest_alg), der_wrap(0x30, der_oid_known(kOidData)),
                        der_wrap(0xA0, certs), der_wrap(0x31, signer_info)}));
  out.der = der_wrap(0x30, der_concat({der_oid_known(kOidSignedData), der_wrap(0xA0, signed_data)}));
  return out;
}

// Follows the same steps as build_cms_signature, with a signer made from the callback and no
// custom attributes.
Result<SignedCms> build_dc_cms(ByteView digest, std::vector<Bytes> chain, HashAlg hash, const TsaSettings* tsa,
                               SignCallback callback, void* user_data) {
  VPC_TRY(signer, make_dc_signer(std::move(chain), callback, user_data));
  VPC_TRY(attrs, build_signed_attributes(*signer, digest, hash, {}));
  VPC_TRY(signature, signer->sign(hash, attrs));
  return build_signed_data(*signer, std::move(attrs), std::move(signature), hash, tsa);
}

Bytes signature_timestamp_attributes(ByteView token) {
  Bytes attr = der_wrap(0x30, der_concat({der_oid_known(kOidSignatureTimeStampToken), der_wrap(0x31, token)}));
  // 0xA1 is the implicit [1] tag of the unsigned attributes, replacing the SET tag. The token goes
  // in byte for byte.
  return der_wrap(0xA1, attr);
}

namespace {

// The elements are views into the CMS buffer, which must stay alive while they are used.
struct SignerInfoLocation {
  std::vector<ber::Tlv> signed_data_parts;  // children of SignedData
  std::vector<ber::Tlv> signer_info_parts;  // children of the first SignerInfo
};

// Steps down from ContentInfo through its [0] content to SignedData and the first SignerInfo; a
// mismatch on the way gives none.
std::optional<SignerInfoLocation> locate_signer_info(ByteView cms) {
  if (!ber::check_nesting(cms)) return std::nullopt;
  auto ci = ber::read_tlv(cms, 0);
  if (!ci || ci->first != 0x30) return std::nullopt;
  auto ci_parts = ber::child_tlvs(*ci);
  if (!ci_parts || ci_parts->size() < 2 || (*ci_parts)[1].first != 0xA0) return std::nullopt;
  auto sd = ber::read_tlv((*ci_parts)[1].content, 0);
  if (!sd || sd->first != 0x30) return std::nullopt;
  SignerInfoLocation loc;
  auto sd_parts = ber::child_tlvs(*sd);
  // The signer infos are found as the last child because the certificates and CRLs before them are
  // optional, so their position from the front varies.
  if (!sd_parts || sd_parts->empty() || sd_parts->back().first != 0x31) return std::nullopt;
  loc.signed_data_parts = *sd_parts;
  auto infos = ber::child_tlvs(sd_parts->back());
  if (!infos || infos->empty()) return std::nullopt;
  auto si_parts = ber::child_tlvs((*infos)[0]);
  // Six is the count with signed attributes present; a SignerInfo without them has five fields
  // unless unsigned ones follow.
  if (!si_parts || si_parts->size() < 6) return std::nullopt;
  loc.signer_info_parts = *si_parts;
  return loc;
}

ByteView whole(const ber::Tlv& t) { return ber::element_bytes(t); }

}  // namespace

std::optional<Bytes> signature_value_of(ByteView cms_der) {
  auto loc = locate_signer_info(cms_der);
  if (!loc) return std::nullopt;
  // version, sid, digestAlgorithm, [0] signedAttrs, signatureAlgorithm, signature
  for (size_t i = 0; i < loc->signer_info_parts.size(); ++i) {
    const auto& t = loc->signer_info_parts[i];
    // With signed attributes the signature is at index 5. Starting at 4 skips the version, signer
    // identifier, digest algorithm and signed attributes.
    if (i >= 4 && t.tag_number() == 4 && t.universal()) return ber::octet_string_content(t);
  }
  return std::nullopt;
}

Result<Bytes> add_signature_timestamp(ByteView cms_der, ByteView token) {
  auto loc = locate_signer_info(cms_der);
  if (!loc) return LibraryError::cms("signature timestamp: the CMS has no readable SignerInfo");
  Bytes si_body;
  bool seen_signature = false;
  for (size_t i = 0; i < loc->signer_info_parts.size(); ++i) {
    const auto& t = loc->signer_info_parts[i];
    // Unsigned attributes already present are dropped, so the new timestamp replaces them all. The
    // signature doesn't cover them and stays valid.
    if (seen_signature && t.first == 0xA1) continue;
    ber::append(si_body, whole(t));
    if (i >= 4 && t.universal() && t.tag_number() == 4) seen_signature = true;
  }
  if (!seen_signature) return LibraryError::cms("signature timestamp: the SignerInfo has no signature value");
  ber::append(si_body, signature_timestamp_attributes(token));
  Bytes sd_body;
  // Copies every part but the last, which is the set of signer infos rebuilt below. The enclosing
  // elements are written anew because their lengths change with the token.
  for (size_t i = 0; i + 1 < loc->signed_data_parts.size(); ++i) ber::append(sd_body, whole(loc->signed_data_parts[i]));
  // Further SignerInfos, if any, stay as they were.
  auto infos = ber::child_tlvs(loc->signed_data_parts.back());
  Bytes set_body = der_wrap(0x30, si_body);
  for (size_t i = 1; infos && i < infos->size(); ++i) ber::append(set_body, whole((*infos)[i]));
  ber::append(sd_body, der_wrap(0x31, set_body));
  return der_wrap(0x30, der_concat({der_oid_known(kOidSignedData), der_wrap(0xA0, der_wrap(0x30, sd_body))}));
}

}  // namespace vpc::cms
