// The status window with the GDI view on a real X server (an Xvfb of the
// test's own): it appears with its cards, and a click on the screen reaches
// the view's controls. DISPLAY is set before the window layer is first used.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "host_ui/view_fixture.h"
#include "support/test_env.h"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace tavora::win;
using namespace tavora::gdiview;
using namespace uitest;

namespace {

unsigned long screenPixel(Display* dpy, int x, int y) {
  XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!img) return 0xFFFFFFFF;
  const unsigned long p = XGetPixel(img, 0, 0) & 0xFFFFFF;
  XDestroyImage(img);
  return p;
}

}  // namespace

TEST(StatusWindowOnX11, ViewAppearsAndTakesClicks) {
  testsupport::XvfbServer server;
  setenv("DISPLAY", server.display().c_str(), 1);
  std::unique_ptr<Display, int (*)(Display*)> connection(XOpenDisplay(server.display().c_str()), XCloseDisplay);
  Display* dpy = connection.get();
  ASSERT_TRUE(dpy);

  CannedHost host;
  host.setData("getRecentLogs", {{"logs", {"[INFO] [Host] en pantalla"}}});
  ViewWindow w(host, 96, 760, 900, L"Tavora Vedoze — Estado", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 120, 60);
  ASSERT_TRUE(w.create());
  auto xwininfo = [&] {
    auto r = testsupport::runProcess({"xwininfo", "-name", "Tavora Vedoze — Estado"},
                                     {{"DISPLAY", server.display()}}, std::chrono::seconds(10));
    return r.exitCode == 0 ? r.out : std::string();
  };
  ASSERT_TRUE(pumpUntil([&] { return xwininfo().find("Map State: IsViewable") != std::string::npos; }));
  ASSERT_TRUE(w.settle());
  Impl& v = w.impl();
  ASSERT_FALSE(v.loading);

  // The page background beside the cards and a card's white inside, on screen.
  POINT outside{v.S(16) - 4, (v.cards[0].top + v.cards[0].bottom) / 2};
  POINT inside{v.S(16) + 6, outside.y};
  ClientToScreen(w.hwnd(), &outside);
  ClientToScreen(w.hwnd(), &inside);
  EXPECT_TRUE(pumpUntil([&] { return screenPixel(dpy, outside.x, outside.y) == 0xF5F5F5; }));
  EXPECT_TRUE(pumpUntil([&] { return screenPixel(dpy, inside.x, inside.y) == 0xFFFFFF; }));

  // The wheel on the screen scrolls the view to its end, where "Ver logs"
  // comes into sight; clicked there, it opens the log viewer.
  auto xdotool = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    auto r = testsupport::runProcess(args, {{"DISPLAY", server.display()}}, std::chrono::seconds(10));
    return r.exitCode == 0;
  };
  POINT centre{300, 300};
  ClientToScreen(w.hwnd(), &centre);
  ASSERT_TRUE(xdotool({"mousemove", std::to_string(centre.x), std::to_string(centre.y), "click", "--repeat", "12",
                       "--delay", "20", "5"}));
  RECT client;
  GetClientRect(w.hwnd(), &client);
  ASSERT_TRUE(pumpUntil([&] { return v.scrollPos == v.contentHeight - client.bottom; })) << v.scrollPos;
  RECT b;
  GetWindowRect(w.control(kShowLogs), &b);
  const std::string x = std::to_string((b.left + b.right) / 2), y = std::to_string((b.top + b.bottom) / 2);
  ASSERT_TRUE(xdotool({"mousemove", x, y, "click", "1"}));
  ASSERT_TRUE(pumpUntil([&] { return w.textOf(kLogEdit) == L"[INFO] [Host] en pantalla\r\n"; }))
      << tavora::wideToUtf8(w.textOf(kLogEdit)) << " " << x << "," << y << " sent " << host.sent().size();
  EXPECT_TRUE(IsWindowVisible(w.control(kLogEdit)));
  const auto types = host.sentTypes();
  EXPECT_NE(types.end(), std::find(types.begin(), types.end(), "getRecentLogs"));
}
