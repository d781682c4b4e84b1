#include "host/server/connection_shares.h"

namespace tavora {

namespace {

// Evicted connections end at once, but their threads are still counted
// until then; this bounds how many can be on their way out.
constexpr size_t kMaxLeaving = ConnectionShares::kMaxLive;
constexpr auto kRefusalLogInterval = std::chrono::minutes(1);
constexpr size_t kMaxRefusalLogGroups = 256;

}  // namespace

int ConnectionShares::counted() const {
  int n = 0;
  for (const auto& [s, e] : live_) n += e.evicted ? 0 : 1;
  return n;
}

ConnectionShares::Admission ConnectionShares::admit(SOCKET s) {
  Admission a;
  if (live_.size() >= static_cast<size_t>(kMaxLive) + kMaxLeaving) return a;
  if (counted() >= kMaxLive) {
    Entry* oldest = nullptr;
    SOCKET victim = INVALID_SOCKET;
    for (auto& [sock, e] : live_) {
      if (e.placed || e.evicted) continue;
      if (!oldest || e.order < oldest->order) {
        oldest = &e;
        victim = sock;
      }
    }
    if (!oldest) return a;
    oldest->evicted = true;
    a.evicted = victim;
  }
  live_[s] = Entry{nextOrder_++, false, false, false, {}};
  a.admitted = true;
  return a;
}

bool ConnectionShares::place(SOCKET s, const std::string& group, bool local) {
  auto it = live_.find(s);
  if (it == live_.end() || it->second.evicted) return false;
  int inGroup = 0, outsideLocal = 0;
  for (const auto& [sock, e] : live_) {
    if (!e.placed || e.evicted) continue;
    if (!e.local) ++outsideLocal;
    if (e.local == local && (local || e.group == group)) ++inGroup;
  }
  if (inGroup >= kMaxPerGroup) return false;
  if (!local && outsideLocal >= kMaxLive - kLocalReserve) return false;
  it->second.placed = true;
  it->second.local = local;
  it->second.group = group;
  return true;
}

void ConnectionShares::release(SOCKET s) { live_.erase(s); }

std::vector<SOCKET> ConnectionShares::sockets() const {
  std::vector<SOCKET> out;
  out.reserve(live_.size());
  for (const auto& [s, e] : live_) out.push_back(s);
  return out;
}

bool ConnectionShares::shouldLogRefusal(const std::string& group, std::chrono::steady_clock::time_point now) {
  auto it = lastRefusalLog_.find(group);
  if (it != lastRefusalLog_.end() && now - it->second < kRefusalLogInterval) return false;
  // The keys come from pages: old ones go before the map can grow further.
  if (lastRefusalLog_.size() >= kMaxRefusalLogGroups) {
    for (auto i = lastRefusalLog_.begin(); i != lastRefusalLog_.end();)
      i = now - i->second >= kRefusalLogInterval ? lastRefusalLog_.erase(i) : std::next(i);
    if (lastRefusalLog_.size() >= kMaxRefusalLogGroups) return false;
  }
  lastRefusalLog_[group] = now;
  return true;
}

}  // namespace tavora
