// The app-mode host in this process: its tray, timers on a steady clock the
// test moves forward, device notices and update requests, seen through the
// tray stand-in, the day log and a real WebSocket client.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <functional>
#include <algorithm>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/devices/tablet_services.h"
#include "host/host_settings.h"
#include "host/orchestrator.h"
#include "host/platform/clock.h"
#include "host/platform/device_io/device_notices.h"
#include "host/platform/install/installer.h"
#include "host/platform/windowing/message_loop.h"
#include "host/platform/session/named_mutex.h"
#include "host/platform/registry.h"
#include "host/platform/tray/tray_icon.h"
#include "host/platform/windowing/window.h"
#include "host/update/product_identity.h"
#include "host/update/updatecoord.h"
#include "net_client.h"
#include "support/msi_builder.h"
#include "update_fixture.h"
#include "support/day_log.h"
#include "support/http_stub.h"
#include "support/test_env.h"

using namespace std::chrono_literals;
using nlohmann::json;
using tavora::HostOrchestrator;
using testsupport::countInDayLogs;
using testsupport::waitForDayLog;
namespace win = tavora::win;
namespace platform = tavora::platform;

namespace {

// The steady clock stands still but for what the test skips ahead.
const std::chrono::steady_clock::time_point gClockBase = std::chrono::steady_clock::now();
std::atomic<int64_t> gSkippedMs{0};
std::chrono::steady_clock::time_point skippingClock() {
  return gClockBase + std::chrono::milliseconds(gSkippedMs.load());
}

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class AppHost {
 public:
  // prepare runs in the applied environment before the host starts.
  explicit AppHost(bool startup, const std::function<void(AppHost&)>& prepare = {}) {
    env.apply();
    port = servertestPort();
    if (prepare) prepare(*this);
    platform::setSteadyClockForTesting(&skippingClock);
    ui = std::thread([this, startup] {
      auto o = std::make_unique<HostOrchestrator>(port, "127.0.0.1", tavora::accessKey(), false);
      code = o->run(startup, 0);
      o.reset();
      done = true;
    });
    EXPECT_TRUE(eventually([&] { return (hwnd = win::FindWindow(tavora::kHostWindowClass, tavora::kHostWindowTitle)); }));
    if (expectServing) {
      EXPECT_TRUE(waitForDayLog(env, "Servidor iniciado (due\xc3\xb1o de consola)", 20s)) << log();
      // A test beside this one may have taken the free port meanwhile; the
      // host then serves on its next candidate, which its log names.
      const std::string text = log();
      const size_t at = text.rfind("Puertos: ws ");
      if (at != std::string::npos) port = std::atoi(text.c_str() + at + 12);
    }
    // Answered only from the message loop: start-up, timers included, is done.
    win::SendMessage(hwnd, win::WM_NULL, 0, 0);
  }
  ~AppHost() {
    if (!done) {
      win::PostMessage(hwnd, win::WM_COMMAND, 40002, 0);
    }
    if (ui.joinable()) ui.join();
    platform::setSteadyClockForTesting(nullptr);
    tavora::setTabletServicesForTesting(nullptr);
    tavora::updatecoord::setUpdaterTaskTriggerForTesting({});
  }
  void skip(std::chrono::milliseconds ms) {
    gSkippedMs += ms.count();
    win::WakeAllMessageLoops();
  }
  void post(win::UINT msg, win::WPARAM wp = 0, win::LPARAM lp = 0) { ASSERT_TRUE(win::PostMessage(hwnd, msg, wp, lp)); }
  // Returns once the UI thread has handled all that was posted to it and the
  // timers due on the clock as it stands, and waits in its loop again (a
  // round trip alone would not do: sent messages overtake posted ones).
  void sync() { ASSERT_TRUE(win::WaitForIdleLoopForTesting(win::GetWindowThreadProcessId(hwnd, nullptr), 30s)); }
  std::string log() const { return testsupport::allDayLogs(env); }

  static int servertestPort() { return servertest::freePortPair().first; }

  testsupport::IsolatedEnv env;
  int port = 0;
  bool expectServing = true;
  std::thread ui;
  std::atomic<int> code{-1};
  std::atomic<bool> done{false};
  win::HWND hwnd = nullptr;
};

// Reads text frames until one of the type arrives.
json nextOfType(servertest::RawClient& c, const std::string& type) {
  for (int i = 0; i < 20; ++i) {
    const std::string text = c.readText(5s);
    if (text.empty()) break;
    json j = json::parse(text, nullptr, false);
    if (j.is_object() && j.value("type", "") == type) return j;
  }
  return nullptr;
}

// A page that hears what every page hears: the host counts it among them
// before it greets it, not yet when it answers the handshake.
bool openPage(servertest::RawClient& c, int port) {
  return c.wsHandshake(port, "/?key=" + tavora::accessKey()) && nextOfType(c, "connected") != nullptr;
}

}  // namespace

