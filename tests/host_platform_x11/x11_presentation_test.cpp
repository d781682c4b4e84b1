// The window layer on a real X server (an Xvfb of the test's own). Each
// test runs in a process of its own under ctest, and the layer's display is
// chosen once per process, so DISPLAY is set before the layer is first used.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "host/platform/windowing/gdi.h"
#include "host/platform/windowing/pointer.h"
#include "host/platform/windowing/screens.h"
#include "host/platform/windowing/window.h"
#include "shared_xvfb.h"
#include "x11_test_tools.h"
#include "support/test_env.h"

// Last: Xlib's macros (None, Bool, ...) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

using namespace tavora::win;

namespace {

using x11test::Heard;
std::vector<Heard>* g_heard = nullptr;
int g_paints = 0;

LRESULT solidProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_PAINT:
      ++g_paints;
      x11test::paintSolid(h);
      return 0;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_MOUSEWHEEL:
    case WM_KEYDOWN:
      if (g_heard) g_heard->push_back({msg, wp, lp, h});
      return 0;
  }
  return DefWindowProc(h, msg, wp, lp);
}

class X11Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = &x11test::sharedXvfb();
    WNDCLASSEX wc;
    wc.lpfnWndProc = solidProc;
    wc.lpszClassName = L"X11TestWnd";
    RegisterClassEx(&wc);
  }
  static void TearDownTestSuite() { server_ = nullptr; }
  void SetUp() override {
    g_heard = &heard_;
    dpy_ = XOpenDisplay(server_->display().c_str());
    ASSERT_TRUE(dpy_);
  }
  void TearDown() override {
    g_heard = nullptr;
    if (dpy_) XCloseDisplay(dpy_);
  }

  bool pumpUntil(const std::function<bool()>& done) { return x11test::pumpUntil(done); }

  // The screen's pixel through the test's own connection.
  unsigned long pixel(int x, int y) {
    XImage* img = XGetImage(dpy_, DefaultRootWindow(dpy_), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!img) return 0xFFFFFFFF;
    const unsigned long p = XGetPixel(img, 0, 0) & 0xFFFFFF;
    XDestroyImage(img);
    return p;
  }

  std::string xwininfo(const std::string& name) {
    auto r = testsupport::runProcess({"xwininfo", "-name", name}, {{"DISPLAY", server_->display()}},
                                     std::chrono::seconds(10));
    return r.exitCode == 0 ? r.out : std::string();
  }

  void xdotool(const std::vector<std::string>& args) { x11test::xdotool(server_->display(), args); }

  static testsupport::XvfbServer* server_;
  Display* dpy_ = nullptr;
  std::vector<Heard> heard_;
};
testsupport::XvfbServer* X11Test::server_ = nullptr;

}  // namespace

TEST_F(X11Test, TopLevelWindowAppearsAtItsPlaceAndRepaintsOnExpose) {
  HWND h = CreateWindowEx(0, L"X11TestWnd", L"tavora-x11-one", WS_POPUP | WS_VISIBLE, 100, 120, 300, 200, nullptr,
                          nullptr, nullptr, nullptr);
  ASSERT_TRUE(h);
  std::string info;
  ASSERT_TRUE(pumpUntil([&] {
    info = xwininfo("tavora-x11-one");
    return info.find("Map State: IsViewable") != std::string::npos;
  }));
  EXPECT_NE(std::string::npos, info.find("Absolute upper-left X:  100")) << info;
  EXPECT_NE(std::string::npos, info.find("Absolute upper-left Y:  120")) << info;
  EXPECT_NE(std::string::npos, info.find("Width: 300")) << info;
  EXPECT_NE(std::string::npos, info.find("Height: 200")) << info;
  ASSERT_TRUE(pumpUntil([&] { return pixel(250, 220) == 0x0AC81E; }));
  EXPECT_NE(0x0AC81Eu, pixel(99, 119)) << "nothing outside the window";

  // Cover it with a window of our own and take that away: the layer paints
  // the uncovered part again from the window's surface.
  const int paintsBefore = g_paints;
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = 0xFF00FF;
  ::Window cover = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 50, 50, 500, 500, 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
  XMapRaised(dpy_, cover);
  XSync(dpy_, False);
  ASSERT_TRUE(pumpUntil([&] { return pixel(250, 220) == 0xFF00FF; }));
  XDestroyWindow(dpy_, cover);
  XSync(dpy_, False);
  ASSERT_TRUE(pumpUntil([&] { return pixel(250, 220) == 0x0AC81E; }));
  EXPECT_EQ(paintsBefore, g_paints) << "repainted from the surface, not by the procedure";

  // Moved and hidden as the window is.
  MoveWindow(h, 400, 300, 200, 100, TRUE);
  ASSERT_TRUE(pumpUntil([&] { return xwininfo("tavora-x11-one").find("Absolute upper-left X:  400") != std::string::npos; }));
  ShowWindow(h, SW_HIDE);
  ASSERT_TRUE(pumpUntil([&] { return xwininfo("tavora-x11-one").find("IsUnMapped") != std::string::npos; }));
  DestroyWindow(h);
  ASSERT_TRUE(pumpUntil([&] { return xwininfo("tavora-x11-one").empty(); }));
}

