#pragma once
// A small raw TCP / WebSocket client for server tests, so a test can send
// exactly the bytes a case needs (split heads, unmasked or oversized frames).

#include <chrono>
#include <cstdint>
#include <string>

namespace servertest {

// A port nothing listens on right now (bound to 0 and released).
int freePort();
// Two distinct free ports.
std::pair<int, int> freePortPair();
// A listening socket on a free loopback port (close-on-exec); its port goes
// to `port`.
int listenOnLoopback(int backlog, int& port);

class RawClient {
 public:
  RawClient() = default;
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Taken at the next connect: a small receive buffer makes the server's
  // writes stall as soon as this client stops reading.
  void setReceiveBuffer(int bytes) { receiveBuffer_ = bytes; }
  bool connect(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool send(const std::string& bytes);
  // Reads until the peer closes or the time runs out.
  std::string readAll(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads until `marker` has arrived (kept in the buffer); false on time-out or close.
  bool readUntil(const std::string& marker, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the peer closed (read gives 0 or reset) within the time.
  bool waitClosed(std::chrono::milliseconds timeout);
  void shutdownWrite();
  void close();
  int fd() const { return fd_; }
  std::string& buffer() { return buf_; }

  // WebSocket: the upgrade with `path`, then the 101 head is consumed.
  bool wsHandshake(int port, const std::string& path, const std::string& extraHeaders = "",
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // One frame from the client, masked unless told otherwise.
  bool sendFrame(uint8_t opcode, const std::string& payload, bool fin = true, bool masked = true);
  // Declares a length and sends nothing more.
  bool sendFrameHeadOnly(uint8_t opcode, uint64_t length);
  struct Frame {
    bool ok = false;
    uint8_t opcode = 0;
    std::string payload;
  };
  Frame readFrame(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Next text frame's payload ("" on failure).
  std::string readText(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  bool fill(size_t n, std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  int receiveBuffer_ = 0;
  std::string buf_;
};

// argv run through the shell-less runner; stdout when it ends within time.
std::string pythonPath();

}  // namespace servertest
