#pragma once
// An X system tray played by the test: it owns _NET_SYSTEM_TRAY_S0, says so
// on the root window (MANAGER), and embeds the icon of each dock request in
// a 24 x 24 slot of its own at kSlotX, kSlotY on the screen.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

struct _XDisplay;

namespace testsupport {

class TestXTray {
 public:
  static constexpr int kSlotX = 1700, kSlotY = 1040, kSlotSize = 24;

  explicit TestXTray(const std::string& display);
  ~TestXTray();
  TestXTray(const TestXTray&) = delete;
  TestXTray& operator=(const TestXTray&) = delete;
  bool ok() const { return ok_; }
  // The icon window of the last dock request, 0 before one (or after it went).
  unsigned long dockedIcon() const { return icon_; }
  int dockRequests() const { return requests_; }

 private:
  void run();
  _XDisplay* dpy_ = nullptr;
  unsigned long slot_ = 0;
  bool ok_ = false;
  std::atomic<unsigned long> icon_{0};
  std::atomic<int> requests_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace testsupport
