#pragma once
// The host's local server: HTTP and WebSocket on the bind address, plain on
// the ws port and TLS on the wss port, with the message router behind it.

#include <functional>
#include <memory>
#include <string>

namespace tavora {

class WsServer {
 public:
  WsServer(int httpPort, int httpsPort, std::string bindAddress, std::string accessKey);
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  // False when the ws port cannot be listened on. Called once.
  bool start();
  // Stops accepting, ends the connections and waits at most 5 s for them.
  void stop();
  // Returns once both accept threads have ended.
  void wait();
  // Connection threads still running (after stop(): those its wait gave up
  // on, each inside a command).
  int unfinishedConnections() const;

  void broadcast(const std::string& jsonText);
  // One request without a socket; the first reply's compact text or "".
  std::string handleLocalRequest(const std::string& jsonText);
  bool tryBeginRestart();
  void clearRestart();
  void setApplyUpdateCallback(std::function<void()> callback);
  // The router's connected tablet without waiting for a running command:
  // false when one runs; type empty when no tablet is connected.
  bool tryDescribeDevice(std::string& deviceType, std::string& serial);

  bool tlsAvailable() const;
  int httpPort() const;

  struct Impl;

 private:
  // Shared with every connection thread, which may outlive stop().
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavora
