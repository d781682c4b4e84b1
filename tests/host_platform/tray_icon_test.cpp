// The tray icon on a private session bus with a panel the test plays: the
// item registers with each watcher that appears, its tip changes raise the
// signal, its menu is the owner's (asked for as a right click would), a
// choice comes back as WM_COMMAND, and balloons are notifications.

#include "host/platform/tray/tray_icon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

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
std::atomic<UINT> g_command{0};

// The icon's owner on a thread of its own, answering a right click with
// its menu as the host does.
LRESULT ownerProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kCallback && lp == WM_RBUTTONUP) {
    TrayIcon::showMenu({{L"Estado: activo", 0, false, true},
                        {L"", 0, true, false},
                        {L"Abrir_estado", 41, false, false},
                        {L"Salir", 42, false, false}});
    return 0;
  }
  if (msg == WM_COMMAND) {
    g_command = static_cast<UINT>(wp);
    return 0;
  }
  return DefWindowProc(h, msg, wp, lp);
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
  TrayIcon::remove();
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
}
