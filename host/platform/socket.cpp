/*
 * Thin wrappers over the IPv4 TCP calls that turn errno results into plain return values. The send
 * and receive calls here repeat when a signal interrupts them, so callers do not see EINTR. Sends
 * pass MSG_NOSIGNAL, so a vanished peer shows up as a failed call. There is one family that may
 * block, built on sendSome, and one that never does, which pairs with waitWritable.
 */
#include "host/platform/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

namespace tavora {

int closesocket(SOCKET s) {
  if (s == INVALID_SOCKET) return -1;
  return ::close(s);
}

namespace net {
namespace {

sockaddr_in addressFor(const std::string& text, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, text.c_str(), &sa.sin_addr) != 1) {
    // Names are not resolved: "localhost" and an empty text both end up here. A mistyped address
    // thus stays on this machine instead of opening other interfaces.
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  return sa;
}

bool setTimeout(SOCKET s, int option, int milliseconds) {
  if (s == INVALID_SOCKET) return false;
  // Negative becomes 0, which the kernel takes as no time-out. Otherwise 1500 ms splits into 1 s
  // and 500000 us.
  if (milliseconds < 0) milliseconds = 0;
  timeval tv{};
  tv.tv_sec = milliseconds / 1000;
  tv.tv_usec = (milliseconds % 1000) * 1000;
  return ::setsockopt(s, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

}  // namespace

void ignoreBrokenPipe() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

SOCKET openTcpSocket() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  return s < 0 ? INVALID_SOCKET : s;
}

bool setReuseAddress(SOCKET s) {
  int one = 1;
  // Only has an effect on a bind made after it.
  return ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0;
}

bool bindIPv4(SOCKET s, const std::string& address, int port) {
  // Port 0 is allowed and lets the kernel choose a free one. The check must come before
  // addressFor, whose 16-bit cast would turn 65536 into 0.
  if (port < 0 || port > 65535) return false;
  sockaddr_in sa = addressFor(address, port);
  return ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

bool listenBacklog(SOCKET s) { return ::listen(s, SOMAXCONN) == 0; }

SOCKET acceptConnection(SOCKET listener) {
  for (;;) {
    // An accepted socket does not inherit close-on-exec from the listener, so it is asked for
    // again.
    int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) return c;
    if (errno != EINTR) return INVALID_SOCKET;
  }
}

bool connectIPv4(SOCKET s, const std::string& address, int port) {
  if (port < 1 || port > 65535) return false;
  sockaddr_in sa = addressFor(address, port);
  for (;;) {
    if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return true;
    if (errno != EINTR) return false;
  }
}

int receiveSome(SOCKET s, char* buffer, int length) {
  // A zero length is refused because recv would return 0, which callers read as end of stream.
  if (s == INVALID_SOCKET || length <= 0) return -1;
  for (;;) {
    ssize_t n = ::recv(s, buffer, static_cast<size_t>(length), 0);
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) return -1;
  }
}

long sendSome(SOCKET s, const char* data, size_t length) {
  if (s == INVALID_SOCKET) return -1;
  for (;;) {
    ssize_t n = ::send(s, data, length, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return -1;
  }
}

bool sendAll(SOCKET s, const char* data, size_t length) {
  while (length > 0) {
    long n = sendSome(s, data, length);
    // Zero is treated as failure, or the loop could spin forever. By then part of the data may
    // already be on its way, so the stream cannot be resumed from the start.
    if (n < 1) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

void shutdownBoth(SOCKET s) {
  // The descriptor stays open: threads blocked on it wake up, and closesocket is still needed.
  if (s != INVALID_SOCKET) ::shutdown(s, SHUT_RDWR);
}

void shutdownSend(SOCKET s) {
  if (s != INVALID_SOCKET) ::shutdown(s, SHUT_WR);
}

void shutdownReceive(SOCKET s) {
  if (s != INVALID_SOCKET) ::shutdown(s, SHUT_RD);
}

bool sendWithoutWaiting(SOCKET s, const char* data, size_t length) {
  if (s == INVALID_SOCKET) return false;
  for (;;) {
    const ssize_t n = ::send(s, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    // False can also mean that a part was taken, and the count is lost; sendAvailable reports it.
    if (n >= 0) return static_cast<size_t>(n) == length;
    if (errno != EINTR) return false;
  }
}

long sendAvailable(SOCKET s, const char* data, size_t length) {
  if (s == INVALID_SOCKET) return -1;
  for (;;) {
    const ssize_t n = ::send(s, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<long>(n);
    // A full send buffer is no error: the caller can use waitWritable and try again.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    if (errno != EINTR) return -1;
  }
}

int waitWritable(SOCKET s, int milliseconds) {
  if (s == INVALID_SOCKET) return 1;
  pollfd p{s, POLLOUT, 0};
  for (;;) {
    const int n = ::poll(&p, 1, milliseconds < 0 ? 0 : milliseconds);
    // poll also reports errors and hang-ups as ready, so a failed socket gives 1.
    if (n >= 0) return n > 0 ? 1 : 0;
    if (errno != EINTR) return 1;
  }
}

bool setReceiveTimeoutMs(SOCKET s, int milliseconds) { return setTimeout(s, SO_RCVTIMEO, milliseconds); }
bool setSendTimeoutMs(SOCKET s, int milliseconds) { return setTimeout(s, SO_SNDTIMEO, milliseconds); }

bool setNoDelay(SOCKET s) {
  if (s == INVALID_SOCKET) return false;
  const int on = 1;
  return ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

}  // namespace net
}  // namespace tavora