TEST_F(X11Test, PointerButtonsAndWheelArriveAsWindowsMessages) {
  HWND h = CreateWindowEx(0, L"X11TestWnd", L"tavora-x11-input", WS_POPUP | WS_VISIBLE, 200, 100, 400, 300, nullptr,
                          nullptr, nullptr, nullptr);
  HWND child = CreateWindowEx(0, L"X11TestWnd", L"", WS_CHILD | WS_VISIBLE, 200, 150, 100, 100, h, nullptr, nullptr,
                              nullptr);
  ASSERT_TRUE(child);
  ASSERT_TRUE(pumpUntil([&] { return pixel(450, 300) == 0x0000DC; }));
  xdotool({"mousemove", "250", "160", "click", "1"});
  ASSERT_TRUE(pumpUntil([&] { return heard_.size() >= 2; }));
  EXPECT_EQ(WM_LBUTTONDOWN, heard_[0].msg);
  EXPECT_EQ(h, heard_[0].hwnd);
  EXPECT_EQ(50, GET_X_LPARAM(heard_[0].lp));
  EXPECT_EQ(60, GET_Y_LPARAM(heard_[0].lp));
  EXPECT_EQ(WM_LBUTTONUP, heard_[1].msg);

  // Over the child, in the child's coordinates.
  heard_.clear();
  xdotool({"mousemove", "425", "275", "click", "1"});
  ASSERT_TRUE(pumpUntil([&] { return heard_.size() >= 2; }));
  EXPECT_EQ(child, heard_[0].hwnd);
  EXPECT_EQ(25, GET_X_LPARAM(heard_[0].lp));
  EXPECT_EQ(25, GET_Y_LPARAM(heard_[0].lp));

  // Wheel up then down over the child: screen coordinates, one notch each.
  heard_.clear();
  xdotool({"click", "4", "click", "5"});
  ASSERT_TRUE(pumpUntil([&] {
    int wheels = 0;
    for (auto& x : heard_) wheels += x.msg == WM_MOUSEWHEEL;
    return wheels >= 2;
  }));
  std::vector<Heard> wheels;
  for (auto& x : heard_)
    if (x.msg == WM_MOUSEWHEEL) wheels.push_back(x);
  EXPECT_EQ(child, wheels[0].hwnd);
  EXPECT_EQ(WHEEL_DELTA, GET_WHEEL_DELTA_WPARAM(wheels[0].wp));
  EXPECT_EQ(-WHEEL_DELTA, GET_WHEEL_DELTA_WPARAM(wheels[1].wp));
  EXPECT_EQ(425, GET_X_LPARAM(wheels[0].lp));
  EXPECT_EQ(275, GET_Y_LPARAM(wheels[0].lp));
  DestroyWindow(h);
}

