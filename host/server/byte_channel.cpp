#include "host/server/byte_channel.h"

#include <algorithm>
#include <climits>
#include <mutex>

#include "host/platform/clock.h"
#include "host/platform/memory.h"

namespace tavora {

namespace {

constexpr size_t kUnderway = 1u << 20;
// Below this a message's storage is cheap to get afresh.
constexpr size_t kKeptMin = 8u << 20;

std::mutex g_keptMutex;
std::string g_kept;  // a long message's storage, held by nobody

}  // namespace

void reserveOnceUnderway(std::string& buffer, size_t total) {
  if (buffer.size() < kUnderway || buffer.capacity() >= total) return;
  const size_t room = total;
  std::string kept;
  {
    std::lock_guard<std::mutex> hold(g_keptMutex);
    if (g_kept.capacity() >= room) kept.swap(g_kept);
  }
  if (kept.capacity() >= room) {
    kept.assign(buffer);
    buffer.swap(kept);
    return;
  }
  // Address space only: pages are touched as bytes land. Growing by doubling
  // instead copies a 140 MB message twice over, on fresh pages each time.
  buffer.reserve(room);
  platform::adviseLargeBlock(buffer.data(), buffer.capacity());
}

void recycleLongMessage(std::string&& storage) {
  std::string drop;
  if (storage.capacity() < kKeptMin) {
    drop.swap(storage);
    return;
  }
  storage.clear();
  std::lock_guard<std::mutex> hold(g_keptMutex);
  // The larger of the two stays; the other is freed outside the lock.
  if (storage.capacity() > g_kept.capacity()) g_kept.swap(storage);
  drop.swap(storage);
}

bool IByteChannel::readExact(size_t n, std::string& out, const PieceFn& arrived) {
  constexpr size_t kPiece = 16384;
  constexpr size_t kStep = 1u << 20;
  out.clear();
  while (out.size() < n) {
    const size_t have = out.size();
    // The string grows only as bytes actually arrive, so a declared length
    // alone reserves nothing.
    reserveOnceUnderway(out, n);
    const size_t step = std::min(out.capacity() >= n ? kStep : kPiece, n - have);
    out.resize(have + step);
    for (size_t filled = 0; filled < step;) {
      const size_t want = std::min<size_t>(step - filled, INT_MAX);
      const int got = read(out.data() + have + filled, static_cast<int>(want));
      if (got <= 0) {
        out.resize(have + filled);
        return false;
      }
      if (arrived) arrived(out.data() + have + filled, static_cast<size_t>(got), have + filled);
      filled += static_cast<size_t>(got);
    }
  }
  return true;
}

void IByteChannel::setReceiveDeadline(std::chrono::steady_clock::time_point when) {
  deadline_ = when;
  hasDeadline_ = true;
}

void IByteChannel::clearReceiveDeadline() { hasDeadline_ = false; }

int IByteChannel::receiveFrom(SOCKET s, char* buffer, int length) {
  if (hasDeadline_) {
    using namespace std::chrono;
    const auto left = duration_cast<milliseconds>(deadline_ - steady_clock::now()).count();
    if (left <= 0) return -1;
    // Owners set deadlines inside their per-read limit, which this replaces.
    net::setReceiveTimeoutMs(s, static_cast<int>(left));
  }
  return net::receiveSome(s, buffer, length);
}

void IByteChannel::setSendStallLimit(std::chrono::milliseconds limit) {
  stallLimit_ = limit;
  hasStallLimit_ = true;
}

bool IByteChannel::sendTo(SOCKET s, const char* data, size_t length) {
  if (!hasStallLimit_) return net::sendAll(s, data, length);
  using namespace std::chrono;
  // A fake steady clock does not move in real time: it is looked at often.
  const bool fakeClock = platform::steadyClockReplaced();
  auto lastTaken = platform::steadyNow();
  while (length > 0) {
    const long n = net::sendAvailable(s, data, length);
    if (n < 0) return false;
    if (n > 0) {
      data += n;
      length -= static_cast<size_t>(n);
      lastTaken = platform::steadyNow();
      continue;
    }
    const auto left = stallLimit_ - duration_cast<milliseconds>(platform::steadyNow() - lastTaken);
    if (left <= milliseconds(0)) {
      stalled_ = true;
      return false;
    }
    net::waitWritable(s, fakeClock ? 10 : static_cast<int>(std::min<long long>(left.count(), 1000)));
  }
  return true;
}

int PlainChannel::read(char* buffer, int length) { return receiveFrom(socket_, buffer, length); }

bool PlainChannel::writeAll(const char* data, size_t length) { return sendTo(socket_, data, length); }

bool PlainChannel::writeNow(const char* data, size_t length) {
  return net::sendWithoutWaiting(socket_, data, length);
}

void PlainChannel::close() {
  if (socket_ != INVALID_SOCKET) {
    closesocket(socket_);
    socket_ = INVALID_SOCKET;
  }
}

}  // namespace tavora