TEST(AppMode, TrayMenuTipAndExit) {
  AppHost host(true);
  auto tray = platform::trayStateForTesting();
  ASSERT_TRUE(tray.present);
  EXPECT_EQ(L"Tavora Vedoze (nativo) \u2014 activo", tray.tip);

  ASSERT_TRUE(platform::clickTrayForTesting(win::WM_RBUTTONUP));
  ASSERT_TRUE(eventually([] { return platform::trayStateForTesting().menuOpen; }));
  tray = platform::trayStateForTesting();
  ASSERT_EQ(5u, tray.menu.size());
  const struct {
    const wchar_t* text;
    win::UINT id;
    bool separator, grayed;
  } expected[] = {{L"Estado: activo", 0, false, true},
                  {L"", 0, true, false},
                  {L"Abrir estado", 40000, false, false},
                  {L"Abrir configuraci\u00f3n", 40001, false, false},
                  {L"Salir", 40002, false, false}};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(expected[i].text, tray.menu[i].text) << i;
    EXPECT_EQ(expected[i].id, tray.menu[i].id) << i;
    EXPECT_EQ(expected[i].separator, tray.menu[i].separator) << i;
    EXPECT_EQ(expected[i].grayed, tray.menu[i].grayed) << i;
  }
  EXPECT_FALSE(platform::chooseTrayMenuItemForTesting(0)) << "the grayed status line does nothing";

  // "Abrir estado" shows the status window, whose browser control is missing.
  ASSERT_TRUE(platform::chooseTrayMenuItemForTesting(40000));
  const win::HWND status = win::FindWindow(tavora::kHostWindowClass, tavora::kStatusWindowTitle);
  ASSERT_NE(nullptr, status);
  EXPECT_TRUE(eventually([&] { return win::IsWindowVisible(status) != 0; }));
  host.sync();
  EXPECT_NE(std::string::npos, host.log().find("[WARN] [WebView2] CreateCoreWebView2Environment fallo (respaldo GDI)"));
  EXPECT_NE(std::string::npos, host.log().find("[INFO] [Orchestrator] Vista de estado GDI creada (respaldo)"));
  // Its close box only hides it.
  win::PostMessage(status, win::WM_CLOSE, 0, 0);
  EXPECT_TRUE(eventually([&] { return !win::IsWindowVisible(status); }));
  EXPECT_TRUE(win::IsWindow(status));

  ASSERT_TRUE(platform::clickTrayForTesting(win::WM_RBUTTONUP));
  ASSERT_TRUE(eventually([] { return platform::trayStateForTesting().menuOpen; }));
  ASSERT_TRUE(platform::chooseTrayMenuItemForTesting(40002));
  ASSERT_TRUE(eventually([&] { return host.done.load(); }));
  EXPECT_EQ(0, host.code.load());
  const std::string log = host.log();
  const size_t stopped = log.find("[INFO] [Orchestrator] Servidor detenido y consola liberada");
  EXPECT_NE(std::string::npos, stopped) << log;
  EXPECT_NE(std::string::npos, log.find("[INFO] [Orchestrator] Salida del Host_Nativo (modo app)", stopped)) << log;
  EXPECT_FALSE(platform::trayStateForTesting().present);
}

TEST(AppMode, StartupBalloonAfterTwoSecondsUnlessStartup) {
  for (const bool startup : {false, true}) {
    platform::clearTrayBalloonsForTesting();
    AppHost host(startup);
    host.skip(1900ms);
    host.sync();
    EXPECT_TRUE(platform::trayStateForTesting().balloons.empty()) << startup;
    host.skip(200ms);
    host.sync();
    const auto balloons = platform::trayStateForTesting().balloons;
    if (startup) {
      EXPECT_TRUE(balloons.empty());
    } else {
      ASSERT_EQ(1u, balloons.size()) << host.log();
      EXPECT_EQ(L"Tavora Vedoze", balloons[0].title);
      EXPECT_EQ(L"Tavora Vedoze se ha iniciado y est\u00e1 listo para firmar documentos.", balloons[0].text);
      EXPECT_FALSE(balloons[0].shown) << "no desktop bus in the test";
    }
  }
}

