#include "ltv/revocation_cache.h"

#include <openssl/evp.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "clock.h"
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

Bytes sha256(ByteView data) {
  Bytes out(32);
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr) != 1) return {};
  return out;
}

}  // namespace

DssMaterial revocation_data_cached(std::span<const Bytes> chain, uint32_t timeout_secs) {
  if (chain.empty()) return {};
  const int64_t now = unix_time_ms();
  const Bytes key = sha256(chain.front());
  {
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_entry && !key.empty() && g_entry->key == key && now < g_entry->expiry_ms) return g_entry->material;
  }

  DssMaterial material = gather_revocation_data(chain, timeout_secs);
  const auto expiry = earliest_expiry_ms(material);
  std::lock_guard<std::mutex> lock(g_lock);
  if (expiry && *expiry > now && !key.empty()) {
    g_entry = Entry{material, key, std::min(*expiry, now + kCacheLifetimeMs)};
  } else if (g_entry && g_entry->key != key) {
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
