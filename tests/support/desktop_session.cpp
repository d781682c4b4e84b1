/*
 * Brings up a desktop in a fixed order: the X server member exists before the constructor body
 * runs, then come the held connection, the resources, the bus and the window manager. Each step is
 * checked before the next begins, and a failure throws. Tools started through run() get the
 * display and bus address from vars().
 */
#include "support/desktop_session.h"

#include <X11/Xlib.h>

#include <csignal>
#include <stdexcept>
#include <thread>

namespace testsupport {

DesktopSession::DesktopSession(DesktopOptions options) {
  hold_ = XOpenDisplay(display().c_str());
  if (!hold_) throw std::runtime_error("cannot open " + display());
  if (!options.resources.empty()) {
    writeFile(home_ / "resources", options.resources);
    const auto r = runProcess({"xrdb", "-merge", (home_ / "resources").string()}, {{"DISPLAY", display()}},
                              std::chrono::seconds(20));
    if (r.exitCode != 0) throw std::runtime_error("xrdb failed: " + r.err);
  }
  if (options.sessionBus) {
    bus_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
        "--address=unix:path=" + (home_ / "bus").string()});
    // The daemon prints its address on standard output as a single line, so the first newline
    // shows that the address is complete and can be cut out below.
    if (!bus_->waitForOutput("\n", std::chrono::seconds(20)))
      throw std::runtime_error("dbus-daemon did not start: " + bus_->errSoFar());
    busAddress_ = bus_->outSoFar();
    busAddress_ = busAddress_.substr(0, busAddress_.find('\n'));
  }
  if (options.windowManager) {
    // Its own home, so that no user configuration comes in.
    wm_ = std::make_unique<ChildProcess>(std::vector<std::string>{"openbox", "--sm-disable"},
                                         std::map<std::string, std::string>{{"DISPLAY", display()},
                                                                            {"HOME", home_.path().string()},
                                                                            {"XDG_CONFIG_HOME", (home_ / "config").string()}});
    // Ready once it manages a window: a map request made while it is still
    // starting up may go unanswered, so the probe asks again until it is.
    const ::Window probe = XCreateSimpleWindow(hold_, DefaultRootWindow(hold_), 0, 0, 10, 10, 0, 0, 0);
    // A window manager puts WM_STATE on the windows it manages, so finding it on the probe shows
    // that openbox has taken the window over.
    const Atom wmState = XInternAtom(hold_, "WM_STATE", False);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      XMapWindow(hold_, probe);
      // Xlib buffers requests; without the sync the map request could stay in this process during
      // the pause.
      XSync(hold_, False);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      Atom type = None;
      int format = 0;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      // The call also returns Success for a property that does not exist and then reports the type
      // None, so both conditions are needed.
      const bool managed = XGetWindowProperty(hold_, probe, wmState, 0, 2, False, AnyPropertyType, &type, &format, &n,
                                              &after, &data) == Success && type != None;
      if (data) XFree(data);
      if (managed) break;
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("openbox did not start: " + wm_->errSoFar());
    }
    XDestroyWindow(hold_, probe);
    XSync(hold_, False);
  }
}

DesktopSession::~DesktopSession() {
  // Clients stop before the held connection closes, so the server keeps a client until the end.
  if (wm_) wm_->stop(SIGTERM, std::chrono::seconds(10));
  if (bus_) bus_->stop(SIGTERM, std::chrono::seconds(10));
  if (hold_) XCloseDisplay(hold_);
}

std::map<std::string, std::string> DesktopSession::vars() const {
  std::map<std::string, std::string> v{{"DISPLAY", display()}};
  if (!busAddress_.empty()) v["DBUS_SESSION_BUS_ADDRESS"] = busAddress_;
  return v;
}

std::string DesktopSession::run(std::vector<std::string> argv) const {
  const auto r = runProcess(argv, vars(), std::chrono::seconds(10));
  // Output of a failed tool is dropped, so a caller cannot tell failure from a tool that printed
  // nothing.
  return r.exitCode == 0 ? r.out : std::string();
}

}  // namespace testsupport