TEST(AppMode, DeviceNoticesAreDebouncedAndTabletsBroadcast) {
  AppHost host(true);
  auto tablets = std::make_shared<tavora::TabletServicesDouble>();
  tablets->stuDevices = {{"056a:00a5:0100", "STU-530", "STU-530"}};
  tablets->signotecDevices = {{0, "signotec_0", "Signotec Omega", "Signotec Omega", "SN-77", 2, 640, 480}};
  tavora::setTabletServicesForTesting(tablets);
  servertest::RawClient client;
  ASSERT_TRUE(openPage(client, host.port)) << host.log();

  const std::string rescan = "[INFO] [Orchestrator] Hotplug: re-enumerar dispositivos (debounce)";
  host.post(win::WM_DEVICECHANGE, 0x8000);  // an arrival notice alone: nothing
  for (int i = 0; i < 3; ++i) {
    host.post(win::WM_DEVICECHANGE, platform::DBT_DEVNODES_CHANGED);
    host.sync();
    host.skip(100ms);
  }
  host.skip(290ms);  // 390 ms after the third
  host.sync();
  EXPECT_EQ(0u, countInDayLogs(host.env, rescan));
  host.skip(20ms);
  ASSERT_TRUE(waitForDayLog(host.env, rescan, 5s));
  host.sync();
  EXPECT_EQ(1u, countInDayLogs(host.env, rescan));

  std::vector<json> connected;
  for (int i = 0; i < 2; ++i) connected.push_back(nextOfType(client, "deviceConnected"));
  EXPECT_EQ((json{{"type", "deviceConnected"}, {"deviceId", "signotec_0"}, {"deviceType", "signotec"}}), connected[0]);
  EXPECT_EQ((json{{"type", "deviceConnected"}, {"deviceId", "056a:00a5:0100"}, {"deviceType", "wacom"}}), connected[1]);
  EXPECT_EQ(1u, countInDayLogs(host.env, "Hotplug: conectada 056a:00a5:0100 (wacom)"));

  // The STU tablet goes; a display change counts as a device change.
  auto after = std::make_shared<tavora::TabletServicesDouble>(*tablets);
  after->stuDevices.clear();
  tavora::setTabletServicesForTesting(after);
  host.post(win::WM_DISPLAYCHANGE);
  host.sync();
  host.skip(450ms);
  EXPECT_EQ((json{{"type", "deviceDisconnected"}, {"deviceId", "056a:00a5:0100"}, {"deviceType", "wacom"}}),
            nextOfType(client, "deviceDisconnected"));
  EXPECT_TRUE(waitForDayLog(host.env, "Hotplug: desconectada 056a:00a5:0100 (wacom)", 5s));
  EXPECT_EQ(0u, countInDayLogs(host.env, "Hotplug: desconectada signotec_0"));
}

TEST(AppMode, WinTabNoticeOncePerDay) {
  AppHost host(true);
  const std::string warn = "[WARN] [WinTab] Wintab32.dll no disponible (error 126): no hay driver Wacom instalado.";
  auto notice = [&] {
    const size_t before = countInDayLogs(host.env, "Hotplug: re-enumerar dispositivos (debounce)");
    host.post(win::WM_DEVICECHANGE, platform::DBT_DEVNODES_CHANGED);
    host.sync();
    host.skip(500ms);
    EXPECT_TRUE(eventually(
        [&] { return countInDayLogs(host.env, "Hotplug: re-enumerar dispositivos (debounce)") == before + 1; }));
    host.sync();
  };
  notice();
  ASSERT_TRUE(waitForDayLog(host.env, warn, 5s)) << host.log();
  notice();
  EXPECT_EQ(2u, countInDayLogs(host.env, "Hotplug: re-enumerar dispositivos (debounce)"));
  EXPECT_EQ(1u, countInDayLogs(host.env, warn));
  EXPECT_NE(std::string::npos, host.log().find("Este aviso se emite una vez al dia.\n"));
  // Another day (the date kept is not today's): said once more.
  using platform::Registry;
  ASSERT_TRUE(Registry::readString(Registry::Hive::User, tavora::kHostRegistryKey, "WintabWarnDate").has_value());
  Registry::setValue(Registry::Hive::User, tavora::kHostRegistryKey, "WintabWarnDate",
                     platform::RegValue::string("2000-01-01"));
  notice();
  EXPECT_EQ(2u, countInDayLogs(host.env, warn));
}

