#pragma once
// An X system tray played by the test: it owns _NET_SYSTEM_TRAY_S0, says so
// on the root window (MANAGER), and embeds the icon of each dock request in
// a slot of its own at kSlotX, kSlotY on the screen. Like a tray built on
// GtkSocket (trayer, older panels) it gives the icon the size its
// WM_NORMAL_HINTS ask for (the minimum, else the base size) and 1 x 1
// without them; like icewm it can force a size of its own instead.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

struct _XDisplay;

namespace testsupport {

struct TestXTrayOptions {
  int iconSize = 0;    // announced as _NET_SYSTEM_TRAY_ICON_SIZE when not 0
  int forcedSize = 0;  // given to every icon whatever it asks when not 0
};

class TestXTray {
 public:
  static constexpr int kSlotX = 1700, kSlotY = 1040, kSlotSize = 24;

  explicit TestXTray(const std::string& display, TestXTrayOptions options = {});
  ~TestXTray();
  TestXTray(const TestXTray&) = delete;
  TestXTray& operator=(const TestXTray&) = delete;
  bool ok() const { return ok_; }
  // The icon window of the last dock request, 0 before one (or after it went).
  unsigned long dockedIcon() const { return icon_; }
  int dockRequests() const { return requests_; }
  // The size the tray gave the docked icon.
  int iconWidth() const { return width_; }
  int iconHeight() const { return height_; }

 private:
  void run();
  _XDisplay* dpy_ = nullptr;
  TestXTrayOptions options_;
  unsigned long slot_ = 0;
  bool ok_ = false;
  std::atomic<unsigned long> icon_{0};
  std::atomic<int> requests_{0};
  std::atomic<int> width_{0}, height_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace testsupport
