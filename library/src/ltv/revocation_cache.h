#pragma once
// The process-wide revocation cache: one chain's material behind one lock,
// kept for at most a day and never past its earliest nextUpdate. An entry
// belongs to the signer's certificate and the timestamp's signer certificate
// together, since the material holds both chains' data.

#include <cstdint>
#include <span>

#include "cms/ber.h"
#include "ltv/revocation.h"
#include "pdf/dss_material.h"

namespace vpc::ltv {

inline constexpr int64_t kCacheLifetimeMs = 86400LL * 1000;

DssMaterial revocation_data_cached(const SignatureChains& chains, uint32_t timeout_secs);
inline DssMaterial revocation_data_cached(std::span<const Bytes> signer_chain, uint32_t timeout_secs) {
  return revocation_data_cached(SignatureChains{{signer_chain.begin(), signer_chain.end()}, {}}, timeout_secs);
}

namespace testing {
// Empties the cache (tests start from a known state).
void clear_revocation_cache();
}  // namespace testing

}  // namespace vpc::ltv
