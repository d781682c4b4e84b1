/*
 * Keeps the revocation material of one gathering in memory, so that signing again with the same
 * certificates needs no network while it is fresh. revocation_data_cached looks under the lock,
 * gathers without it on a miss, then takes it again to replace the single entry.
 */
#include "ltv/revocation_cache.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "ltv/revocation.h"

namespace vpc::ltv {
namespace {

struct Entry {
  DssMaterial material;
  Bytes key;
  int64_t expiry_ms = 0;
};

std::mutex g_lock;
std::optional<Entry> g_entry;

// SHA-256 over the signer's certificate, followed by the timestamp signer's
// when there is one: a different timestamp authority is a different entry.
Bytes cache_key(const SignatureChains& chains) {
  Bytes out(32);
  unsigned int n = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return {};
  const Bytes& signer = chains.signer.front();
  if (EVP_DigestUpdate(ctx.get(), signer.data(), signer.size()) != 1) return {};
  if (!chains.timestamp.empty()) {
    const Bytes& tsa = chains.timestamp.front();
    if (EVP_DigestUpdate(ctx.get(), tsa.data(), tsa.size()) != 1) return {};
  }
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &n) != 1) return {};
  return out;
}

}  // namespace

DssMaterial revocation_data_cached(const SignatureChains& chains, uint32_t timeout_secs) {
  if (chains.signer.empty()) return {};
  // Read before gathering, so the time spent fetching counts against the entry's lifetime.
  const int64_t now = unix_time_ms();
  const Bytes key = cache_key(chains);
  {
    // The lock is released before the network work. Two threads that miss together both gather,
    // and the later store wins.
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_entry && !key.empty() && g_entry->key == key && now < g_entry->expiry_ms) return g_entry->material;
  }

  DssMaterial material = gather_revocation_data(chains, timeout_secs);
  const auto expiry = earliest_expiry_ms(material);
  std::lock_guard<std::mutex> lock(g_lock);
  if (expiry && *expiry > now && !key.empty()) {
    // A nextUpdate three hours ahead ends the entry then; one a week ahead is cut to a day.
    g_entry = Entry{material, key, std::min(*expiry, now + kCacheLifetimeMs)};
  } else if (g_entry && g_entry->key != key) {
    // An entry with the same key stays; the expiry test on reading still applies to it.
    g_entry.reset();
  }
  return material;
}

namespace testing {
void clear_revocation_cache() {
  std::lock_guard<std::mutex> lock(g_lock);
  g_entry.reset();
}
}  // namespace testing

}  // namespace vpc::ltv
