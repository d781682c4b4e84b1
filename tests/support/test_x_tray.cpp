/*
 * Creates a slot window, takes the tray selection with it, announces that on the root window and
 * then docks icons from a background thread. The constructor finishes its Xlib calls before the
 * thread starts, and the destructor joins the thread before closing the display, so one thread at
 * a time uses the connection. The test sees the results through atomics.
 */
#include "support/test_x_tray.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

namespace testsupport {

TestXTray::TestXTray(const std::string& display, TestXTrayOptions options) : options_(options) {
  dpy_ = XOpenDisplay(display.c_str());
  if (!dpy_) return;
  const ::Window root = DefaultRootWindow(dpy_);
  XSetWindowAttributes a{};
  // Keeps a window manager from moving or framing the slot, so it stays at its fixed position.
  a.override_redirect = True;
  a.background_pixel = 0x202020;
  // Reports changes to the slot's children; this is how the DestroyNotify of a docked icon
  // arrives.
  a.event_mask = SubstructureNotifyMask;
  slot_ = XCreateWindow(dpy_, root, kSlotX, kSlotY, kSlotSize, kSlotSize, 0, CopyFromParent, InputOutput,
                        CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
  XMapRaised(dpy_, slot_);
  if (options_.iconSize) {
    // Xlib takes format 32 data as an array of long, even where a long has 64 bits.
    const long size = options_.iconSize;
    XChangeProperty(dpy_, slot_, XInternAtom(dpy_, "_NET_SYSTEM_TRAY_ICON_SIZE", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&size), 1);
  }
  const Atom selection = XInternAtom(dpy_, ("_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(dpy_))).c_str(), False);
  XSetSelectionOwner(dpy_, selection, slot_, CurrentTime);
  // Setting the owner returns no verdict, so the owner is read back.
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
        // GtkSocket's rule: the minimum size, else the base size, else 1 x 1.
        int w = 1, h = 1;
        XSizeHints hints{};
        long supplied = 0;
        if (XGetWMNormalHints(dpy_, icon, &hints, &supplied)) {
          if (hints.flags & PMinSize) {
            w = hints.min_width;
            h = hints.min_height;
          } else if (hints.flags & PBaseSize) {
            w = hints.base_width;
            h = hints.base_height;
          }
        }
        if (options_.forcedSize) w = h = options_.forcedSize;
        // X refuses a window with a zero side. A minimum of 22 x 0 becomes 22 x 1.
        w = w < 1 ? 1 : w;
        h = h < 1 ? 1 : h;
        width_ = w;
        height_ = h;
        XResizeWindow(dpy_, slot_, static_cast<unsigned>(w), static_cast<unsigned>(h));
        XReparentWindow(dpy_, icon, slot_, 0, 0);
        XResizeWindow(dpy_, icon, static_cast<unsigned>(w), static_cast<unsigned>(h));
        XMapRaised(dpy_, icon);
        XSync(dpy_, False);
        // Set last, after the sync, so a test that sees a newly docked icon also finds its size
        // stored and applied.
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
