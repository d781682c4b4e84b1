/*
 * One worker thread turns udev and X screen events into window messages for a single target. Its
 * loop sleeps in one poll over three descriptors: the stop signal, the udev monitor and the X
 * connection. The udev and X handles are opened, used and closed inside the loop's thread, so they
 * need no lock. Either source may be absent while the other still works.
 */
#include "host/platform/device_io/device_notices.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <libudev.h>
#include <poll.h>

#include <cstdlib>

#include "host/platform/windowing/message_loop.h"

namespace tavora::platform {

// The worker captures this, so it is stopped before the members go.
DeviceNoticeMonitor::~DeviceNoticeMonitor() { stop(); }

void DeviceNoticeMonitor::start(win::HWND target) {
  worker_.start("device-notices", [this, target](int stopFd) { loop(target, stopFd); });
}

void DeviceNoticeMonitor::stop() { worker_.stop(); }

void DeviceNoticeMonitor::loop(win::HWND target, int stopFd) {
  udev* u = udev_new();
  udev_monitor* mon = u ? udev_monitor_new_from_netlink(u, "udev") : nullptr;
  int udevFd = -1;
  // Filters are added before receiving is enabled, so unwanted subsystems are not queued at first.
  if (mon) {
    udev_monitor_filter_add_match_subsystem_devtype(mon, "hidraw", nullptr);
    udev_monitor_filter_add_match_subsystem_devtype(mon, "usb", nullptr);
    if (udev_monitor_enable_receiving(mon) == 0) udevFd = udev_monitor_get_fd(mon);
  }
  // A descriptor left at -1 makes poll ignore its entry, which is how an absent source stays
  // quiet.
  Display* dpy = nullptr;
  int xFd = -1;
  int rrEvent = 0, rrError = 0;
  const char* display = std::getenv("DISPLAY");
  if (display && *display && (dpy = XOpenDisplay(nullptr)) != nullptr) {
    if (XRRQueryExtension(dpy, &rrEvent, &rrError)) {
      XRRSelectInput(dpy, DefaultRootWindow(dpy), RRScreenChangeNotifyMask);
      // Xlib buffers requests; without the flush the selection might not reach the server before
      // poll sleeps.
      XFlush(dpy);
      xFd = ConnectionNumber(dpy);
    }
  }
  while (!worker_.stopping()) {
    pollfd fds[3] = {{stopFd, POLLIN, 0}, {udevFd, POLLIN, 0}, {xFd, POLLIN, 0}};
    // A signal may interrupt poll; the loop then checks for a stop and waits again.
    if (::poll(fds, 3, -1) < 0) continue;
    if (fds[0].revents & POLLIN) break;
    if (udevFd >= 0 && (fds[1].revents & POLLIN)) {
      bool changed = false;
      // Drains the queue, so a hub's burst of events becomes one message.
      while (udev_device* d = udev_monitor_receive_device(mon)) {
        udev_device_unref(d);
        changed = true;
      }
      if (changed) win::PostMessage(target, win::WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
    }
    if (xFd >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
      // A lost X connection would keep poll returning at once; -1 takes it out of the set.
      if (fds[2].revents & (POLLHUP | POLLERR)) xFd = -1;
      bool changed = false;
      // XPending also counts events that Xlib has already read into its own queue, which poll
      // cannot see.
      while (xFd >= 0 && XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        XRRUpdateConfiguration(&ev);
        if (ev.type == rrEvent + RRScreenChangeNotify) changed = true;
      }
      if (changed) win::PostMessage(target, win::WM_DISPLAYCHANGE, 24, 0);
    }
  }
  if (dpy) XCloseDisplay(dpy);
  if (mon) udev_monitor_unref(mon);
  if (u) udev_unref(u);
}

}  // namespace tavora::platform
