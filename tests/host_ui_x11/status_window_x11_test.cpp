// The status window with the GDI view on a real X server (an Xvfb of the
// test's own) under a real window manager (openbox): it appears with its
// cards, and a click on the screen reaches the control shown there. The
// window layer keeps one display for the life of the process, so every test
// here shares one desktop; DISPLAY is set before the layer is first used.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "host_ui/view_fixture.h"
#include "support/desktop_session.h"
#include "support/test_env.h"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace tavora::win;
using namespace tavora::gdiview;
using namespace uitest;

namespace {

testsupport::DesktopSession& desktop() {
  static testsupport::DesktopSession desk;
  setenv("DISPLAY", desk.display().c_str(), 1);
  return desk;
}

bool xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  auto r = testsupport::runProcess(args, desktop().vars(), std::chrono::seconds(10));
  return r.exitCode == 0;
}

// The mapped override-redirect windows on the screen (open lists among them).
std::set<::Window> popupsOnScreen(Display* dpy) {
  ::Window root, parent, *children = nullptr;
  unsigned n = 0;
  std::set<::Window> found;
  if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &n)) return found;
  for (unsigned i = 0; i < n; ++i) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(dpy, children[i], &a) && a.override_redirect && a.map_state == IsViewable)
      found.insert(children[i]);
  }
  if (children) XFree(children);
  return found;
}

// The boxes' own requests sent from index `from` on, as (box, enabled):
// what a click on a box did, whatever the view's next refresh sets the box
// back to from the canned host's unchanging state.
std::vector<std::pair<int, bool>> boxRequests(const CannedHost& host, size_t from) {
  std::vector<std::pair<int, bool>> out;
  const auto all = host.sent();
  for (size_t i = from; i < all.size(); ++i) {
    const auto m = nlohmann::json::parse(all[i]);
    const std::string type = m.value("type", "");
    int box = 0;
    if (type == "setAutoUpdateEnabled") box = kAutoUpdate;
    if (type == "setAutoStartupEnabled") box = kAutoStart;
    if (type == "setLoggingOption") box = m.value("option", "") == "console" ? kConsoleLogging : kFileLogging;
    if (box) out.emplace_back(box, m.value("enabled", false));
  }
  return out;
}

unsigned long screenPixel(Display* dpy, int x, int y) {
  XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!img) return 0xFFFFFFFF;
  const unsigned long p = XGetPixel(img, 0, 0) & 0xFFFFFF;
  XDestroyImage(img);
  return p;
}

}  // namespace

