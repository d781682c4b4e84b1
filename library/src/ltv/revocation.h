#pragma once
// Gathers the OCSP responses and CRLs a validator needs for a signer's
// chain: OCSP from each certificate's Authority Information Access, CRLs
// from its CRL Distribution Points. Gathering never fails; what cannot be
// fetched, or is not what it claims to be, is left out.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "cms/ber.h"
#include "pdf/dss_material.h"

namespace vpc::ltv {

inline constexpr std::size_t kRevocationBodyLimit = 8388608;

DssMaterial gather_revocation_data(std::span<const Bytes> chain, uint32_t timeout_secs);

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
