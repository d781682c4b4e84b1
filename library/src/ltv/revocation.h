#pragma once
// Gathers the OCSP responses and CRLs a validator needs for a signature:
// for every certificate of the signer's chain and of its timestamp's chain
// but the self-issued anchors, OCSP from its Authority Information Access
// and CRLs from its CRL Distribution Points; then the same for delegated
// OCSP responders that do not carry id-pkix-ocsp-nocheck. Gathering never
// fails; what cannot be fetched, or is not what it claims to be, is left out.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cms/ber.h"
#include "pdf/dss_material.h"

namespace vpc::ltv {

inline constexpr std::size_t kRevocationBodyLimit = 8388608;

// The certificates a signature is validated with.
struct SignatureChains {
  std::vector<Bytes> signer;     // the signer's certificate first, each followed by its issuer
  std::vector<Bytes> timestamp;  // the signature timestamp's signer first, then its CAs; empty without one

  bool operator==(const SignatureChains&) const = default;
};

// `signer_chain` as given, and the chain of the timestamp token that the
// first signer of `signature_cms` carries: its signer certificate and the
// CAs found for it among the token's certificates and the signer's chain.
SignatureChains signature_chains(std::span<const Bytes> signer_chain, ByteView signature_cms);

// What the store's /Certs receives: the signer's chain, then the timestamp
// chain's certificates that are not already in it.
std::vector<Bytes> store_certificates(const SignatureChains& chains);

DssMaterial gather_revocation_data(const SignatureChains& chains, uint32_t timeout_secs);
inline DssMaterial gather_revocation_data(std::span<const Bytes> signer_chain, uint32_t timeout_secs) {
  return gather_revocation_data(SignatureChains{{signer_chain.begin(), signer_chain.end()}, {}}, timeout_secs);
}

// Whether `material` lets a validator check the signer's certificate: an
// OCSP response answers for it or a CRL of its issuer is there, whichever
// certificate named it; a self-issued signer needs neither.
bool covers_signer(const SignatureChains& chains, const DssMaterial& material);

// A certificate's subject on one line (RFC 2253), for diagnostics.
std::string subject_line(ByteView cert);

// The OCSP request for `cert` issued by `issuer` (SHA-1 CertID, nothing
// else), or none when either does not parse.
std::optional<Bytes> build_ocsp_request(ByteView cert, ByteView issuer);

// Whether the bytes are an OCSPResponse with status successful and a basic
// response / a complete DER CRL.
bool usable_ocsp_response(ByteView der);
bool usable_crl(ByteView der);

// The earliest nextUpdate of the material in milliseconds since 1970, or
// none when a CRL or response gives none (or there is no material).
std::optional<int64_t> earliest_expiry_ms(const DssMaterial& material);

}  // namespace vpc::ltv
