// The host program in app mode on a desktop of the test's own: under a real
// window manager (openbox), at the screen DPI the X resources give, and
// with its tray icon in a panel on a private session bus (its menu through
// the single and the group dbusmenu calls, following the console) or in an
// X tray.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "net_client.h"
#include "support/day_log.h"
#include "support/desktop_session.h"
#include "support/test_env.h"
#include "support/test_panel.h"
#include "support/test_x_tray.h"

// Last: Xlib's macros would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::countInDayLogs;
using testsupport::DesktopOptions;
using testsupport::DesktopSession;
using testsupport::IsolatedEnv;
using testsupport::waitForDayLog;

namespace {

constexpr const char* kServing = "[INFO] [Orchestrator] Servidor iniciado (due\xc3\xb1o de consola)";
constexpr const char* kExited = "Salida del Host_Nativo (modo app)";

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// One host in app mode on `desk`, in an environment of its own.
struct DesktopHost {
  DesktopHost(const DesktopSession& desk, std::vector<std::string> extra = {},
              const std::map<std::string, std::string>& moreVars = {})
      : desk(desk) {
    vars = env.vars();
    for (const auto& [k, v] : desk.vars()) vars[k] = v;
    for (const auto& [k, v] : moreVars) vars[k] = v;
    std::vector<std::string> argv = {TEST_HOST_EXE, "--app", "--port", std::to_string(servertest::freePortPair().first)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    host = std::make_unique<ChildProcess>(argv, vars);
  }
  // The status window's X id, once the desktop shows it (0 when it does not).
  unsigned long statusWindow() {
    unsigned long id = 0;
    eventually([&] {
      const std::string out = desk.run({"xdotool", "search", "--onlyvisible", "--classname", "tavora_vedoze_host"});
      id = out.empty() ? 0 : std::stoul(out);
      return id != 0;
    });
    return id;
  }
  std::string state(unsigned long id) { return desk.run({"xprop", "-id", std::to_string(id), "WM_STATE"}); }
  bool viewable(unsigned long id) {
    return desk.run({"xwininfo", "-id", std::to_string(id)}).find("Map State: IsViewable") != std::string::npos;
  }
  bool active(unsigned long id) {
    const std::string out = desk.run({"xprop", "-root", "_NET_ACTIVE_WINDOW"});
    const size_t at = out.find("# ");
    return at != std::string::npos && std::stoul(out.substr(at + 2), nullptr, 16) == id;
  }
  void secondStart() {
    const auto r = testsupport::runProcess({TEST_HOST_EXE}, vars, 20s);
    EXPECT_EQ(0, r.exitCode) << r.err;
  }
  std::string log() const { return testsupport::allDayLogs(env); }

  const DesktopSession& desk;
  IsolatedEnv env;
  std::map<std::string, std::string> vars;
  std::unique_ptr<ChildProcess> host;
};

// The close box, as the window manager's own button sends it.
void closeBox(const DesktopSession& desk, unsigned long id) {
  Display* d = XOpenDisplay(desk.display().c_str());
  ASSERT_TRUE(d);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = id;
  e.xclient.message_type = XInternAtom(d, "_NET_CLOSE_WINDOW", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = CurrentTime;
  e.xclient.data.l[1] = 2;
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XCloseDisplay(d);
}

// Pixels of the screen, through a connection of the test's own.
struct ScreenPixels {
  struct POINT {
    int x, y;
  };
  explicit ScreenPixels(const DesktopSession& desk) : d(XOpenDisplay(desk.display().c_str())) {
    // A point off the screen is no pixel, not the end of the test program.
    XSetErrorHandler([](Display*, XErrorEvent*) -> int { return 0; });
  }
  ~ScreenPixels() {
    if (d) XCloseDisplay(d);
  }
  unsigned long pixel(int x, int y) {
    XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!img) return 0xFFFFFFFF;
    const unsigned long p = XGetPixel(img, 0, 0) & 0xFFFFFF;
    XDestroyImage(img);
    return p;
  }
  POINT origin(unsigned long id) {
    int x = 0, y = 0;
    ::Window child;
    XTranslateCoordinates(d, id, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    return POINT{x, y};
  }
  // The mapped override-redirect top-level windows but `except`.
  std::vector<::Window> popups(::Window except) {
    std::vector<::Window> out;
    ::Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return out;
    for (unsigned i = 0; i < n; ++i) {
      XWindowAttributes a{};
      if (children[i] != except && XGetWindowAttributes(d, children[i], &a) && a.override_redirect &&
          a.map_state == IsViewable)
        out.push_back(children[i]);
    }
    if (children) XFree(children);
    return out;
  }
  Display* d;
};

}  // namespace

TEST(AppDesktop, UnderOpenboxTheCloseBoxHidesAndASecondStartBringsTheWindowBack) {
  DesktopSession desk;
  DesktopHost h(desk);
  ASSERT_TRUE(waitForDayLog(h.env, "Vista de estado GDI creada (respaldo)", 20s)) << h.log();
  const unsigned long id = h.statusWindow();
  ASSERT_NE(0u, id) << h.log();

  // The title and identity as the desktop reads them.
  const std::string props = desk.run({"xprop", "-id", std::to_string(id), "_NET_WM_NAME", "WM_CLASS", "_NET_WM_PID"});
  EXPECT_NE(std::string::npos, props.find("_NET_WM_NAME(UTF8_STRING) = \"Tavora Vedoze \xe2\x80\x94 Estado\"")) << props;
  EXPECT_NE(std::string::npos, props.find("WM_CLASS(STRING) = \"tavora_vedoze_host\", \"TavoraVedoze\"")) << props;
  EXPECT_NE(std::string::npos, props.find("_NET_WM_PID(CARDINAL) = " + std::to_string(h.host->pid()))) << props;

  // The close box hides it; the host goes on, and a second start shows it, active.
  closeBox(desk, id);
  ASSERT_TRUE(eventually([&] { return !h.viewable(id); }));
  EXPECT_EQ(0u, countInDayLogs(h.env, kExited));
  h.secondStart();
  EXPECT_TRUE(eventually([&] { return h.viewable(id) && h.active(id); })) << h.log();

  // Minimised, then a second start: restored and active.
  desk.run({"xdotool", "windowminimize", std::to_string(id)});
  ASSERT_TRUE(eventually([&] { return h.state(id).find("Iconic") != std::string::npos; })) << h.state(id);
  h.secondStart();
  EXPECT_TRUE(eventually([&] { return h.viewable(id) && h.state(id).find("Normal") != std::string::npos && h.active(id); }))
      << h.state(id);

  // Sized by the window manager: the view lays itself out again, the page's
  // background right of its cards and its scroll bar at the new right edge
  // (both inside a card at the first width).
  desk.run({"xdotool", "windowsize", std::to_string(id), "700", "700"});
  ScreenPixels screen(desk);
  ASSERT_TRUE(screen.d);
  EXPECT_TRUE(eventually([&] {
    const auto o = screen.origin(id);
    int rows = 0, wrong = 0;
    for (int y = 40; y < 600; y += 8) {
      if (screen.pixel(o.x + 31, o.y + y) != 0xFFFFFF) continue;
      ++rows;
      wrong += screen.pixel(o.x + 640, o.y + y) != 0xFFFFFF || screen.pixel(o.x + 670, o.y + y) != 0xF5F5F5 ||
               screen.pixel(o.x + 690, o.y + y) == 0xFFFFFF;
    }
    return rows > 10 && wrong == 0;
  })) << desk.run({"xwininfo", "-id", std::to_string(id)});

  // Neither a panel nor an X tray here: the icon is held, and that is said once.
  EXPECT_EQ(1u, countInDayLogs(h.env, "Sin bandeja del escritorio")) << h.log();
  const auto r = h.host->stop(SIGTERM);
  EXPECT_EQ(0, r.exitCode) << r.err;
}

TEST(AppDesktop, XftDpiOf144GivesThe144DpiLayout) {
  DesktopSession desk(DesktopOptions{true, false, "Xft.dpi: 144\n"});
  DesktopHost h(desk);
  ASSERT_TRUE(waitForDayLog(h.env, "Vista de estado GDI creada (respaldo)", 20s)) << h.log();
  const unsigned long id = h.statusWindow();
  ASSERT_NE(0u, id);
  ScreenPixels screen(desk);
  ASSERT_TRUE(screen.d);
  // The cards start S(16) right of the client's edge (one border pixel in):
  // 24 pixels at 144 DPI, 16 at 96. Column 31 lies inside a card either
  // way; column 21 only at 96 DPI.
  const auto o = screen.origin(id);
  int rows = 0, insideAt21 = 0;
  ASSERT_TRUE(eventually([&] {
    rows = insideAt21 = 0;
    for (int y = 40; y < 600; y += 4) {
      if (screen.pixel(o.x + 31, o.y + y) != 0xFFFFFF) continue;
      ++rows;
      insideAt21 += screen.pixel(o.x + 21, o.y + y) == 0xFFFFFF;
    }
    // Until the cards are drawn (a loading page comes first).
    return rows > 10 && insideAt21 == 0;
  })) << rows << " card rows, " << insideAt21 << " of them white at column 21";
  EXPECT_EQ(0xF5F5F5u, screen.pixel(o.x + 21, o.y + 300));
  h.host->stop(SIGTERM);
}

TEST(AppDesktop, TrayItemInAPanelOnTheSessionBus) {
  DesktopSession desk(DesktopOptions{true, true, ""});
  auto panel = std::make_unique<testsupport::TestPanel>(desk.busAddress());
  ASSERT_TRUE(panel->ok());
  panel->holdNotifications(true);
  DesktopHost h(desk);
  ASSERT_TRUE(waitForDayLog(h.env, kServing, 20s)) << h.log();
  std::string service;
  ASSERT_TRUE(eventually([&] {
    auto regs = panel->registrations();
    if (!regs.empty()) service = regs.back();
    return !service.empty();
  })) << h.log();
  EXPECT_EQ(0u, service.rfind("org.kde.StatusNotifierItem-", 0)) << service;

  // What the panel shows: the tip, the picture at each size, the title.
  EXPECT_TRUE(eventually([&] { return panel->toolTipTitle(service) == "Tavora Vedoze (nativo) \xe2\x80\x94 activo"; }))
      << panel->toolTipTitle(service);
  EXPECT_GE(panel->toolTipSignals(), 1);
  EXPECT_EQ("Active", panel->stringProperty(service, "Status"));
  EXPECT_EQ((std::vector<int>{16, 22, 32, 48}), panel->iconSizes(service));
  // The start-up balloon as a notification, which the service holds
  // unanswered from here on.
  ASSERT_TRUE(eventually([&] { return panel->heldNotifications() == 1; })) << h.log();
  const auto n = panel->notifications().front();
  EXPECT_EQ("Tavora Vedoze", n.appName);
  EXPECT_EQ("Tavora Vedoze", n.summary);
  EXPECT_EQ("Tavora Vedoze se ha iniciado y est\xc3\xa1 listo para firmar documentos.", n.body);
  EXPECT_EQ("dialog-information", n.icon);
  EXPECT_EQ(1, n.urgency);

  EXPECT_TRUE(waitForDayLog(h.env, "Aviso de bandeja: Tavora Vedoze se ha iniciado", 20s)) << h.log();

  // Activate is the left click: it brings the status window back (the
  // window's thread is not waiting for the notification).
  const unsigned long id = h.statusWindow();
  ASSERT_NE(0u, id);
  closeBox(desk, id);
  ASSERT_TRUE(eventually([&] { return !h.viewable(id); }));
  ASSERT_TRUE(panel->activate(service));
  EXPECT_TRUE(eventually([&] { return h.viewable(id); }));

  // The menu with the entries and commands of the icon's menu.
  auto menu = panel->menu(service);
  ASSERT_EQ(5u, menu.size());
  EXPECT_EQ("Estado: activo", menu[0].label);
  EXPECT_FALSE(menu[0].enabled);
  EXPECT_TRUE(menu[1].separator);
  EXPECT_EQ("Abrir estado", menu[2].label);
  EXPECT_EQ("Abrir configuraci\xc3\xb3n", menu[3].label);
  EXPECT_EQ("Salir", menu[4].label);

  // The panel restarts, its notification unanswered: the item registers with the new one.
  const std::string first = service;
  panel.reset();
  panel = std::make_unique<testsupport::TestPanel>(desk.busAddress());
  ASSERT_TRUE(panel->ok());
  ASSERT_TRUE(eventually([&] { return !panel->registrations().empty(); })) << h.log();
  EXPECT_EQ(first, panel->registrations().back());

  // "Salir" ends the host cleanly.
  ASSERT_TRUE(panel->clickMenuItem(service, menu[4].id));
  ASSERT_TRUE(eventually([&] { return countInDayLogs(h.env, kExited) == 1; }, 20s)) << h.log();
  const auto r = h.host->stop(0, 20s);
  EXPECT_EQ(0, r.exitCode) << r.err;
}

TEST(AppDesktop, TrayMenuThroughBothCallFormsFollowsTheConsole) {
  using Calls = testsupport::TestPanel::MenuCalls;
  for (const Calls calls : {Calls::Single, Calls::Group}) {
    SCOPED_TRACE(calls == Calls::Single ? "AboutToShow and Event" : "AboutToShowGroup and EventGroup");
    DesktopSession desk(DesktopOptions{true, true, ""});
    testsupport::TestPanel panel(desk.busAddress());
    ASSERT_TRUE(panel.ok());
    panel.holdNotifications(true);
    // This session has the console until the test hands it to session 2.
    testsupport::TempDir sessions;
    testsupport::writeFile(sessions.path() / "console", "1\n");
    testsupport::writeFile(sessions.path() / "console-uid", "0\n");
    DesktopHost h(desk, {},
                  {{"TAVORA_FAKE_SESSION_DIR", sessions.path().string()}, {"TAVORA_FAKE_SESSION_ID", "1"}});
    ASSERT_TRUE(waitForDayLog(h.env, kServing, 20s)) << h.log();
    std::string service;
    ASSERT_TRUE(eventually([&] {
      auto regs = panel.registrations();
      if (!regs.empty()) service = regs.back();
      return !service.empty();
    })) << h.log();
    // A panel that reads the layout once and again only when told.
    ASSERT_TRUE(panel.followMenu(service)) << h.log();
    const auto idOf = [&](const std::string& label) {
      for (const auto& e : panel.followedMenu())
        if (e.label == label) return e.id;
      return -1;
    };
    EXPECT_EQ("Estado: activo", panel.followedMenu().at(0).label);
    const int open = idOf("Abrir estado"), quit = idOf("Salir");
    ASSERT_GT(open, 0);
    ASSERT_GT(quit, 0);

    const unsigned long window = h.statusWindow();
    ASSERT_NE(0u, window) << h.log();
    closeBox(desk, window);
    ASSERT_TRUE(eventually([&] { return !h.viewable(window); }));

    // An id of no entry is told back, and does nothing.
    auto choice = panel.chooseMenuItems(service, {97}, calls);
    EXPECT_TRUE(choice.aboutToShowOk);
    EXPECT_EQ(std::vector<int>{97}, choice.reported);
    // "Abrir estado" shows the status window.
    choice = panel.chooseMenuItems(service, {open}, calls);
    EXPECT_TRUE(choice.reported.empty());
    EXPECT_TRUE(eventually([&] { return h.viewable(window); })) << h.log();

    // The console goes: the panel is told, and shows the new state.
    testsupport::writeFile(sessions.path() / "console.tmp", "2\n");
    std::filesystem::rename(sessions.path() / "console.tmp", sessions.path() / "console");
    ASSERT_TRUE(waitForDayLog(h.env, "Servidor detenido y consola liberada", 20s)) << h.log();
    EXPECT_TRUE(eventually([&] {
      const auto m = panel.followedMenu();
      return !m.empty() && m[0].label == "Estado: en espera";
    })) << panel.layoutUpdatedSignals() << " LayoutUpdated; " << h.log();

    // "Salir" beside an unknown id: that one is told back, and the host ends
    // with 0, its start-up notification still unanswered.
    ASSERT_TRUE(eventually([&] { return panel.heldNotifications() == 1; })) << h.log();
    choice = panel.chooseMenuItems(service, {98, quit}, calls);
    EXPECT_EQ(std::vector<int>{98}, choice.reported);
    ASSERT_TRUE(eventually([&] { return countInDayLogs(h.env, kExited) == 1; }, 20s)) << h.log();
    const auto r = h.host->stop(0, 20s);
    EXPECT_EQ(0, r.exitCode) << r.err;
  }
}

// Trays built on GtkSocket (trayer) give the icon what its size hints ask
// for, 1 x 1 without; others say their icon size or force one (icewm).
TEST(AppDesktop, TrayIconDocksInAnXTrayAtTheSizeTheTrayGives) {
  const struct {
    const char* tray;
    testsupport::TestXTrayOptions options;
    int size;
  } cases[] = {
      {"GtkSocket, no size said", {}, 22},
      {"GtkSocket, icon size 32", {32, 0}, 32},
      {"forcing 24", {0, 24}, 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tray);
    DesktopSession desk;
    testsupport::TestXTray tray(desk.display(), c.options);
    ASSERT_TRUE(tray.ok());
    DesktopHost h(desk, {"--startup"});
    ASSERT_TRUE(eventually([&] { return tray.dockedIcon() != 0; })) << h.log();
    EXPECT_EQ(1, tray.dockRequests());
    EXPECT_EQ(c.size, tray.iconWidth());
    EXPECT_EQ(c.size, tray.iconHeight());
    const std::string props = desk.run({"xprop", "-id", std::to_string(tray.dockedIcon()), "_XEMBED_INFO"});
    EXPECT_NE(std::string::npos, props.find("= 0x0, 0x1")) << props;  // version 0, mapped
    // Drawn at that size: the icon's blue sheet reaches the middle of each edge.
    ScreenPixels screen(desk);
    ASSERT_TRUE(screen.d);
    using T = testsupport::TestXTray;
    const int n = c.size;
    EXPECT_TRUE(eventually([&] {
      const std::pair<int, int> edges[] = {{n / 2, 1}, {1, n / 2}, {n - 2, n / 2}, {n / 2, n - 2}};
      for (const auto& [x, y] : edges)
        if (screen.pixel(T::kSlotX + x, T::kSlotY + y) != 0x1F5FAF) return false;
      return true;
    })) << std::hex << screen.pixel(T::kSlotX + n / 2, T::kSlotY + 1);
    const auto r = h.host->stop(SIGTERM);
    EXPECT_EQ(0, r.exitCode) << r.err;
  }
}

namespace {

// The host's pop-up menus on the screen: the mapped override-redirect
// windows that were not there before the host's first menu.
struct MenuWatch {
  MenuWatch(ScreenPixels& screen) : screen(screen), before(screen.popups(0)) {}
  std::vector<::Window> menus() {
    auto now = screen.popups(0);
    now.erase(std::remove_if(now.begin(), now.end(),
                             [&](::Window w) { return std::find(before.begin(), before.end(), w) != before.end(); }),
              now.end());
    return now;
  }
  // Waits until exactly `count` menus are shown, none of them in `gone`.
  bool waitFor(size_t count, const std::vector<::Window>& gone = {}) {
    return eventually([&] {
      const auto m = menus();
      return m.size() == count && std::none_of(m.begin(), m.end(), [&](::Window w) {
               return std::find(gone.begin(), gone.end(), w) != gone.end();
             });
    });
  }
  XWindowAttributes geometry(::Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(screen.d, w, &a);
    return a;
  }
  ScreenPixels& screen;
  std::vector<::Window> before;
};

// The middle of the docked icon, as xdotool coordinates.
std::vector<std::string> iconCentre(const testsupport::TestXTray& tray) {
  using T = testsupport::TestXTray;
  return {std::to_string(T::kSlotX + tray.iconWidth() / 2), std::to_string(T::kSlotY + tray.iconHeight() / 2)};
}

}  // namespace

// The host's own menu (XEmbed trays) closes as TrackPopupMenu's does, and
// there is never more than one.
TEST(AppDesktop, TrayMenuInAnXTrayClosesAsAMenuDoes) {
  DesktopSession desk;
  testsupport::TestXTray tray(desk.display());
  ASSERT_TRUE(tray.ok());
  DesktopHost h(desk, {"--startup"});
  ASSERT_TRUE(waitForDayLog(h.env, kServing, 20s)) << h.log();
  ASSERT_TRUE(eventually([&] { return tray.dockedIcon() != 0; })) << h.log();
  ScreenPixels screen(desk);
  ASSERT_TRUE(screen.d);
  MenuWatch watch(screen);
  const auto icon = iconCentre(tray);
  auto rightClick = [&] { desk.run({"xdotool", "mousemove", icon[0], icon[1], "click", "3"}); };
  // Entries: the state (22), a separator (9), "Abrir estado", "Abrir configuración", "Salir",
  // inside a border and a pixel's edge.
  auto entryY = [](const XWindowAttributes& a, int index) {
    const int tops[] = {0, 22, 31, 53, 75};
    return std::to_string(a.y + 2 + tops[index] + 11);
  };

  const struct {
    const char* way;
    std::function<void(const XWindowAttributes& menu)> act;
    size_t menusAfter;
  } ways[] = {
      {"Escape", [&](const XWindowAttributes&) { desk.run({"xdotool", "key", "Escape"}); }, 0},
      {"a click outside", [&](const XWindowAttributes&) { desk.run({"xdotool", "mousemove", "300", "300", "click", "1"}); }, 0},
      {"a right click outside", [&](const XWindowAttributes&) { desk.run({"xdotool", "mousemove", "300", "300", "click", "3"}); }, 0},
      {"a second right click on the icon", [&](const XWindowAttributes&) { rightClick(); }, 1},
      {"a left click on the icon", [&](const XWindowAttributes&) { desk.run({"xdotool", "mousemove", icon[0], icon[1], "click", "1"}); }, 0},
      {"the arrows and Enter", [&](const XWindowAttributes&) { desk.run({"xdotool", "key", "Up", "Down", "Return"}); }, 0},
      {"an entry chosen", [&](const XWindowAttributes& a) {
         desk.run({"xdotool", "mousemove", std::to_string(a.x + 40), entryY(a, 2), "click", "1"});
       }, 0},
      // The focus goes: another program's window comes up and is activated.
      {"another window activated", [&](const XWindowAttributes&) {
         const ::Window other = XCreateSimpleWindow(screen.d, DefaultRootWindow(screen.d), 1300, 100, 200, 200, 0, 0, 0xFFFFFF);
         XMapWindow(screen.d, other);
         XSync(screen.d, False);
         ASSERT_TRUE(eventually([&] {
           XWindowAttributes a{};
           return XGetWindowAttributes(screen.d, other, &a) && a.map_state == IsViewable;
         }));
         desk.run({"xdotool", "windowactivate", std::to_string(other)});
       }, 0},
  };
  for (const auto& w : ways) {
    SCOPED_TRACE(w.way);
    rightClick();
    ASSERT_TRUE(watch.waitFor(1)) << watch.menus().size() << " menus; " << h.log();
    const ::Window menu = watch.menus()[0];
    w.act(watch.geometry(menu));
    EXPECT_TRUE(watch.waitFor(w.menusAfter, {menu})) << watch.menus().size() << " menus";
    // What is left open goes before the next way.
    if (!watch.menus().empty()) {
      desk.run({"xdotool", "key", "Escape"});
      ASSERT_TRUE(watch.waitFor(0));
    }
  }

  // "Salir" ends the host cleanly.
  rightClick();
  ASSERT_TRUE(watch.waitFor(1)) << h.log();
  const auto a = watch.geometry(watch.menus()[0]);
  desk.run({"xdotool", "mousemove", std::to_string(a.x + 40), entryY(a, 4), "click", "1"});
  ASSERT_TRUE(eventually([&] { return countInDayLogs(h.env, kExited) == 1; }, 20s)) << h.log();
  const auto r = h.host->stop(0, 20s);
  EXPECT_EQ(0, r.exitCode) << r.err;
}

// Another client holding the keyboard when the menu opens: the menu opens
// all the same, and closes on Escape once the keyboard is free.
TEST(AppDesktop, TrayMenuOpensWhileAnotherClientHoldsTheGrab) {
  DesktopSession desk;
  testsupport::TestXTray tray(desk.display());
  ASSERT_TRUE(tray.ok());
  DesktopHost h(desk, {"--startup"});
  ASSERT_TRUE(eventually([&] { return tray.dockedIcon() != 0; })) << h.log();
  ScreenPixels screen(desk);
  ASSERT_TRUE(screen.d);
  MenuWatch watch(screen);
  const auto icon = iconCentre(tray);
  desk.run({"xdotool", "mousemove", icon[0], icon[1]});
  Display* other = XOpenDisplay(desk.display().c_str());
  ASSERT_TRUE(other);
  ASSERT_EQ(GrabSuccess, XGrabKeyboard(other, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync, CurrentTime));
  XSync(other, False);
  desk.run({"xdotool", "click", "3"});
  ASSERT_TRUE(watch.waitFor(1)) << h.log();
  XUngrabKeyboard(other, CurrentTime);
  XSync(other, False);
  XCloseDisplay(other);
  desk.run({"xdotool", "key", "Escape"});
  EXPECT_TRUE(watch.waitFor(0));
  const auto r = h.host->stop(SIGTERM);
  EXPECT_EQ(0, r.exitCode) << r.err;
}

// The menu is drawn at the screen's DPI and stays on the screen: at the
// bottom edge it lies above the point clicked, and above a panel the window
// manager knows of. A menu still open when the host ends goes with it.
TEST(AppDesktop, TrayMenuFollowsTheScreenDpiAndStaysOnTheScreen) {
  const struct {
    const char* resources;
    int panel;  // height of a dock at the bottom edge that holds the tray
  } cases[] = {{"", 0}, {"Xft.dpi: 192\n", 0}, {"", 48}};
  XWindowAttributes at[3];
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    DesktopSession desk(DesktopOptions{true, false, cases[i].resources});
    testsupport::TestXTray tray(desk.display());
    ASSERT_TRUE(tray.ok());
    ScreenPixels screen(desk);
    ASSERT_TRUE(screen.d);
    if (cases[i].panel) {
      // A panel's dock window with its strut: the work area ends above it.
      const ::Window dock = XCreateSimpleWindow(screen.d, DefaultRootWindow(screen.d), 0, 1080 - cases[i].panel, 1920,
                                                cases[i].panel, 0, 0, 0);
      const Atom type = XInternAtom(screen.d, "_NET_WM_WINDOW_TYPE_DOCK", False);
      XChangeProperty(screen.d, dock, XInternAtom(screen.d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&type), 1);
      const long strut[12] = {0, 0, 0, cases[i].panel, 0, 0, 0, 0, 0, 0, 0, 1919};
      XChangeProperty(screen.d, dock, XInternAtom(screen.d, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(strut), 12);
      XMapWindow(screen.d, dock);
      XSync(screen.d, False);
      ASSERT_TRUE(eventually([&] {
        return desk.run({"xprop", "-root", "_NET_WORKAREA"}).find("0, 0, 1920, " + std::to_string(1080 - cases[i].panel)) !=
               std::string::npos;
      })) << desk.run({"xprop", "-root", "_NET_WORKAREA"});
    }
    DesktopHost h(desk, {"--startup"});
    ASSERT_TRUE(eventually([&] { return tray.dockedIcon() != 0; })) << h.log();
    MenuWatch watch(screen);
    const auto icon = iconCentre(tray);
    desk.run({"xdotool", "mousemove", icon[0], icon[1], "click", "3"});
    ASSERT_TRUE(watch.waitFor(1)) << h.log();
    at[i] = watch.geometry(watch.menus()[0]);
    EXPECT_LE(at[i].y + at[i].height, std::min(std::stoi(icon[1]), 1080 - cases[i].panel));
    EXPECT_LE(at[i].x + at[i].width, 1920);
    EXPECT_GE(at[i].y, 0);
    const auto r = h.host->stop(SIGTERM);
    EXPECT_EQ(0, r.exitCode) << r.err;
  }
  // Twice the size inside the one-pixel border.
  EXPECT_EQ(2 * (at[0].height - 2), at[1].height - 2);
  EXPECT_NEAR(2 * (at[0].width - 2), at[1].width - 2, 4);
}
