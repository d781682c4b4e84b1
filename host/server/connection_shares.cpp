/*
 * Keeps one entry per live socket and picks who must go when a pool is full. A socket enters
 * through admit as an unfinished head, progressed refreshes it, place moves it to the served pool,
 * active tracks its commands and release removes it. Eviction only marks the entry and names the
 * socket: the caller does the closing, and the entry stays until release.
 */
#include "host/server/connection_shares.h"

namespace tavora {

namespace {

// Evicted connections end soon, but their threads are still counted until
// then; this bounds how many can be on their way out.
constexpr int kMaxLeaving = ConnectionShares::kMaxLive;
constexpr auto kRefusalLogInterval = std::chrono::minutes(1);
constexpr size_t kMaxRefusalLogGroups = 256;

}  // namespace

bool ConnectionShares::idler(const Entry& a, const Entry& b) {
  if (a.busy != b.busy) return !a.busy;
  if (a.lastSeen != b.lastSeen) return a.lastSeen < b.lastSeen;
  // Order numbers are unique, so two entries never tie and the choice does not depend on socket
  // numbers.
  return a.order < b.order;
}

ConnectionShares::Admission ConnectionShares::admit(SOCKET s, Clock::time_point now) {
  Admission a;
  int heads = 0, leaving = 0;
  SOCKET victim = INVALID_SOCKET;
  Clock::time_point firstGraceEnd = Clock::time_point::max();
  for (const auto& [sock, e] : live_) {
    if (e.evicted) {
      ++leaving;
      continue;
    }
    if (e.placed) continue;
    ++heads;
    if (now - e.accepted < kHeadGrace) {
      firstGraceEnd = std::min(firstGraceEnd, e.accepted + kHeadGrace);
    } else if (victim == INVALID_SOCKET || idler(e, live_.at(victim))) {
      victim = sock;
    }
  }
  if (leaving >= kMaxLeaving) {
    a.retryAt = now + kHeadGrace;  // or sooner, when one of them ends
    return a;
  }
  if (heads >= kMaxHeads) {
    if (victim == INVALID_SOCKET) {
      // No victim means each of the heads is within its grace, so firstGraceEnd holds a real time
      // here, not max().
      a.retryAt = firstGraceEnd;
      return a;
    }
    live_[victim].evicted = true;
    a.evicted = victim;
  }
  Entry e;
  e.order = nextOrder_++;
  e.accepted = e.lastSeen = now;
  live_[s] = e;
  a.admitted = true;
  return a;
}

void ConnectionShares::progressed(SOCKET s, Clock::time_point now) {
  auto it = live_.find(s);
  // Served connections are left out: their idleness is measured by messages and commands, through
  // active.
  if (it != live_.end() && !it->second.placed) it->second.lastSeen = now;
}

ConnectionShares::Placement ConnectionShares::place(SOCKET s, const std::string& group, bool local,
                                                    Clock::time_point now) {
  Placement p;
  auto it = live_.find(s);
  if (it == live_.end() || it->second.evicted) {
    p.wasEvicted = true;
    return p;
  }
  Entry& mine = it->second;
  mine.local = local;
  mine.group = group;
  // This connection is not placed yet, so the count below leaves it out.
  const GroupKey myKey = keyOf(mine);
  std::map<GroupKey, int> counts;
  int served = 0, outside = 0;
  for (const auto& [sock, e] : live_) {
    if (!e.placed || e.evicted) continue;
    ++counts[keyOf(e)];
    ++served;
    if (!e.local) ++outside;
  }
  // An outside newcomer against a full outside share can only take an
  // outside connection's place; otherwise any group may give room.
  const bool outsideFull = !local && outside >= kMaxLive - kLocalReserve;
  if (served < kMaxLive && !outsideFull) {
    mine.placed = true;
    mine.lastSeen = now;
    p.placed = true;
    return p;
  }
  const auto gives = [&](const GroupKey& k) { return !outsideFull || !k.first; };
  int largest = 0;
  for (const auto& [k, n] : counts) {
    if (gives(k)) largest = std::max(largest, n);
  }
  const auto own = counts.find(myKey);
  const int ownCount = own == counts.end() ? 0 : own->second;
  // At equal counts a swap would only move the shortage around. With 8 against 10 the newcomer
  // gets in, leaving 9 and 9.
  if (ownCount >= largest) {
    // Another group as large as this one is named before this one itself.
    p.largestCount = largest;
    p.largestGroup = group;
    p.largestLocal = local;
    for (const auto& [k, n] : counts) {
      if (gives(k) && n == largest && k != myKey) {
        p.largestLocal = k.first;
        p.largestGroup = k.second;
        break;
      }
    }
    return p;
  }
  // A victim exists here: largest exceeds ownCount, so it is at least 1 and some served entry
  // belongs to such a group.
  SOCKET victim = INVALID_SOCKET;
  for (const auto& [sock, e] : live_) {
    if (!e.placed || e.evicted || !gives(keyOf(e)) || counts[keyOf(e)] != largest) continue;
    if (victim == INVALID_SOCKET || idler(e, live_.at(victim))) victim = sock;
  }
  live_[victim].evicted = true;
  p.evicted = victim;
  mine.placed = true;
  mine.lastSeen = now;
  p.placed = true;
  return p;
}

void ConnectionShares::active(SOCKET s, bool busy, Clock::time_point now) {
  auto it = live_.find(s);
  if (it == live_.end()) return;
  it->second.busy = busy;
  it->second.lastSeen = now;
}

bool ConnectionShares::evicted(SOCKET s) const {
  auto it = live_.find(s);
  return it != live_.end() && it->second.evicted;
}

// Must come before the socket's number can be reused, or it would erase the new connection's
// entry.
void ConnectionShares::release(SOCKET s) { live_.erase(s); }

std::vector<SOCKET> ConnectionShares::sockets() const {
  std::vector<SOCKET> out;
  out.reserve(live_.size());
  for (const auto& [s, e] : live_) out.push_back(s);
  return out;
}

bool ConnectionShares::shouldLogRefusal(const std::string& group, Clock::time_point now) {
  auto it = lastRefusalLog_.find(group);
  // A suppressed refusal does not move the stored time, so a steady stream still logs once per
  // interval.
  if (it != lastRefusalLog_.end() && now - it->second < kRefusalLogInterval) return false;
  // The keys come from pages: old ones go before the map can grow further.
  if (lastRefusalLog_.size() >= kMaxRefusalLogGroups) {
    for (auto i = lastRefusalLog_.begin(); i != lastRefusalLog_.end();)
      i = now - i->second >= kRefusalLogInterval ? lastRefusalLog_.erase(i) : std::next(i);
    // With 256 groups all logged within the last minute, a new group's refusal goes unlogged.
    if (lastRefusalLog_.size() >= kMaxRefusalLogGroups) return false;
  }
  lastRefusalLog_[group] = now;
  return true;
}

}  // namespace tavora
