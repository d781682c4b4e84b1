/*
 * Opens loopback sockets for tests and speaks just enough HTTP and WebSocket to drive a server
 * byte by byte. Incoming data passes through readSome into buf_, and readFrame and wsHandshake cut
 * what they have used off its front, so bytes that arrive early wait for the next call. The
 * reading calls turn their timeout into one deadline at the start, so many small reads cannot
 * stretch it. A connection has to be made before anything is sent or read, and the handshake has
 * to come before frames.
 */
#include "net_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "support/free_port.h"

namespace servertest {

using Clock = std::chrono::steady_clock;

int freePort() { return testsupport::freeLoopbackPort(); }

// The address is zeroed, so the bind asks for port 0 and the kernel picks a free one, which
// getsockname then reads back. The caller owns the descriptor and has to close it.
int listenOnLoopback(int backlog, int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  ::listen(fd, backlog);
  return fd;
}

// Each port is released before the next is asked for, so both calls may return the same one; such
// a pair is tried again. After 20 failed tries the result is {0, 0}.
std::pair<int, int> freePortPair() {
  for (int i = 0; i < 20; ++i) {
    int a = freePort(), b = freePort();
    if (a && b && a != b) return {a, b};
  }
  return {0, 0};
}

RawClient::~RawClient() { close(); }

// Clearing the buffer keeps bytes of an old connection out of the next one. A second call does
// nothing, because fd_ is already -1.
void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buf_.clear();
}

bool RawClient::connect(int port, std::chrono::milliseconds timeout) {
  close();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  // Whole seconds and the rest are split: 1500 ms becomes 1 s and 500000 µs. On Linux the send
  // timeout also bounds the connect below, and it stays in force for later sends.
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // This has to come before connecting, because the TCP window scale is settled during the
  // handshake.
  if (receiveBuffer_ > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer_, sizeof receiveBuffer_);
  return ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

bool RawClient::send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // The kernel may take only part of the bytes, hence the loop. Without MSG_NOSIGNAL, writing to
    // a closed peer would raise SIGPIPE and end the test process.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void RawClient::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

// Reads what is available, waiting until the deadline; false at close/time-out.
static int readSome(int fd, std::string& buf, Clock::time_point deadline) {
  // The result is 1 to carry on, 0 when the peer closed, -1 on an error and -2 when time is up. A
  // 1 may come without new bytes after an interrupted poll, so callers test their own condition
  // again.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return -2;
  pollfd p{fd, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(left));
  if (r == 0) return -2;
  if (r < 0) return errno == EINTR ? 1 : -1;
  char tmp[65536];
  ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
  if (n > 0) {
    buf.append(tmp, static_cast<size_t>(n));
    return 1;
  }
  return n == 0 ? 0 : -1;
}

// The result starts with whatever earlier calls left in the buffer, and the swap leaves the buffer
// empty.
std::string RawClient::readAll(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (readSome(fd_, buf_, deadline) == 1) {
  }
  std::string out;
  out.swap(buf_);
  return out;
}

bool RawClient::readUntil(const std::string& marker, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (buf_.find(marker) == std::string::npos) {
    if (readSome(fd_, buf_, deadline) != 1) return false;
  }
  return true;
}

// Data arriving meanwhile is kept in buf_ and does not count as a sign of closing.
bool RawClient::waitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int r = readSome(fd_, buf_, deadline);
    if (r == 0 || r == -1) return true;
    if (r == -2) return false;
  }
}

bool RawClient::fill(size_t n, Clock::time_point deadline) {
  while (buf_.size() < n) {
    if (readSome(fd_, buf_, deadline) != 1) return false;
  }
  return true;
}

bool RawClient::wsHandshake(int port, const std::string& path, const std::string& extraHeaders,
                            std::chrono::milliseconds timeout) {
  // `timeout` covers only the wait for the response head; connecting uses its own default.
  if (!connect(port)) return false;
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                          extraHeaders + "\r\n";
  if (!send(req) || !readUntil("\r\n\r\n", timeout)) return false;
  const size_t end = buf_.find("\r\n\r\n");
  const std::string head = buf_.substr(0, end);
  // Only the head and its blank line go; frames the server sent right behind them stay for
  // readFrame.
  buf_.erase(0, end + 4);
  return head.rfind("HTTP/1.1 101", 0) == 0;
}

// Lengths up to 125 fit in the second byte, 126 announces two length bytes and 127 eight, high
// byte first. A final masked text frame of 300 bytes starts 81 FE 01 2C in hex.
static std::string frameHead(uint8_t opcode, uint64_t len, bool fin, bool masked) {
  std::string f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  const uint8_t m = masked ? 0x80 : 0;
  if (len <= 125) {
    f.push_back(static_cast<char>(m | len));
  } else if (len <= 65535) {
    f.push_back(static_cast<char>(m | 126));
    f.push_back(static_cast<char>(len >> 8));
    f.push_back(static_cast<char>(len & 0xFF));
  } else {
    f.push_back(static_cast<char>(m | 127));
    for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>((len >> s) & 0xFF));
  }
  return f;
}

bool RawClient::sendFrame(uint8_t opcode, const std::string& payload, bool fin, bool masked) {
  std::string f = frameHead(opcode, payload.size(), fin, masked);
  if (masked) {
    const char key[4] = {0x11, 0x22, 0x33, 0x44};
    f.append(key, 4);
    const size_t base = f.size();
    f += payload;
    // The four key bytes repeat over the payload: a first byte 0x61 is sent as 0x61 ^ 0x11 = 0x70,
    // and the fifth byte uses 0x11 again.
    for (size_t i = 0; i < payload.size(); ++i) f[base + i] = static_cast<char>(f[base + i] ^ key[i % 4]);
  } else {
    f += payload;
  }
  return send(f);
}

bool RawClient::sendFrameHeadOnly(uint8_t opcode, uint64_t length) { return send(frameHead(opcode, length, true, true)); }

// Bytes leave the buffer only once the whole frame is there, so after a time-out in mid-frame the
// next call starts at the same head. The payload is returned as received, without unmasking.
RawClient::Frame RawClient::readFrame(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  Frame f;
  if (!fill(2, deadline)) return f;
  const uint8_t b0 = static_cast<uint8_t>(buf_[0]), b1 = static_cast<uint8_t>(buf_[1]);
  size_t headLen = 2;
  uint64_t len = b1 & 0x7F;
  if (len == 126) {
    headLen = 4;
    if (!fill(4, deadline)) return f;
    // The casts to unsigned matter: where char is signed, a length byte of 0x80 or more would
    // otherwise widen to a negative number.
    len = (uint64_t(uint8_t(buf_[2])) << 8) | uint8_t(buf_[3]);
  } else if (len == 127) {
    headLen = 10;
    if (!fill(10, deadline)) return f;
    len = 0;
    for (int i = 2; i < 10; ++i) len = (len << 8) | uint8_t(buf_[i]);
  }
  if (!fill(headLen + len, deadline)) return f;
  f.ok = true;
  f.opcode = b0 & 0x0F;
  f.payload = buf_.substr(headLen, len);
  buf_.erase(0, headLen + len);
  return f;
}

// A frame with another opcode is consumed and gives "" too, as does an empty text frame; use
// readFrame where the difference matters.
std::string RawClient::readText(std::chrono::milliseconds timeout) {
  Frame f = readFrame(timeout);
  return f.ok && f.opcode == 1 ? f.payload : std::string();
}

std::string pythonPath() { return "/usr/bin/python3"; }

}  // namespace servertest