TEST(StatusWindowOnX11, ViewAppearsAndTakesClicks) {
  auto& server = desktop();
  std::unique_ptr<Display, int (*)(Display*)> connection(XOpenDisplay(server.display().c_str()), XCloseDisplay);
  Display* dpy = connection.get();
  ASSERT_TRUE(dpy);

  CannedHost host;
  host.setData("getRecentLogs", {{"logs", {"[INFO] [Host] en pantalla"}}});
  ViewWindow w(host, 96, 760, 900, L"Tavora Vedoze — Estado", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 120, 60);
  ASSERT_TRUE(w.create());
  ASSERT_TRUE(pumpUntil([&] {
    return !server.run({"xdotool", "search", "--onlyvisible", "--classname", "tavora_vedoze_host"}).empty();
  })) << server.run({"xwininfo", "-root", "-tree"}) << server.run({"sh", "-c", "xprop -id $(xdotool search --classname tavora_vedoze_host)"}) << server.run({"xprop", "-root"});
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

TEST(StatusWindowOnX11, UnderOpenboxEveryControlTakesTheClickAtItsVisiblePlace) {
  auto& desk = desktop();
  std::unique_ptr<Display, int (*)(Display*)> connection(XOpenDisplay(desk.display().c_str()), XCloseDisplay);
  // A window that goes between the tree query and the look at it is no
  // pop-up, not the end of the test program.
  XSetErrorHandler([](Display*, XErrorEvent*) -> int { return 0; });
  ASSERT_TRUE(connection);
  CannedHost host;
  ViewWindow w(host, 96, 760, 900, L"Tavora Vedoze \u2014 Estado", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 200, 80);
  ASSERT_TRUE(w.create());
  ASSERT_TRUE(pumpUntil([&] {
    return !desk.run({"xdotool", "search", "--onlyvisible", "--classname", "tavora_vedoze_host"}).empty();
  }));
  ASSERT_TRUE(w.settle());
  Impl& v = w.impl();
  RECT client;
  GetClientRect(w.hwnd(), &client);

  enum Kind { Button, Check, Combo };
  const struct {
    int id;
    Kind kind;
  } controls[] = {
      {kProbe, Button},         {kReconnect, Button},   {kUpdate, Button},         {kAutoUpdate, Check},
      {kAutoStart, Check},      {kJsLevel, Combo},      {kNativeLevel, Combo},     {kConsoleLogging, Check},
      {kFileLogging, Check},    {kApplyLogging, Button}, {kResetLogging, Button},   {kRefreshStats, Button},
      {kCleanLogs, Button},     {kLineCount, Combo},    {kShowLogs, Button},       {kOpenSettings, Button},
      {kReloadSettings, Button},
  };
  const int checks[] = {kAutoUpdate, kAutoStart, kConsoleLogging, kFileLogging};
  int clicked = 0;
  for (const auto& c : controls) {
    SCOPED_TRACE(c.id);
    HWND h = w.control(c.id);
    if (!IsWindowVisible(h) || !IsWindowEnabled(h)) continue;
    // Into view first: the view scrolls, the control moves with it.
    RECT r = w.rectOf(c.id);
    if (r.top < 0 || r.bottom > client.bottom) {
      v.scrollTo(v.scrollPos + r.top - client.bottom / 2);
      ASSERT_TRUE(w.settle());
    }
    RECT sr;
    GetWindowRect(h, &sr);
    const POINT centre{(sr.left + sr.right) / 2, c.kind == Combo ? sr.top + 8 : (sr.top + sr.bottom) / 2};
    std::map<int, bool> before;
    for (int id : checks) before[id] = w.checked(id);
    const size_t sent = host.sent().size();
    const std::set<::Window> popups = popupsOnScreen(connection.get());
    ASSERT_TRUE(xdotool({"mousemove", std::to_string(centre.x), std::to_string(centre.y), "click", "1"}));
    ASSERT_TRUE(pumpUntil([&] { return GetFocus() == h; }))
        << "at " << centre.x << "," << centre.y << " focus " << GetDlgCtrlID(GetFocus()) << " capture "
        << GetDlgCtrlID(GetCapture()) << " dropped " << SendMessage(h, CB_GETDROPPEDSTATE, 0, 0) << " rect " << sr.left
        << "," << sr.top << "-" << sr.right << "," << sr.bottom;
    ++clicked;
    switch (c.kind) {
      case Button:
        EXPECT_TRUE(pumpUntil([&] { return host.sent().size() > sent; })) << "the button's request";
        // Its answer may move the cards: the next place is read after it.
        ASSERT_TRUE(w.settle());
        break;
      case Check: {
        // This box and no other, with the state the click gave it.
        const auto hasRequest = [&](size_t from, std::optional<bool> enabled) {
          for (const auto& [box, on] : boxRequests(host, from))
            if (box == c.id && (!enabled || on == *enabled)) return true;
          return false;
        };
        EXPECT_TRUE(pumpUntil([&] { return hasRequest(sent, !before[c.id]); }));
        for (const auto& [box, on] : boxRequests(host, sent)) EXPECT_EQ(c.id, box) << on;
        // Space on the focused box toggles it too (from whatever a refresh
        // has shown meanwhile).
        const size_t clickedAt = host.sent().size();
        ASSERT_TRUE(xdotool({"key", "space"}));
        EXPECT_TRUE(pumpUntil([&] { return hasRequest(clickedAt, std::nullopt); }));
        break;
      }
      case Combo:
        EXPECT_TRUE(pumpUntil([&] { return SendMessage(h, CB_GETDROPPEDSTATE, 0, 0) != 0; }));
        // Its own window on the screen: one that was not there before the click.
        ::Window list = 0;
        EXPECT_TRUE(pumpUntil([&] {
          for (::Window p : popupsOnScreen(connection.get()))
            if (!popups.count(p)) list = p;
          return list != 0;
        })) << "its own window";
        ASSERT_TRUE(xdotool({"key", "Escape"}));
        EXPECT_TRUE(pumpUntil([&] { return SendMessage(h, CB_GETDROPPEDSTATE, 0, 0) == 0; }));
        // Gone from the screen too before the next click, as a user would see.
        EXPECT_TRUE(pumpUntil([&] { return !popupsOnScreen(connection.get()).count(list); }));
        break;
    }
  }
  EXPECT_GE(clicked, 15);
  ASSERT_TRUE(w.settle());  // no request still reaching the host after the test
}
