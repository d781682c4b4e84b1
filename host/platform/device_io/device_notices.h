#pragma once
// Device-node and display changes, posted to a window as the desktop's
// notices: WM_DEVICECHANGE with DBT_DEVNODES_CHANGED for hidraw and usb
// nodes coming and going (udev), WM_DISPLAYCHANGE for screen changes of the
// X display (XRandR). A source that cannot start stays silent.

#include "host/platform/stoppable_thread.h"
#include "host/platform/windowing/win_types.h"

namespace tavora::platform {

inline constexpr win::WPARAM DBT_DEVNODES_CHANGED = 0x0007;

class DeviceNoticeMonitor {
 public:
  DeviceNoticeMonitor() = default;
  ~DeviceNoticeMonitor();
  DeviceNoticeMonitor(const DeviceNoticeMonitor&) = delete;
  DeviceNoticeMonitor& operator=(const DeviceNoticeMonitor&) = delete;
  void start(win::HWND target);
  void stop();

 private:
  void loop(win::HWND target, int stopFd);
  StoppableThread worker_;
};

}  // namespace tavora::platform
