#pragma once
// Messages between host instances of one user: a Unix socket in the user's
// runtime folder named after the window class. The first instance listens
// and turns each message name it receives into the registered window
// message of that name ("WM_CLOSE" into WM_CLOSE), posted to its window.
// A peer running as another user is ignored.

#include <string>

#include "host/platform/stoppable_thread.h"
#include "host/platform/windowing/win_types.h"

namespace tavora::platform {

// The socket of a window class in a folder (runtimeFolder() when empty).
std::string instanceSocketPath(const std::string& className, const std::string& folder = "");

class InstanceListener {
 public:
  InstanceListener() = default;
  ~InstanceListener();
  InstanceListener(const InstanceListener&) = delete;
  InstanceListener& operator=(const InstanceListener&) = delete;
  // Replaces a stale socket of an instance that has gone. False when the
  // socket cannot be made.
  bool start(const std::string& className, win::HWND target, const std::string& folder = "");
  void stop();

 private:
  void loop(int stopFd);
  StoppableThread worker_;
  int listenFd_ = -1;
  std::string path_;
  win::HWND target_ = nullptr;
};

// Sends one message name to the running instance of this user; true when it
// was handed over (false: no instance listens).
bool sendToRunningInstance(const std::string& className, const std::string& messageName,
                           const std::string& folder = "");

}  // namespace tavora::platform
