#pragma once
// The byte transport of one accepted connection, plain or TLS.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "host/platform/socket.h"

namespace tavora {

// Once a megabyte of a long read has arrived, room for all of it is
// reserved at once, in the storage of an earlier long message when one was
// handed back.
void reserveOnceUnderway(std::string& buffer, size_t total);

// Hands a long message's storage back for the next one: pages already
// touched cost a fraction of fresh ones, which the kernel must clear first.
// One is kept; small storage is simply freed.
void recycleLongMessage(std::string&& storage);

class IByteChannel {
 public:
  virtual ~IByteChannel() = default;
  // Bytes received (at most length); 0 or negative ends the connection.
  virtual int read(char* buffer, int length) = 0;
  virtual bool writeAll(const char* data, size_t length) = 0;
  // A second call does nothing.
  virtual void close() = 0;
  // A short write that never waits (the server's last word at stop): false
  // when the transport cannot take all of it at once, or cannot tell.
  virtual bool writeNow(const char*, size_t) { return false; }

  // Clears out, then appends exactly n bytes; false as soon as a read ends
  // the connection. Each piece goes to `arrived` (its bytes, length and
  // offset in out) as it lands. The storage grows in small steps until a
  // long message is underway, then in large ones, each zero-filled once and
  // read into in as few calls as the transport allows.
  using PieceFn = std::function<void(char* bytes, size_t length, size_t offset)>;
  bool readExact(size_t n, std::string& out, const PieceFn& arrived = {});

  // Until cleared, every receive fails once this moment has passed, however
  // the bytes trickle in: the TLS handshake and the request head share it.
  void setReceiveDeadline(std::chrono::steady_clock::time_point when);
  void clearReceiveDeadline();

  // Set before any other thread writes: from then on a write gives up once
  // the peer has taken no byte of it for this long on the host's steady
  // clock, and sendStalled() says so. Without it a write blocks under the
  // socket's own send time-out.
  void setSendStallLimit(std::chrono::milliseconds limit);
  bool sendStalled() const { return stalled_; }

 protected:
  // One receive from the socket under the deadline, when there is one.
  int receiveFrom(SOCKET s, char* buffer, int length);
  // Every byte to the socket, under the stall limit when there is one.
  bool sendTo(SOCKET s, const char* data, size_t length);

 private:
  bool hasDeadline_ = false;
  std::chrono::steady_clock::time_point deadline_{};
  bool hasStallLimit_ = false;
  std::chrono::milliseconds stallLimit_{0};
  std::atomic<bool> stalled_{false};
};

class PlainChannel : public IByteChannel {
 public:
  explicit PlainChannel(SOCKET s) : socket_(s) {}
  // The connection thread closes the channel; destruction does not.
  ~PlainChannel() override = default;
  int read(char* buffer, int length) override;
  bool writeAll(const char* data, size_t length) override;
  void close() override;
  bool writeNow(const char* data, size_t length) override;

 private:
  SOCKET socket_;
};

}  // namespace tavora