// An update request quits only when the update task really started;
// otherwise the pages hear that it failed and the host keeps serving.
TEST(AppMode, UpdateRequestQuitsOnlyWhenTheTaskStarts) {
  for (const bool taskStarts : {false, true}) {
    AppHost host(true);
    std::atomic<int> triggered{0};
    tavora::updatecoord::setUpdaterTaskTriggerForTesting([&] {
      ++triggered;
      return taskStarts;
    });
    servertest::RawClient client;
    ASSERT_TRUE(openPage(client, host.port)) << host.log();
    host.post(win::WM_APP + 3);
    host.sync();
    host.skip(500ms);
    host.sync();
    EXPECT_EQ(0, triggered.load()) << "600 ms after the request, not before";
    host.skip(200ms);
    ASSERT_TRUE(waitForDayLog(host.env, "Actualizaci\xc3\xb3n solicitada por la UI: disparando tarea y cerrando la app", 5s));
    if (taskStarts) {
      EXPECT_TRUE(eventually([&] { return host.done.load(); }));
      EXPECT_EQ(0, host.code.load());
    } else {
      const json status = nextOfType(client, "updateStatus");
      EXPECT_EQ((json{{"status", "error"},
                      {"message", "No se pudo disparar la tarea de actualizaci\xc3\xb3n"},
                      {"pending", true}}),
                status["data"])
          << status;
      host.sync();
      EXPECT_FALSE(host.done.load()) << "still serving";
      // Commands are still answered.
      ASSERT_TRUE(client.sendFrame(1, R"({"type":"getVersion","id":7})"));
      EXPECT_NE(nullptr, nextOfType(client, "getVersionResponse"));
    }
    EXPECT_EQ(1, triggered.load());
  }
}

// One minute after start the update check runs on its own thread and its
// result reaches every page; a check that finds nothing shows no balloon.
TEST(AppMode, FirstUpdateCheckAfterAMinuteIsBroadcast) {
  AppHost host(true);
  using platform::Registry;
  // Machine policy turns the check off, so no feed is asked.
  ASSERT_TRUE(Registry::setValue(Registry::Hive::Machine, tavora::kHostRegistryKey, "DisableUpdates",
                                 platform::RegValue::dword(1)));
  servertest::RawClient client;
  ASSERT_TRUE(openPage(client, host.port)) << host.log();
  host.skip(59000ms);
  host.sync();
  host.skip(1500ms);
  const json status = nextOfType(client, "updateStatus");
  ASSERT_TRUE(status.is_object());
  EXPECT_FALSE(status.contains("id"));
  EXPECT_EQ("no-update", status["data"].value("status", ""));
  EXPECT_EQ(false, status["data"].value("pending", true));
  EXPECT_TRUE(status["data"].contains("message"));
  host.sync();
  EXPECT_TRUE(platform::trayStateForTesting().balloons.empty());
}

// An older host that the silent removal can't take away (another user's, a
// file of it in use) is named in a WARN line and a warning balloon.
TEST(AppMode, OlderHostThatStaysIsWarnedAbout) {
  testsupport::TempDir work;
  std::filesystem::path legacyDir;
  AppHost host(true, [&](AppHost& h) {
    legacyDir = h.env.root() / "legacy";
    std::filesystem::create_directories(legacyDir);
    std::filesystem::create_directories(h.env.dataDir());
    setenv("TAVORA_INSTALL_DIR", legacyDir.string().c_str(), 1);
    testsupport::MsiOptions o;
    o.version = "1.9.0";
    o.upgradeCode = tavora::updatecoord::kLegacyElectronUpgradeCode;
    ASSERT_EQ(0, platform::installPackage(testsupport::buildMsi(work.path(), "legacy.msi", o).string()));
    std::filesystem::remove(legacyDir / "payload.txt");
    std::filesystem::create_directories(legacyDir / "payload.txt" / "inside");
  });
  const std::string warn =
      "[WARN] [LegacyCleanup] No se pudo retirar la instalacion ANTIGUA (Host_Electron): probablemente la instalo OTRO "
      "usuario del equipo. Desinstala 'Tavora Vedoze' desde Aplicaciones instaladas con ese usuario para evitar que "
      "los clientes hablen con la version antigua.\n";
  ASSERT_TRUE(waitForDayLog(host.env, warn, 20s)) << host.log();
  host.sync();
  const auto balloons = platform::trayStateForTesting().balloons;
  ASSERT_EQ(1u, balloons.size());
  EXPECT_EQ(L"Tavora Vedoze - versi\u00f3n antigua detectada", balloons[0].title);
  EXPECT_EQ(L"Sigue instalada una versi\u00f3n anterior de Tavora Vedoze. Desinst\u00e1lala desde Aplicaciones "
            L"instaladas: si no, los clientes pueden seguir conect\u00e1ndose a la versi\u00f3n antigua.",
            balloons[0].text);
  EXPECT_EQ(platform::BalloonKind::Warning, balloons[0].kind);
  EXPECT_EQ(1u, countInDayLogs(host.env, warn));
  unsetenv("TAVORA_INSTALL_DIR");
}

