#pragma once
// Who may hold the server's live connections. Two pools across both
// listeners: connections still in their TLS handshake or request head, and
// served ones, whose head has named their Origin (requests without one,
// local programs, are one more group; the host's own pages are one group
// with a reserve no other group can take).
//
// The served pool is shared fairly rather than first come: when it is full,
// a newcomer from a group that holds fewer connections than the largest
// group takes the place of that group's idlest connection; a newcomer from
// a largest group is refused. So however many origins one page controls,
// none of them can hold a newcomer out.
//
// In the pool of unfinished heads every connection first gets a grace to
// finish; after it, the one that has gone longest without sending anything
// makes room for a newcomer. While every head is still within its grace, a
// newcomer waits (and those behind it stay in the listen queue, in order),
// so a flood of new sockets cannot push out a handshake under way.
//
// Not locked itself: the server calls it under its socket lock.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host/platform/socket.h"

namespace tavora {

class ConnectionShares {
 public:
  using Clock = std::chrono::steady_clock;

  // Served connections at once.
  static constexpr int kMaxLive = 64;
  // Slots the local origins keep whatever the other groups hold.
  static constexpr int kLocalReserve = 16;
  // TLS handshakes and request heads under way at once.
  static constexpr int kMaxHeads = 64;
  // Time a head has before a newcomer may take its place.
  static constexpr Clock::duration kHeadGrace = std::chrono::seconds(1);

  struct Admission {
    bool admitted = false;
    // An unfinished head, to be shut down for the newcomer.
    SOCKET evicted = INVALID_SOCKET;
    // Not admitted: when to ask again (a release may make room sooner).
    Clock::time_point retryAt{};
  };
  Admission admit(SOCKET s, Clock::time_point now);

  // Bytes of the connection's TLS handshake or head have arrived.
  void progressed(SOCKET s, Clock::time_point now);

  struct Placement {
    bool placed = false;
    // A served connection that makes room: to be closed with 1013.
    SOCKET evicted = INVALID_SOCKET;
    // Refused: the group holding the most (count, its name, local or not).
    // When it is not another group it is the refused one itself.
    int largestCount = 0;
    std::string largestGroup;
    bool largestLocal = false;
    // The connection had been let go before its head was done.
    bool wasEvicted = false;
  };
  // Once the head is read. group is the canonical origin, "" for none;
  // every local origin is one group.
  Placement place(SOCKET s, const std::string& group, bool local, Clock::time_point now);

  // A message arrived (busy: its command runs) or its command ended.
  void active(SOCKET s, bool busy, Clock::time_point now);

  // Let go to make room, still on its way out.
  bool evicted(SOCKET s) const;

  // The connection's thread has ended.
  void release(SOCKET s);

  bool contains(SOCKET s) const { return live_.count(s) != 0; }
  int liveCount() const { return static_cast<int>(live_.size()); }
  std::vector<SOCKET> sockets() const;

  // True at most once a minute per group, for the refusal's log line.
  bool shouldLogRefusal(const std::string& group, Clock::time_point now);

 private:
  struct Entry {
    uint64_t order = 0;
    Clock::time_point accepted{};
    // Heads: their last bytes; served: their last message or command end.
    Clock::time_point lastSeen{};
    bool placed = false;
    bool evicted = false;
    bool local = false;
    bool busy = false;
    std::string group;
  };
  using GroupKey = std::pair<bool, std::string>;  // local pages: (true, "")
  static GroupKey keyOf(const Entry& e) { return {e.local, e.local ? std::string() : e.group}; }
  // Who goes first when room is made: the idle before the busy, then the one
  // longest unseen, then the oldest.
  static bool idler(const Entry& a, const Entry& b);

  std::map<SOCKET, Entry> live_;
  uint64_t nextOrder_ = 0;
  std::map<std::string, Clock::time_point> lastRefusalLog_;
};

}  // namespace tavora