// A pop-up that takes the capture holds the screen's pointer and keyboard,
// as a menu does: another client cannot grab them, a press outside it and a
// key come to it, and they are free again once the capture or the window goes.
TEST_F(X11Test, PopupWithTheCaptureHoldsThePointerAndKeyboard) {
  // Whether this client could grab them now (let go at once).
  auto pointerFree = [&] {
    const bool ok = XGrabPointer(dpy_, DefaultRootWindow(dpy_), False, ButtonPressMask, GrabModeAsync, GrabModeAsync,
                                 0, 0, CurrentTime) == GrabSuccess;
    if (ok) XUngrabPointer(dpy_, CurrentTime);
    XSync(dpy_, False);
    return ok;
  };
  auto keyboardFree = [&] {
    const bool ok = XGrabKeyboard(dpy_, DefaultRootWindow(dpy_), False, GrabModeAsync, GrabModeAsync, CurrentTime) ==
                    GrabSuccess;
    if (ok) XUngrabKeyboard(dpy_, CurrentTime);
    XSync(dpy_, False);
    return ok;
  };
  HWND h = CreateWindowEx(WS_EX_TOPMOST, L"X11TestWnd", L"tavora-x11-hold", WS_POPUP | WS_VISIBLE, 200, 100, 400, 300,
                          nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(h);
  ASSERT_TRUE(pumpUntil([&] { return pixel(450, 300) == 0x0AC81E; }));
  ASSERT_TRUE(pointerFree());
  SetCapture(h);
  ASSERT_TRUE(pumpUntil([&] { return !pointerFree() && !keyboardFree(); }));

  xdotool({"mousemove", "50", "40", "click", "1"});
  xdotool({"key", "Escape"});
  ASSERT_TRUE(pumpUntil([&] {
    return std::any_of(heard_.begin(), heard_.end(), [](const Heard& x) { return x.msg == WM_KEYDOWN; });
  }));
  ASSERT_LE(2u, heard_.size());
  EXPECT_EQ(WM_LBUTTONDOWN, heard_[0].msg);
  EXPECT_EQ(h, heard_[0].hwnd);
  EXPECT_EQ(-150, GET_X_LPARAM(heard_[0].lp));
  EXPECT_EQ(-60, GET_Y_LPARAM(heard_[0].lp));
  EXPECT_EQ(VK_ESCAPE, heard_.back().wp);

  ReleaseCapture();
  EXPECT_TRUE(pumpUntil([&] { return pointerFree() && keyboardFree(); }));
  SetCapture(h);
  ASSERT_TRUE(pumpUntil([&] { return !pointerFree(); }));
  DestroyWindow(h);
  EXPECT_TRUE(pumpUntil([&] { return pointerFree() && keyboardFree(); }));
}

TEST_F(X11Test, KeepOutRectangleStopsThePointer) {
  POINT p;
  ASSERT_TRUE(SetCursorPos(300, 600));
  ASSERT_TRUE(GetCursorPos(&p));
  EXPECT_EQ(300, p.x);
  EXPECT_EQ(600, p.y);
  SetPointerKeepOut({RECT{500, 400, 800, 800}});
  // Device motion toward the rectangle, as a mouse makes it.
  for (int i = 0; i < 40; ++i) XTestFakeRelativeMotionEvent(dpy_, 10, 0, CurrentTime);
  XSync(dpy_, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(GetCursorPos(&p));
  EXPECT_LT(p.x, 500) << "stopped at the left edge";
  EXPECT_GE(p.x, 490);
  // Layer moves are held at the edge too.
  MovePointer(POINT{650, 600});
  GetCursorPos(&p);
  EXPECT_EQ(499, p.x);
  EXPECT_EQ(600, p.y);
  // From inside, the pointer may leave.
  SetPointerKeepOut({});
  SetCursorPos(650, 600);
  SetPointerKeepOut({RECT{500, 400, 800, 800}});
  for (int i = 0; i < 40; ++i) XTestFakeRelativeMotionEvent(dpy_, 10, 0, CurrentTime);
  XSync(dpy_, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  GetCursorPos(&p);
  EXPECT_GT(p.x, 800);
  SetPointerKeepOut({});
}

TEST_F(X11Test, MonitorsComeFromXRandR) {
  const auto mons = ListMonitors();
  ASSERT_EQ(1u, mons.size());
  EXPECT_EQ(0, mons[0].rect.left);
  EXPECT_EQ(1920, mons[0].rect.right);
  EXPECT_EQ(1080, mons[0].rect.bottom);
  EXPECT_TRUE(mons[0].primary);
  EXPECT_EQ(L"\\\\.\\DISPLAY1", mons[0].deviceName);
  EXPECT_FALSE(mons[0].outputName.empty());
  EXPECT_EQ(1920, GetSystemMetrics(SM_CXSCREEN));
  EXPECT_EQ(1080, GetSystemMetrics(SM_CYSCREEN));
}
