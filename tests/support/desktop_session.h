#pragma once
// A desktop of the test's own: an Xvfb, optionally with X resources loaded
// by xrdb (Xft.dpi, ...), a real window manager (openbox) and a private
// session bus (dbus-daemon --session). Everything stops in the destructor.
// Throws when a part cannot be started: tests that need it fail.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/test_env.h"

struct _XDisplay;

namespace testsupport {

struct DesktopOptions {
  bool windowManager = true;
  bool sessionBus = false;
  std::string resources;  // for `xrdb -merge`, before anything connects
};

class DesktopSession {
 public:
  explicit DesktopSession(DesktopOptions options = {});
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  const std::string& display() const { return x_.display(); }
  // The private bus's address, empty without one.
  const std::string& busAddress() const { return busAddress_; }
  // DISPLAY and DBUS_SESSION_BUS_ADDRESS, for a child or for setenv.
  std::map<std::string, std::string> vars() const;

  // A tool run against this display (xprop, xdotool, xwininfo): its output,
  // empty when it failed.
  std::string run(std::vector<std::string> argv) const;

 private:
  XvfbServer x_;
  // Held open: Xvfb resets (and forgets the resources) when its last client goes.
  _XDisplay* hold_ = nullptr;
  TempDir home_;
  std::unique_ptr<ChildProcess> bus_;
  std::unique_ptr<ChildProcess> wm_;
  std::string busAddress_;
};

}  // namespace testsupport
