#pragma once
// Runs this thread's window messages while a test waits for what they do.

#include <chrono>
#include <functional>
#include <thread>

#include "host/platform/windowing/message_loop.h"

namespace testsupport {

// Pumps this thread's messages until done() or the limit.
inline bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  using namespace tavora::win;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    MSG m;
    while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

}  // namespace testsupport
