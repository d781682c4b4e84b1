#include "support/test_x_tray.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

namespace testsupport {

TestXTray::TestXTray(const std::string& display) {
  dpy_ = XOpenDisplay(display.c_str());
  if (!dpy_) return;
  const ::Window root = DefaultRootWindow(dpy_);
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = 0x202020;
  a.event_mask = SubstructureNotifyMask;
  slot_ = XCreateWindow(dpy_, root, kSlotX, kSlotY, kSlotSize, kSlotSize, 0, CopyFromParent, InputOutput,
                        CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
  XMapRaised(dpy_, slot_);
  const Atom selection = XInternAtom(dpy_, ("_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(dpy_))).c_str(), False);
  XSetSelectionOwner(dpy_, selection, slot_, CurrentTime);
  ok_ = XGetSelectionOwner(dpy_, selection) == slot_;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = root;
  e.xclient.message_type = XInternAtom(dpy_, "MANAGER", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = CurrentTime;
  e.xclient.data.l[1] = static_cast<long>(selection);
  e.xclient.data.l[2] = static_cast<long>(slot_);
  XSendEvent(dpy_, root, False, StructureNotifyMask, &e);
  XSync(dpy_, False);
  if (ok_) thread_ = std::thread([this] { run(); });
}

TestXTray::~TestXTray() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (dpy_) XCloseDisplay(dpy_);  // the selection and the slot go with the connection
}

void TestXTray::run() {
  const Atom opcode = XInternAtom(dpy_, "_NET_SYSTEM_TRAY_OPCODE", False);
  while (!stop_) {
    while (XPending(dpy_)) {
      XEvent e;
      XNextEvent(dpy_, &e);
      if (e.type == ClientMessage && e.xclient.message_type == opcode && e.xclient.data.l[1] == 0) {
        const ::Window icon = static_cast<::Window>(e.xclient.data.l[2]);
        ++requests_;
        XReparentWindow(dpy_, icon, slot_, 0, 0);
        XResizeWindow(dpy_, icon, kSlotSize, kSlotSize);
        XMapRaised(dpy_, icon);
        XSync(dpy_, False);
        icon_ = icon;
      } else if (e.type == DestroyNotify && e.xdestroywindow.window == icon_) {
        icon_ = 0;
      }
    }
    XFlush(dpy_);
    pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
    poll(&p, 1, 20);
  }
}

}  // namespace testsupport
