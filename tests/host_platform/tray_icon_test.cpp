// The tray icon on a private session bus with a panel the test plays: the
// item registers with each watcher that appears, its tip changes raise the
// signal, its menu is the owner's (asked for as a right click would) through
// the single and the group calls of dbusmenu, a change of it is told with
// LayoutUpdated, a choice comes back as WM_COMMAND, and balloons are
// notifications the owner's thread never waits for.

#include "host/platform/tray/tray_icon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/platform/windowing/message_loop.h"
#include "host/platform/windowing/window.h"
#include "support/desktop_session.h"
#include "support/test_panel.h"

using namespace tavora::win;
using tavora::platform::BalloonKind;
using tavora::platform::TrayIcon;
using tavora::platform::TrayMenuItem;
using tavora::platform::TrayShownAs;

namespace {

constexpr UINT kCallback = WM_APP + 7;
constexpr UINT kBalloonNow = WM_APP + 8;
constexpr UINT kPing = WM_APP + 9;
std::atomic<UINT> g_command{0};
std::atomic<bool> g_active{true};
std::mutex g_mu;
std::vector<UINT> g_commands;
// What the owner's thread saw when it handled kPing: 0 not yet, 1 the
// balloon still pending, 2 not pending.
std::atomic<int> g_pingSaw{0};

std::vector<UINT> commands() {
  std::lock_guard lk(g_mu);
  return g_commands;
}

// The icon's owner on a thread of its own, answering a right click with
// its menu as the host does (its first line follows g_active).
LRESULT ownerProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kCallback && lp == WM_RBUTTONUP) {
    TrayIcon::showMenu({{g_active ? L"Estado: activo" : L"Estado: en espera", 0, false, true},
                        {L"", 0, true, false},
                        {L"Abrir_estado", 41, false, false},
                        {L"Salir", 42, false, false}});
    return 0;
  }
  if (msg == WM_COMMAND) {
    g_command = static_cast<UINT>(wp);
    std::lock_guard lk(g_mu);
    g_commands.push_back(static_cast<UINT>(wp));
    return 0;
  }
  if (msg == kBalloonNow) {
    TrayIcon::showBalloon(L"Tavora Vedoze", L"Listo.");
    return 0;
  }
  if (msg == kPing) {
    const auto balloons = tavora::platform::trayStateForTesting().balloons;
    g_pingSaw = !balloons.empty() && balloons.back().pending ? 1 : 2;
    return 0;
  }
  return DefWindowProc(h, msg, wp, lp);
}

bool balloonsAnswered() {
  for (const auto& b : tavora::platform::trayStateForTesting().balloons)
    if (b.pending) return false;
  return true;
}

bool eventually(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class TrayOnBus : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("DBUS_SESSION_BUS_ADDRESS", desk_.busAddress().c_str(), 1);
    owner_ = std::thread([this] {
      WNDCLASSEX wc;
      wc.lpfnWndProc = ownerProc;
      wc.lpszClassName = L"TrayTestOwner";
      RegisterClassEx(&wc);
      hwnd_ = CreateWindowEx(0, L"TrayTestOwner", L"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
      MSG m;
      while (GetMessage(&m, nullptr, 0, 0) > 0) DispatchMessage(&m);
      DestroyWindow(hwnd_);
    });
    ASSERT_TRUE(eventually([&] { return hwnd_.load() != nullptr; }));
    g_command = 0;
    g_active = true;
    g_pingSaw = 0;
    std::lock_guard lk(g_mu);
    g_commands.clear();
  }
  // The item's service name, once the panel has it.
  std::string registered(testsupport::TestPanel& panel) {
    if (!eventually([&] { return !panel.registrations().empty(); })) return "";
    return panel.registrations().back();
  }
  void TearDown() override {
    TrayIcon::remove();
    PostMessage(hwnd_, WM_QUIT, 0, 0);
    owner_.join();
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  testsupport::DesktopSession desk_{testsupport::DesktopOptions{false, true, ""}};
  std::atomic<HWND> hwnd_{nullptr};
  std::thread owner_;
};

}  // namespace

