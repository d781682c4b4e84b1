#pragma once
// A named worker thread that can be stopped from outside. The body waits on
// its own descriptors together with the stop descriptor, which turns
// readable when stop() is called; stop() then joins it. The watchers of the
// platform (device nodes, sessions, the instance socket) run on one.

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace tavora::platform {

class StoppableThread {
 public:
  // Gets the stop descriptor (-1 when none could be made: then only
  // stopping() tells, so the body should not wait without a time-out).
  using Body = std::function<void(int stopFd)>;

  StoppableThread() = default;
  ~StoppableThread();
  StoppableThread(const StoppableThread&) = delete;
  StoppableThread& operator=(const StoppableThread&) = delete;

  // Starts the body on a thread of that name; false when one runs already.
  bool start(std::string name, Body body);
  // Wakes the body and waits for it to return; nothing when not running.
  void stop();
  bool running() const { return running_.load(); }
  // True from the moment stop() is called; the body may loop on it.
  bool stopping() const { return !running_.load(); }

 private:
  std::thread thread_;
  int stopFd_ = -1;
  std::atomic<bool> running_{false};
};

}  // namespace tavora::platform
