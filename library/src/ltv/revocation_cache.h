#pragma once
// The process-wide revocation cache: one chain's material behind one lock,
// kept for at most a day and never past its earliest nextUpdate.

#include <cstdint>
#include <span>

#include "cms/ber.h"
#include "pdf/dss_material.h"

namespace vpc::ltv {

inline constexpr int64_t kCacheLifetimeMs = 86400LL * 1000;

DssMaterial revocation_data_cached(std::span<const Bytes> chain, uint32_t timeout_secs);

namespace testing {
// Empties the cache (tests start from a known state).
void clear_revocation_cache();
}  // namespace testing

}  // namespace vpc::ltv
