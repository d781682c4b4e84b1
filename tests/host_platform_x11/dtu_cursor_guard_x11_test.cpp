// The DTU cursor guard on a real X server: two monitors made with xrandr
// --setmonitor, the right one a DTU (given to the layer's monitor list with
// its name, since Xvfb outputs carry no EDID). Mouse motion from the device
// can't take the pointer onto the DTU unless a signing window is open.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "host/devices/dtu_cursor_guard.h"
#include "host/devices/tablet_services.h"
#include "host/platform/windowing/pointer.h"
#include "host/platform/windowing/screens.h"
#include "shared_xvfb.h"
#include "support/test_env.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

using namespace tavora;

namespace {

TEST(DtuCursorGuardX11, PointerStaysOffTheDtuOutsideSigning) {
  testsupport::XvfbServer& server = x11test::sharedXvfb();
  testsupport::IsolatedEnv env;
  env.apply();
  setenv("DISPLAY", server.display().c_str(), 1);
  const std::string xrandr = "DISPLAY=" + server.display() + " xrandr ";
  ASSERT_EQ(0, std::system((xrandr + "--setmonitor LEFT 1280/338x1080/285+0+0 screen").c_str()));
  ASSERT_EQ(0, std::system((xrandr + "--setmonitor RIGHT 640/169x1080/285+1280+0 none").c_str()));

  // The layer lists outputs, not xrandr's monitors: the same two go in
  // through its list, with their names.
  std::vector<win::MonitorDescription> monitors(2);
  monitors[0].deviceName = L"\\\\.\\DISPLAY1";
  monitors[0].friendlyName = L"HP E24";
  monitors[0].rect = {0, 0, 1280, 1080};
  monitors[0].primary = true;
  monitors[1].deviceName = L"\\\\.\\DISPLAY2";
  monitors[1].friendlyName = L"DTU-1141B";
  monitors[1].rect = {1280, 0, 1920, 1080};
  win::SetMonitorsForTesting(monitors);
  const win::RECT dtu = monitors[1].rect;

  Display* dpy = XOpenDisplay(server.display().c_str());
  ASSERT_TRUE(dpy);
  auto push = [&](int dx) {
    for (int i = 0; i < 40; ++i) XTestFakeRelativeMotionEvent(dpy, dx, 0, CurrentTime);
    XSync(dpy, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    win::POINT p{};
    win::GetCursorPos(&p);
    return p;
  };

  startDtuCursorGuard();
  ASSERT_TRUE(dtuCursorGuardRunning());
  ASSERT_TRUE(win::SetCursorPos(1000, 500));
  win::POINT p = push(10);
  EXPECT_LT(p.x, dtu.left) << "held at the DTU's edge";
  EXPECT_GE(p.x, dtu.left - 12);

  onDtuSigningWindowOpened();  // signing: the pointer may go onto the DTU
  p = push(10);
  EXPECT_GE(p.x, dtu.left);
  onDtuSigningWindowClosed();
  ASSERT_TRUE(win::SetCursorPos(1000, 500));
  p = push(10);
  EXPECT_LT(p.x, dtu.left);

  stopDtuCursorGuard();
  p = push(10);
  EXPECT_GE(p.x, dtu.left) << "a stopped guard leaves no barrier";
  XCloseDisplay(dpy);
  win::SetMonitorsForTesting(std::nullopt);
}

}  // namespace
