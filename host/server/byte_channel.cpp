#include "host/server/byte_channel.h"

#include <algorithm>
#include <climits>

#include "host/platform/memory.h"

namespace tavora {

void reserveOnceUnderway(std::string& buffer, size_t total) {
  constexpr size_t kUnderway = 1u << 20;
  // Address space only: pages are touched as bytes land. Growing by doubling
  // instead copies a 140 MB message twice over, on fresh pages each time.
  // The spare sixteenth lets a signed document, a little larger than the
  // one sent, come back as base64 in the same storage.
  if (buffer.size() >= kUnderway && buffer.capacity() < total) {
    buffer.reserve(total + total / 16);
    platform::adviseLargeBlock(buffer.data(), buffer.capacity());
  }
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

int PlainChannel::read(char* buffer, int length) { return receiveFrom(socket_, buffer, length); }

bool PlainChannel::writeAll(const char* data, size_t length) { return net::sendAll(socket_, data, length); }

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