// Quitting while the periodic check downloads stops the transfer: the host
// ends at once, gives up its instance, and leaves no partial download.
TEST(AppMode, QuitDuringADownloadEndsAtOnce) {
  updatetest::UpdateMachine feed;  // the TLS feed and its trusted CA
  testsupport::writeFile(feed.work / "big.msi", std::string(600, 'M'));
  feed.serveFeed(feed.ymlFor("2.0.22", "Held-2.0.22.msi", "QUJD"));
  feed.serveFile("Held-2.0.22.msi", feed.work / "big.msi", {{"trickle", 0.2}});
  {
    AppHost host(true, [&](AppHost&) {
      platform::Registry::setValue(platform::Registry::Hive::Machine, tavora::kHostRegistryKey, "UpdateServerUrl",
                                   platform::RegValue::string(feed.feed->url("/tavora-vedoze/updates")));
    });
    host.skip(60000ms);
    auto downloading = [&] {
      const auto paths = feed.requestedPaths();
      return std::count(paths.begin(), paths.end(), "/tavora-vedoze/updates/Held-2.0.22.msi") > 0;
    };
    ASSERT_TRUE(eventually(downloading, 20s)) << host.log();
    ASSERT_TRUE(eventually([&] {
      for (const auto& e : std::filesystem::directory_iterator(host.env.dataDir() / "Updates")) {
        if (e.path().filename().string().find(".part-") != std::string::npos) return true;
      }
      return false;
    }));
    host.post(win::WM_COMMAND, 40002);
    EXPECT_TRUE(eventually([&] { return host.done.load(); }, 5s)) << "the download holds the host";
    ASSERT_TRUE(eventually([&] { return host.done.load(); }, 200s));
    EXPECT_EQ(0, host.code.load());
    for (const auto& e : std::filesystem::directory_iterator(host.env.dataDir() / "Updates")) {
      EXPECT_EQ(std::string::npos, e.path().filename().string().find(".part-")) << e.path();
    }
    // The instance lock is free again: the next start is not turned away.
    platform::NamedMutex instance(tavora::kSingleInstanceMutexName);
    EXPECT_TRUE(instance.valid());
    EXPECT_FALSE(instance.alreadyExisted());
  }
}

// Ports still held at the console's host: the retry line once for the whole
// wait, however many polls find them busy, and serving once they are free.
TEST(AppMode, PortBusyLineOncePerWait) {
  // The previous owner, gone from the lock but still answering on the port.
  std::unique_ptr<testsupport::HttpStub> previous;
  testsupport::TempDir work;
  AppHost host(true, [&](AppHost& h) {
    testsupport::writeFile(h.env.root() / "session" / "console", "1\n");
    testsupport::writeFile(work / "identify.json", R"({"service":"tavora-vedoze"})");
    previous = std::make_unique<testsupport::HttpStub>();
    previous->setRoute("/tavora/identify", {{"body_file", (work / "identify.json").string()}});
    h.port = previous->port();
    h.expectServing = false;
  });
  const std::string busy = "Puerto a\xc3\xban ocupado por el due\xc3\xb1o anterior; reintentando (FUS)...";
  ASSERT_TRUE(waitForDayLog(host.env, busy, 20s)) << host.log();
  for (int i = 0; i < 4; ++i) {
    host.skip(1000ms);
    host.sync();
  }
  EXPECT_EQ(1u, countInDayLogs(host.env, busy)) << host.log();
  EXPECT_EQ(0u, countInDayLogs(host.env, "Servidor iniciado")) << host.log();
  previous.reset();
  host.skip(1000ms);
  ASSERT_TRUE(waitForDayLog(host.env, "Servidor iniciado (due\xc3\xb1o de consola)", 10s)) << host.log();
  EXPECT_EQ(1u, countInDayLogs(host.env, busy));
}
