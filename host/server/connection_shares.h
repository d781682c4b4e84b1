#pragma once
// Who may hold the server's live connections. One cap across both
// listeners; once a connection's head names its Origin, a share of that cap
// per origin value (requests without one, local programs, are one more
// group), and a reserve for the host's own pages that no other group can
// take. When the cap is full, the connection that has waited longest
// without finishing its head makes room for the newcomer.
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
  static constexpr int kMaxLive = 64;
  static constexpr int kMaxPerGroup = 16;
  // Slots the local origins keep whatever the other groups hold.
  static constexpr int kLocalReserve = 16;

  struct Admission {
    bool admitted = false;
    // A connection still in its head, to be shut down for the newcomer.
    SOCKET evicted = INVALID_SOCKET;
  };
  Admission admit(SOCKET s);

  // Once the head is read: false when the group's share is taken (the
  // connection is then refused as a full cap refuses). group is the
  // canonical origin, "" for none.
  bool place(SOCKET s, const std::string& group, bool local);

  // The connection's thread has ended.
  void release(SOCKET s);

  bool contains(SOCKET s) const { return live_.count(s) != 0; }
  int liveCount() const { return static_cast<int>(live_.size()); }
  std::vector<SOCKET> sockets() const;

  // True at most once a minute per group, for the refusal's log line.
  bool shouldLogRefusal(const std::string& group, std::chrono::steady_clock::time_point now);

 private:
  struct Entry {
    uint64_t order = 0;
    bool placed = false;
    bool evicted = false;
    bool local = false;
    std::string group;
  };
  int counted() const;

  std::map<SOCKET, Entry> live_;
  uint64_t nextOrder_ = 0;
  std::map<std::string, std::chrono::steady_clock::time_point> lastRefusalLog_;
};

}  // namespace tavora