TEST_F(TrayOnBus, ItemRegistersWithEachWatcherAndSignalsItsTip) {
  // No panel yet: the icon is held, and add() answers true all the same.
  ASSERT_TRUE(TrayIcon::add(hwnd_, kCallback, L"Tavora Vedoze (host nativo)"));
  EXPECT_EQ(TrayShownAs::Held, tavora::platform::trayStateForTesting().shownAs);

  auto panel = std::make_unique<testsupport::TestPanel>(desk_.busAddress());
  ASSERT_TRUE(panel->ok());
  ASSERT_TRUE(eventually([&] { return !panel->registrations().empty(); }));
  const std::string service = panel->registrations().back();
  EXPECT_TRUE(eventually([] { return tavora::platform::trayStateForTesting().shownAs == TrayShownAs::StatusNotifierItem; }));
  EXPECT_EQ("Tavora Vedoze (host nativo)", panel->toolTipTitle(service));
  EXPECT_EQ("tavora-vedoze", panel->stringProperty(service, "Id"));

  const int signals = panel->toolTipSignals();
  ASSERT_TRUE(TrayIcon::setTip(L"Tavora Vedoze (nativo) \u2014 en espera"));
  EXPECT_TRUE(eventually([&] { return panel->toolTipSignals() > signals; }));
  EXPECT_EQ("Tavora Vedoze (nativo) \xe2\x80\x94 en espera", panel->toolTipTitle(service));

  // The menu is the owner's; a mnemonic mark of its own is doubled.
  const auto menu = panel->menu(service);
  ASSERT_EQ(4u, menu.size());
  EXPECT_FALSE(menu[0].enabled);
  EXPECT_TRUE(menu[1].separator);
  EXPECT_EQ("Abrir__estado", menu[2].label);
  EXPECT_TRUE(menu[3].enabled);
  // A disabled entry and a separator choose nothing; "Salir" is WM_COMMAND 42.
  EXPECT_TRUE(panel->clickMenuItem(service, menu[0].id));
  EXPECT_TRUE(panel->clickMenuItem(service, menu[1].id));
  EXPECT_TRUE(panel->clickMenuItem(service, menu[3].id));
  EXPECT_TRUE(eventually([] { return g_command == 42u; }));

  // The panel goes: back to held; the next one gets the item again.
  panel.reset();
  EXPECT_TRUE(eventually([] { return tavora::platform::trayStateForTesting().shownAs == TrayShownAs::Held; }));
  panel = std::make_unique<testsupport::TestPanel>(desk_.busAddress());
  ASSERT_TRUE(eventually([&] { return !panel->registrations().empty(); }));
  EXPECT_EQ(service, panel->registrations().back());
}

TEST_F(TrayOnBus, BalloonsAreNotificationsWithTheirKind) {
  testsupport::TestPanel panel(desk_.busAddress());
  ASSERT_TRUE(panel.ok());
  ASSERT_TRUE(TrayIcon::add(hwnd_, kCallback, L"tip"));
  ASSERT_TRUE(TrayIcon::showBalloon(L"Tavora Vedoze", L"Listo."));
  ASSERT_TRUE(TrayIcon::showBalloon(L"Tavora Vedoze", L"Atenci\u00f3n.", BalloonKind::Warning));
  ASSERT_TRUE(eventually(balloonsAnswered));
  const auto held = tavora::platform::trayStateForTesting().balloons;
  ASSERT_EQ(2u, held.size());
  EXPECT_TRUE(held[0].shown);
  EXPECT_EQ(BalloonKind::Warning, held[1].kind);
  const auto n = panel.notifications();
  ASSERT_EQ(2u, n.size());
  const struct {
    const char* body;
    const char* icon;
    int urgency;
  } want[] = {{"Listo.", "dialog-information", 1}, {"Atenci\xc3\xb3n.", "dialog-warning", 2}};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ("Tavora Vedoze", n[i].appName);
    EXPECT_EQ("Tavora Vedoze", n[i].summary);
    EXPECT_EQ(want[i].body, n[i].body);
    EXPECT_EQ(want[i].icon, n[i].icon);
    EXPECT_EQ(want[i].urgency, n[i].urgency);
  }

  // Without the service the balloon is still held, not shown.
  tavora::platform::clearTrayBalloonsForTesting();
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string savedRuntime = runtime ? runtime : "";
  setenv("XDG_RUNTIME_DIR", "/nonexistent", 1);
  ASSERT_TRUE(TrayIcon::add(hwnd_, kCallback, L"tip"));
  if (runtime) setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
  else unsetenv("XDG_RUNTIME_DIR");
  ASSERT_TRUE(TrayIcon::showBalloon(L"Tavora Vedoze", L"Sin bus."));
  const auto after = tavora::platform::trayStateForTesting().balloons;
  ASSERT_EQ(1u, after.size());
  EXPECT_FALSE(after[0].shown);
  EXPECT_FALSE(after[0].pending);
}

TEST_F(TrayOnBus, ADesktopWithANotificationServiceAndNoTrayShowsTheBalloons) {
  testsupport::TestPanel service(desk_.busAddress(), false);
  ASSERT_TRUE(service.ok());
  ASSERT_TRUE(TrayIcon::add(hwnd_, kCallback, L"tip"));
  EXPECT_EQ(TrayShownAs::Held, tavora::platform::trayStateForTesting().shownAs);
  ASSERT_TRUE(TrayIcon::showBalloon(L"Tavora Vedoze", L"Sin bandeja."));
  ASSERT_TRUE(eventually(balloonsAnswered));
  const auto balloons = tavora::platform::trayStateForTesting().balloons;
  ASSERT_EQ(1u, balloons.size());
  EXPECT_TRUE(balloons[0].shown);
  ASSERT_EQ(1u, service.notifications().size());
  EXPECT_EQ("Sin bandeja.", service.notifications()[0].body);
  EXPECT_TRUE(service.registrations().empty());
}

TEST_F(TrayOnBus, ABalloonNeverHoldsTheOwnersThread) {
  testsupport::TestPanel panel(desk_.busAddress());
  ASSERT_TRUE(panel.ok());
  panel.holdNotifications(true);
  ASSERT_TRUE(TrayIcon::add(hwnd_, kCallback, L"tip"));

  // The owner shows a balloon; the service has it and does not answer. A
  // message posted to the owner after that is handled all the same.
  PostMessage(hwnd_, kBalloonNow, 0, 0);
  ASSERT_TRUE(eventually([&] { return panel.heldNotifications() == 1; }));
  PostMessage(hwnd_, kPing, 0, 0);
  ASSERT_TRUE(eventually([] { return g_pingSaw != 0; }));
  EXPECT_EQ(1, g_pingSaw.load()) << "handled while the notification was unanswered";
  EXPECT_EQ(1u, panel.heldNotifications());

  // The late answer still says it was shown.
  panel.answerHeldNotifications();
  ASSERT_TRUE(eventually(balloonsAnswered));
  auto balloons = tavora::platform::trayStateForTesting().balloons;
  ASSERT_EQ(1u, balloons.size());
  EXPECT_TRUE(balloons[0].shown);

  // One still unanswered when the icon goes: not shown, and nothing left behind.
  PostMessage(hwnd_, kBalloonNow, 0, 0);
  ASSERT_TRUE(eventually([&] { return panel.heldNotifications() == 1; }));
  TrayIcon::remove();
  balloons = tavora::platform::trayStateForTesting().balloons;
  ASSERT_EQ(2u, balloons.size());
  EXPECT_FALSE(balloons[1].pending);
  EXPECT_FALSE(balloons[1].shown);
}

TEST_F(TrayOnBus, MenuEntriesThroughTheSingleAndTheGroupCalls) {
  using Calls = testsupport::TestPanel::MenuCalls;
  testsupport::TestPanel panel(desk_.busAddress());
  ASSERT_TRUE(panel.ok());
  ASSERT_TRUE(TrayIcon::add(hwnd_, kCallback, L"tip"));
  const std::string service = registered(panel);
  ASSERT_FALSE(service.empty());
  ASSERT_EQ(4u, panel.menu(service).size());
  // The entries: 1 the grayed state, 2 a separator, 3 "Abrir_estado" (41), 4 "Salir" (42).
  const struct {
    std::vector<int> ids;
    std::vector<UINT> chosen;
    std::vector<int> reported;
  } cases[] = {
      {{3}, {41}, {}},
      {{4}, {42}, {}},
      {{1, 2}, {}, {}},        // nothing to choose
      {{99}, {}, {99}},        // no such entry
      {{0, 3, 98}, {41}, {98}},  // the root chooses nothing either
  };
  for (const Calls calls : {Calls::Single, Calls::Group}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << (calls == Calls::Single ? "single" : "group") << " case " << c.ids.front());
      {
        std::lock_guard lk(g_mu);
        g_commands.clear();
      }
      const auto choice = panel.chooseMenuItems(service, c.ids, calls);
      EXPECT_TRUE(choice.aboutToShowOk);
      EXPECT_EQ(c.reported, choice.reported);
      // A choice that will come was posted before the call's answer; a
      // marker choice after it shows that nothing else came between.
      ASSERT_TRUE(panel.clickMenuItem(service, 4));
      std::vector<UINT> want = c.chosen;
      want.push_back(42);
      EXPECT_TRUE(eventually([&] { return commands().size() >= want.size(); }));
      EXPECT_EQ(want, commands());
    }
  }
}

TEST_F(TrayOnBus, APanelThatKeepsTheLayoutHearsWhenTheMenuChanges) {
  testsupport::TestPanel panel(desk_.busAddress());
  ASSERT_TRUE(panel.ok());
  ASSERT_TRUE(TrayIcon::add(hwnd_, kCallback, L"Tavora Vedoze (nativo) \u2014 activo"));
  const std::string service = registered(panel);
  ASSERT_FALSE(service.empty());
  ASSERT_TRUE(panel.followMenu(service));
  EXPECT_EQ("Estado: activo", panel.followedMenu().at(0).label);

  // A new tip with the same menu tells nothing; the state's change does, once.
  const int before = panel.layoutUpdatedSignals();
  ASSERT_TRUE(TrayIcon::setTip(L"Tavora Vedoze (nativo) \u2014 activo."));
  g_active = false;
  ASSERT_TRUE(TrayIcon::setTip(L"Tavora Vedoze (nativo) \u2014 en espera"));
  EXPECT_TRUE(eventually([&] {
    const auto m = panel.followedMenu();
    return !m.empty() && m[0].label == "Estado: en espera";
  }));
  EXPECT_EQ(before + 1, panel.layoutUpdatedSignals());
  // Reading the menu again is no change, and reading it is not opening it.
  EXPECT_EQ("Estado: en espera", panel.menu(service).at(0).label);
  EXPECT_FALSE(tavora::platform::trayStateForTesting().menuOpen);
  ASSERT_TRUE(panel.clickMenuItem(service, 3));
  ASSERT_TRUE(eventually([] { return g_command == 41u; }));
  EXPECT_EQ(before + 1, panel.layoutUpdatedSignals());
}
