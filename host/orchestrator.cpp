/*
 * Runs the tray application: one hidden window whose message loop drives serving, updates, device
 * scans and the status window. The server runs only while this session owns the console, so
 * acquireAndServe() and releaseConsole() are called from session notices and from a one-second
 * poll. Worker threads hand their results to the window thread by posted messages, with the update
 * result under updateMutex and the server pointer under serverMutex. After an executable change on
 * disk the host starts its successor and leaves the loop. run() does the orderly stop and the
 * destructor then frees the views and windows.
 */
#include "host/orchestrator.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/data_dir.h"
#include "host/devices/tablet_services.h"
#include "host/devices/wintab_loader.h"
#include "host/host_settings.h"
#include "host/host_version.h"
#include "host/hostlog.h"
#include "host/logging_config.h"
#include "host/platform/clock.h"
#include "host/platform/desktop_open.h"
#include "host/platform/device_io/device_notices.h"
#include "host/platform/install/executable_file.h"
#include "host/platform/executable_path.h"
#include "host/platform/install/installer_lock.h"
#include "host/platform/session/instance_channel.h"
#include "host/platform/session/named_mutex.h"
#include "host/platform/process_control.h"
#include "host/platform/registry.h"
#include "host/platform/windowing/screens.h"
#include "host/platform/session/sessions.h"
#include "host/platform/thread_tuning.h"
#include "host/platform/tray/tray_icon.h"
#include "host/platform/windowing/gdi.h"
#include "host/platform/windowing/window.h"
#include "host/serve_mode.h"
#include "host/server/port_plan.h"
#include "host/server/ws_server.h"
#include "host/string_util.h"
#include "host/ui/gdi_status_view.h"
#include "host/ui/webview_host.h"
#include "host/update/updatecoord.h"

namespace tavora {

using json = nlohmann::json;
using platform::Registry;
using namespace win;

namespace {

constexpr const char* kCat = "Orchestrator";
// Private messages for the hidden window. Other threads and callbacks post these instead of
// calling the orchestrator, which keeps window, tray and timer work on the thread that runs the
// loop.
constexpr UINT kTrayMessage = WM_APP + 1;
constexpr UINT kUpdateStatusMessage = WM_APP + 2;
constexpr UINT kApplyUpdateMessage = WM_APP + 3;
constexpr UINT kLegacyStillInstalledMessage = WM_APP + 4;
constexpr UINT kLegacyPromptMessage = WM_APP + 5;

// Timers on the hidden window. The startup balloon, apply and hotplug timers kill themselves on
// their first tick, the update check re-arms itself with a longer period, and the console poll and
// executable check keep repeating.
enum TimerId : UINT_PTR {
  kTimerUpdateCheck = 1,
  kTimerStartupBalloon = 2,
  kTimerApplyUpdate = 3,
  kTimerConsolePoll = 4,
  kTimerHotplug = 5,
  kTimerExeCheck = 6,
};

// Menu choices come back in the low word of WM_COMMAND, so these values must stay below 65536.
// Zero is used in the menu for entries that carry no command.
enum CommandId : UINT { kCmdShowStatus = 40000, kCmdOpenConfiguration = 40001, kCmdExit = 40002 };

void info(const std::string& text) { hostlog::write("INFO", kCat, text); }

// Equality compares all four numbers, so a version given with fewer parts matches its zero-padded
// form: 2.0.21 equals 2.0.21.0.
struct FileVersion {
  uint32_t major = 0, minor = 0, build = 0, revision = 0;
  bool operator==(const FileVersion&) const = default;
};

// "2.0.21" (or up to four dotted numbers) as a file version.
bool parseFileVersion(const std::string& text, FileVersion& v) {
  uint32_t parts[4] = {0, 0, 0, 0};
  size_t i = 0, pos = 0;
  // For "2.0.21" the parts end at 1, 3 and 6; the last end is the text's size, so pos becomes 7
  // and the loop stops with 2, 0, 21 and a zero left over.
  while (pos <= text.size() && i < 4) {
    size_t end = text.find('.', pos);
    if (end == std::string::npos) end = text.size();
    const std::string part = text.substr(pos, end - pos);
    // At most nine digits are taken, so the largest part is 999999999, which fits in 32 bits and
    // keeps stoul from throwing. Empty parts are refused, which also covers empty text and "1..2".
    if (part.empty() || part.size() > 9 || part.find_first_not_of("0123456789") != std::string::npos) return false;
    parts[i++] = static_cast<uint32_t>(std::stoul(part));
    pos = end + 1;
    if (end == text.size()) break;
  }
  // A pos still inside the text means input was left after four parts: "1.2.3.4.5" stops with pos
  // 8 and size 9 and is refused, as is "1.2.3.4." with its trailing dot.
  if (i == 0 || pos <= text.size()) return false;
  v = {parts[0], parts[1], parts[2], parts[3]};
  return true;
}

std::string formatFileVersion(const FileVersion& v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.build) + "." +
         std::to_string(v.revision);
}

// One tablet as the last scan saw it. The key is the type joined to the serial number or, without
// one, to the id; scans are compared by key, so a tablet whose id changes but whose serial number
// stays is still the same device.
struct KnownDevice {
  std::string deviceId;
  std::string deviceType;
  std::string key;
};

}  // namespace

// The state behind the public class. Unless a field is atomic or has a mutex beside it, it belongs
// to the thread that runs the loop and must not be touched from a worker.
struct HostOrchestrator::Impl {
  Impl(int port, std::string bind, std::string key, bool gdi, std::vector<std::string> carried)
      : httpPort(port),
        bindAddress(std::move(bind)),
        accessKey(std::move(key)),
        forceGdi(gdi),
        carriedArguments(std::move(carried)) {}

  int httpPort;
  // Zero until resolvePorts() has chosen; wssPort() then falls back to the plain port plus 363,
  // for example 8443 for 8080.
  int httpsPort = 0;
  std::string bindAddress;
  std::string accessKey;
  bool forceGdi;
  // --port and --log-level as this host got them, for the new instance.
  std::vector<std::string> carriedArguments;

  // The hidden window receives timers, tray clicks and posted messages. The status window shares
  // its class and procedure, so windowProc() tells them apart by handle.
  HWND hwnd = nullptr;
  HWND statusHwnd = nullptr;
  std::unique_ptr<WebViewHost> webView = std::make_unique<WebViewHost>();
  std::unique_ptr<GdiStatusView> gdiView;
  std::vector<DtuDisplay> dtuDisplays;
  std::vector<KnownDevice> knownDevices;
  bool trayAdded = false;
  platform::NamedMutex consoleOwner{kConsoleOwnerMutexName};
  // The running server and whether it serves, shared with the GDI view's
  // workers, which may still be asking after this object is gone.
  struct Live {
    std::shared_ptr<WsServer> server;
    std::mutex serverMutex;
    std::atomic<bool> serving{false};
  };
  std::shared_ptr<Live> live = std::make_shared<Live>();
  // These are references into the shared block, not copies, so the window thread and the GDI
  // view's workers see the same server and the same flag. The block must be declared first for the
  // references to bind.
  std::shared_ptr<WsServer>& server = live->server;
  std::mutex& serverMutex = live->serverMutex;
  std::atomic<bool>& serving = live->serving;
  bool waitLogged = false;
  // The port-busy line once per wait: a retry that finds the ports still
  // held says nothing new.
  bool portBusyLogged = false;
  bool diagnosticLogged = false;
  // Claimed by startUpdateCheck() and cleared by the worker as its last step, so two checks do not
  // overlap.
  std::atomic<bool> updateCheckRunning{false};
  // Set when the loop ends: the check's transfer stops within a second.
  std::atomic<bool> stopUpdateCheck{false};
  // Guards the three result fields below, which the update thread writes and the window thread
  // reads.
  std::mutex updateMutex;
  updatecoord::State updateState = updatecoord::State::NoUpdate;
  std::string updateVersion;
  std::string updateMessage;
  bool webViewPending = false;
  std::wstring statusUrl;
  bool portsResolved = false;
  std::string exePath;
  // The baseline is the file as it was at start, or after a change that kept the same version.
  // exeLastSeen is the previous look, used to tell whether a file is still being written.
  platform::FileStamp exeBaseline;
  platform::FileStamp exeLastSeen;
  std::string restartDeferredReason;
  // Set after a failed launch and not cleared again, so this process does not retry every 30
  // seconds.
  bool restartLaunchFailed = false;

  // Zero when registration failed; windowProc() checks for that so message 0 is not taken for a
  // request to show the window.
  UINT showStatusMessage = 0;
  std::unique_ptr<platform::NamedMutex> singleInstance;
  platform::SessionMonitor sessions;
  platform::DeviceNoticeMonitor deviceNotices;
  platform::InstanceListener instanceListener;
  std::thread updateThread;

  int run(bool startup, uint32_t replacePid);
  static LRESULT staticWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  LRESULT windowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

  void resolvePorts();
  void acquireAndServe();
  void releaseConsole();
  int wssPort() const { return httpsPort ? httpsPort : httpPort + 363; }

  void updateTrayTip();
  void showBalloon(const std::wstring& text);
  void warnLegacyStillInstalled();
  void showTrayMenu();
  void openConfigurationPage();
  void createStatusWindow();
  void showStatusWindow();
  void ensureGdiView();
  void onTimer(UINT_PTR id);
  void onUpdateStatus();
  void onApplyUpdateTimer();

  void rescanDevices(bool broadcast);
  void warnIfWintabMissing();

  void noteRestartDeferred(const std::string& reason);
  bool checkRestartAfterUpdate(bool immediate);
  void startUpdateCheck();
  void runUpdateCheck();

  // Hands out a shared pointer so the caller can use the server without holding the mutex, even if
  // releaseConsole() drops the member meanwhile.
  std::shared_ptr<WsServer> currentServer() {
    std::lock_guard<std::mutex> lock(serverMutex);
    return server;
  }
  void broadcast(const json& message) {
    if (!serving.load()) return;
    if (auto s = currentServer()) s->broadcast(message.dump());
  }
};

// ---- start-up and the message loop ----

int HostOrchestrator::Impl::run(bool startup, uint32_t replacePid) {
  // The order matters: the file must be open before records are routed to it, and both must be in
  // place before the restored level is logged.
  hostlog::init();
  hostlog::installAsNativeSink();
  hostlog::restoreNativeLevel();
  info(startup ? "Arranque del Host_Nativo (modo app, --startup silencioso)" : "Arranque del Host_Nativo (modo app)");
  {
    const json v = buildVersionInfo();
    info(std::string("Version: ") + hostVersion() + " (build " + std::to_string(v.value("buildNumber", 0)) + ")");
  }
  const std::wstring showName = utf8ToWide(kShowStatusMessageName);
  showStatusMessage = RegisterWindowMessage(showName.c_str());
  exePath = platform::executablePath();

  // A successor waits up to 60 seconds for its predecessor before it tries the single-instance
  // mutex. Without the wait it would find the old host's mutex, take itself for a second copy and
  // exit, leaving no host running.
  if (replacePid != 0) {
    const std::string pid = std::to_string(replacePid);
    switch (platform::waitForProcessExit(replacePid, 60000)) {
      case platform::ProcessWaitResult::NotFound:
        info("Reinicio tras actualizar: la instancia anterior ya había terminado");
        break;
      case platform::ProcessWaitResult::Ended:
        info("Reinicio tras actualizar: la instancia anterior (pid " + pid + ") ha terminado");
        break;
      default:
        hostlog::write("WARN", kCat, "Reinicio tras actualizar: la instancia anterior (pid " + pid + ") no terminó en 60 s");
        break;
    }
  }

  // One instance per user. The packaged replacement of another instance does
  // not apply: there is no packaged build here.
  singleInstance = std::make_unique<platform::NamedMutex>(kSingleInstanceMutexName);
  // Only a manual start brings the running instance's window forward; an automatic start leaves
  // without disturbing the user.
  if (singleInstance->valid() && singleInstance->alreadyExisted()) {
    if (startup) {
      info("Ya hay una instancia en esta sesión; saliendo (arranque --startup)");
    } else {
      info("Ya hay una instancia en esta sesión; enfocando la existente y saliendo");
      platform::sendToRunningInstance(wideToUtf8(kHostWindowClass), kShowStatusMessageName);
    }
    singleInstance.reset();
    return 0;
  }

  startDtuCursorGuard();

  WNDCLASSEX wc;
  wc.lpfnWndProc = &Impl::staticWindowProc;
  wc.hInstance = GetModuleHandle(nullptr);
  wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
  wc.lpszClassName = kHostWindowClass;
  if (!RegisterClassEx(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS /* from an earlier run in this process */) {
    hostlog::write("ERROR", kCat, "RegisterClassExW fallo err=" + std::to_string(GetLastError()));
  }
  // The this pointer travels in the creation parameters, and staticWindowProc() stores it on
  // WM_NCCREATE so that later messages find this object.
  hwnd = CreateWindowEx(0, kHostWindowClass, kHostWindowTitle, 0, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance, this);
  if (!hwnd) {
    hostlog::write("ERROR", kCat, "No se pudo crear la ventana err=" + std::to_string(GetLastError()));
    return 1;
  }
  sessions.start(hwnd);
  deviceNotices.start(hwnd);
  instanceListener.start(wideToUtf8(kHostWindowClass), hwnd);

  trayAdded = platform::TrayIcon::add(hwnd, kTrayMessage, L"Tavora Vedoze (host nativo)");

  // From here the order counts. Ports are settled before the server binds them, and serving comes
  // before the status window, whose address is built from the chosen port. The poll starts last
  // and retries when the first attempt to serve did not succeed.
  updateTrayTip();
  resolvePorts();
  acquireAndServe();
  createStatusWindow();
  SetTimer(hwnd, kTimerConsolePoll, 1000, nullptr);
  if (!startup) showStatusWindow();

  {
    // The detached thread gets a copy of the handle and not this object, because nothing joins it
    // and it may outlast the orchestrator.
    const HWND target = hwnd;
    std::thread([target] {
      platform::nameCurrentThread("legacy-cleanup");
      removeLegacyElectronThread([target] { PostMessage(target, kLegacyStillInstalledMessage, 0, 0); });
    }).detach();
  }
  if (!isPackaged()) {
    SetTimer(hwnd, kTimerUpdateCheck, 60000, nullptr);
    // Both stamps start equal, so the first check sees no change. The restart logic depends on
    // this baseline being taken before an installer replaces the file.
    exeBaseline = platform::readFileStamp(exePath);
    exeLastSeen = exeBaseline;
    SetTimer(hwnd, kTimerExeCheck, 30000, nullptr);
  }
  if (!startup) SetTimer(hwnd, kTimerStartupBalloon, 2000, nullptr);

  MSG msg;
  // GetMessage gives 0 for WM_QUIT and a negative value on failure; the test for more than zero
  // ends the loop in both cases.
  while (GetMessage(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessage(&msg);
  }

  // The check may be in a long download: it ends now, not when the feed
  // lets it, so this host gives up its lock and the next start serves.
  stopUpdateCheck.store(true);
  // The join comes before the rest of the teardown because the worker still uses the window handle
  // and the update fields. Then the server is stopped and the console mutex given up, which lets
  // another session take over.
  if (updateThread.joinable()) updateThread.join();
  releaseConsole();
  stopDtuCursorGuard();
  if (trayAdded) {
    platform::TrayIcon::remove();
    trayAdded = false;
  }
  sessions.stop();
  deviceNotices.stop();
  instanceListener.stop();
  info("Salida del Host_Nativo (modo app)");
  return 0;
}

// Messages that arrive before WM_NCCREATE has stored the pointer, or after the destructor has
// cleared it, go to the default procedure and touch no orchestrator state.
LRESULT HostOrchestrator::Impl::staticWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_NCCREATE) {
    const auto* cs = reinterpret_cast<const CREATESTRUCT*>(lParam);
    SetWindowLongPtr(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  if (auto* self = reinterpret_cast<Impl*>(GetWindowLongPtr(hwnd, GWLP_USERDATA))) {
    return self->windowProc(hwnd, msg, wParam, lParam);
  }
  return DefWindowProc(hwnd, msg, wParam, lParam);
}

LRESULT HostOrchestrator::Impl::windowProc(HWND w, UINT msg, WPARAM wParam, LPARAM lParam) {
  // The registered message is known only at run time, so it cannot be a case label. A user who
  // asks for the window gets a pending restart first; the new instance then shows the window
  // itself, since an immediate restart omits --startup.
  if (showStatusMessage != 0 && msg == showStatusMessage) {
    if (!checkRestartAfterUpdate(true)) showStatusWindow();
    return 0;
  }
  if (msg == WM_DEVICECHANGE) {
    // One plugged tablet can cause a burst of notices. The scan waits for a 400 ms timer instead
    // of running on each of them.
    if (wParam == platform::DBT_DEVNODES_CHANGED) SetTimer(hwnd, kTimerHotplug, 400, nullptr);
    return 1;
  }
  if (msg == WM_DISPLAYCHANGE) {
    SetTimer(hwnd, kTimerHotplug, 400, nullptr);
    return DefWindowProc(w, msg, wParam, lParam);
  }
  // Everything for the status window is settled in this block, so its messages do not reach the
  // switch below. Its WM_DESTROY therefore does not end the loop, while the hidden window's does.
  if (statusHwnd && w == statusHwnd) {
    switch (msg) {
      case WM_SIZE:
        webView->resize();
        if (gdiView) gdiView->resize();
        return 0;
      case WM_PAINT: {
        // Once a view covers the window, the region is only marked as painted, which stops further
        // WM_PAINT messages. Before that a plain grey background is drawn.
        if (webView->loaded || gdiView) {
          ValidateRect(w, nullptr);
          return 0;
        }
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(w, &ps);
        HBRUSH brush = CreateSolidBrush(RGB(245, 245, 245));
        RECT rc{};
        GetClientRect(w, &rc);
        FillRect(dc, &rc, brush);
        DeleteObject(brush);
        EndPaint(w, &ps);
        return 0;
      }
      case WM_CLOSE:
        // Closing hides the window and keeps its view; the host goes on serving and the tray can
        // show it again.
        ShowWindow(w, SW_HIDE);
        return 0;
      case WM_ERASEBKGND:
        return 1;
      default:
        return DefWindowProc(w, msg, wParam, lParam);
    }
  }
  switch (msg) {
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case kCmdShowStatus:
          showStatusWindow();
          break;
        case kCmdOpenConfiguration:
          openConfigurationPage();
          break;
        case kCmdExit:
          PostQuitMessage(0);
          break;
        default:
          break;
      }
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    case WM_TIMER:
      onTimer(wParam);
      return 0;
    // These notices make a user switch take effect at once. The console poll reaches the same
    // result within about a second if a notice does not come.
    case WM_WTSSESSION_CHANGE:
      if (wParam == platform::WTS_CONSOLE_CONNECT) {
        info("WTS_CONSOLE_CONNECT: adquirir");
        acquireAndServe();
      } else if (wParam == platform::WTS_CONSOLE_DISCONNECT) {
        info("WTS_CONSOLE_DISCONNECT: liberar");
        releaseConsole();
      }
      return 0;
    case kTrayMessage: {
      const UINT mouse = LOWORD(static_cast<uintptr_t>(lParam));
      if (mouse == WM_RBUTTONUP) {
        showTrayMenu();
      } else if (mouse == WM_LBUTTONUP || mouse == WM_LBUTTONDBLCLK) {
        showStatusWindow();
      }
      return 0;
    }
    case kUpdateStatusMessage:
      onUpdateStatus();
      return 0;
    // Both the server's callback and the GDI view post this message, so an update requested from
    // either place runs through the same timer on the window thread.
    case kApplyUpdateMessage:
      SetTimer(hwnd, kTimerApplyUpdate, 600, nullptr);
      return 0;
    case kLegacyStillInstalledMessage:
      warnLegacyStillInstalled();
      return 0;
    case kLegacyPromptMessage:
      // Sent by the packaged build's detection only, which does not exist here.
      return 0;
    default:
      return DefWindowProc(w, msg, wParam, lParam);
  }
}

void HostOrchestrator::Impl::onTimer(UINT_PTR id) {
  switch (id) {
    case kTimerUpdateCheck:
      // The first tick comes 60 seconds after start; the timer is then set again with 86400000 ms,
      // which is 24 hours.
      KillTimer(hwnd, kTimerUpdateCheck);
      startUpdateCheck();
      SetTimer(hwnd, kTimerUpdateCheck, 86400000, nullptr);
      break;
    case kTimerStartupBalloon:
      KillTimer(hwnd, kTimerStartupBalloon);
      showBalloon(L"Tavora Vedoze se ha iniciado y est\u00e1 listo para firmar documentos.");
      break;
    case kTimerApplyUpdate:
      KillTimer(hwnd, kTimerApplyUpdate);
      onApplyUpdateTimer();
      break;
    case kTimerConsolePoll: {
      const uint32_t console = platform::activeConsoleSessionId();
      const uint32_t own = platform::currentSessionId();
      // With no console session there is nobody to yield to, so the current state is kept.
      // Otherwise the two branches act only when ownership and serving disagree, which makes the
      // tick cheap in the settled state.
      if (console == platform::kNoConsoleSession) break;
      if (console == own && !serving.load()) {
        acquireAndServe();
      } else if (console != own && serving.load()) {
        releaseConsole();
      }
      break;
    }
    case kTimerHotplug:
      KillTimer(hwnd, kTimerHotplug);
      info("Hotplug: re-enumerar dispositivos (debounce)");
      // A load failure is remembered, so it is reset before the scan; a tablet driver that became
      // available since then gets another chance.
      resetWinTabLoadFailure();
      rescanDevices(true);
      break;
    case kTimerExeCheck:
      checkRestartAfterUpdate(false);
      break;
    default:
      break;
  }
}

// ---- console ownership ----

void HostOrchestrator::Impl::resolvePorts() {
  // The choice is made once and httpPort is overwritten by it. A second pass would derive the
  // secure port from an already chosen port, and the addresses handed to the views would no longer
  // match.
  if (portsResolved) return;
  portsResolved = true;
  const PortPlan plan = loadPortPlan(httpPort, httpPort + 363, bindAddress);
  const auto [ws, wss] = plan.selectPorts([](const std::string& line) { info(line); });
  httpPort = ws;
  httpsPort = wss;
  bindAddress = plan.bindAddress;
  info("Puertos: ws " + std::to_string(httpPort) + " / wss " + std::to_string(httpsPort) + " (bind " + bindAddress +
       ")");
}

// Takes the console mutex and then starts the server. It may be called at any time on the window
// thread: it does nothing while serving, and a call that fails leaves the mutex free and the
// server pointer empty for the next poll to try again.
void HostOrchestrator::Impl::acquireAndServe() {
  if (serving.load()) return;
  const uint32_t console = platform::activeConsoleSessionId();
  const uint32_t own = platform::currentSessionId();
  if (!diagnosticLogged) {
    diagnosticLogged = true;
    info("acquireAndServe: sesionActual=" + std::to_string(own) + " consolaActiva=" + std::to_string(console) +
         " mutexValido=" + (consoleOwner.valid() ? "si" : "no") +
         " mutexLastErr=" + std::to_string(consoleOwner.createError()));
  }
  // A session in the background does not serve. When there is no console session at all the check
  // passes and the mutex alone decides.
  if (console != platform::kNoConsoleSession && console != own) return;
  if (!consoleOwner.valid() || !consoleOwner.owned()) {
    using W = platform::NamedMutex::WaitResult;
    // A zero timeout makes this a poll, so the message loop is not blocked while another owner
    // holds on. An abandoned mutex counts as acquired: its last owner ended without releasing it.
    const W r = consoleOwner.valid() ? consoleOwner.wait(0) : W::Failed;
    if (r != W::Acquired && r != W::Abandoned) {
      if (!waitLogged) {
        waitLogged = true;
        info("Consola activa; esperando a que el due\u00f1o anterior libere (FUS)...");
      }
      return;
    }
  }
  waitLogged = false;
  std::shared_ptr<WsServer> s;
  {
    std::lock_guard<std::mutex> lock(serverMutex);
    // The pointer is published before start() succeeds, but serving stays false until then, and
    // both broadcast() and the GDI view's requests check that flag.
    server = std::make_shared<WsServer>(httpPort, wssPort(), bindAddress, accessKey);
    s = server;
  }
  const HWND target = hwnd;
  s->setApplyUpdateCallback([target] { PostMessage(target, kApplyUpdateMessage, 0, 0); });
  if (s->start()) {
    serving.store(true);
    portBusyLogged = false;
    info("Servidor iniciado (due\u00f1o de consola)");
    // The page may have been loaded while nothing was listening, so it is loaded again now that
    // the server answers.
    webView->reload();
    if (gdiView) gdiView->refreshAsync();
  } else {
    {
      std::lock_guard<std::mutex> lock(serverMutex);
      server.reset();
    }
    s.reset();
    // Without this release a host that cannot bind would keep the mutex and shut out the one that
    // could serve.
    consoleOwner.release();
    if (!portBusyLogged) {
      portBusyLogged = true;
      info("Puerto a\u00fan ocupado por el due\u00f1o anterior; reintentando (FUS)...");
    }
  }
  updateTrayTip();
}

// Undoes acquireAndServe() in reverse: the server stops and frees its ports before the mutex is
// released, so the next owner does not find them still bound. Calling it while not serving only
// resets the two log flags and refreshes the tray.
void HostOrchestrator::Impl::releaseConsole() {
  waitLogged = false;
  portBusyLogged = false;
  std::shared_ptr<WsServer> s = currentServer();
  if (serving.load() && s) {
    s->stop();
    {
      std::lock_guard<std::mutex> lock(serverMutex);
      server.reset();
    }
    s.reset();
    serving.exchange(false);
    consoleOwner.release();
    info("Servidor detenido y consola liberada (sesi\u00f3n en segundo plano)");
    if (gdiView) gdiView->refreshAsync();
  }
  updateTrayTip();
}

// ---- tray, balloons and the status window ----

void HostOrchestrator::Impl::updateTrayTip() {
  if (trayAdded) {
    platform::TrayIcon::setTip(serving.load() ? L"Tavora Vedoze (nativo) \u2014 activo"
                                              : L"Tavora Vedoze (nativo) \u2014 en espera");
  }
  if (statusHwnd) InvalidateRect(statusHwnd, nullptr, 1);
}

void HostOrchestrator::Impl::showBalloon(const std::wstring& text) {
  if (!trayAdded) return;
  platform::TrayIcon::showBalloon(L"Tavora Vedoze", text);
  // The desktop may show no notifications at all: the log keeps what was said.
  info("Aviso de bandeja: " + wideToUtf8(text));
}

void HostOrchestrator::Impl::warnLegacyStillInstalled() {
  // The warning is logged before the tray check, so it is recorded even when no icon could be
  // added.
  hostlog::write("WARN", "LegacyCleanup",
                 "No se pudo retirar la instalacion ANTIGUA (Host_Electron): probablemente la instalo OTRO usuario del "
                 "equipo. Desinstala 'Tavora Vedoze' desde Aplicaciones instaladas con ese usuario para evitar que los "
                 "clientes hablen con la version antigua.");
  if (!trayAdded) return;
  platform::TrayIcon::showBalloon(L"Tavora Vedoze - versi\u00f3n antigua detectada",
                                  L"Sigue instalada una versi\u00f3n anterior de Tavora Vedoze. Desinst\u00e1lala desde "
                                  L"Aplicaciones instaladas: si no, los clientes pueden seguir conect\u00e1ndose a la "
                                  L"versi\u00f3n antigua.",
                                  platform::BalloonKind::Warning);
}

void HostOrchestrator::Impl::showTrayMenu() {
  if (!trayAdded) return;
  const bool active = serving.load();
  std::vector<platform::TrayMenuItem> items = {
      {active ? L"Estado: activo" : L"Estado: en espera", 0, false, active},
      {L"", 0, true, false},
      {L"Abrir estado", kCmdShowStatus, false, false},
      {L"Abrir configuraci\u00f3n", kCmdOpenConfiguration, false, false},
      {L"Salir", kCmdExit, false, false},
  };
  SetForegroundWindow(hwnd);
  platform::TrayIcon::showMenu(items);
}

void HostOrchestrator::Impl::openConfigurationPage() {
  // Uses the port that resolvePorts() settled on, which can differ from the one given on the
  // command line.
  platform::openWithDesktop("http://127.0.0.1:" + std::to_string(httpPort) + "/");
}

void HostOrchestrator::Impl::createStatusWindow() {
  // A screen size of zero or less is replaced by 1920 by 1080. On an 800 by 600 screen the window
  // becomes 760 by 540 and is placed at 20, 30, which keeps it centred and inside the edges.
  const int sw = GetSystemMetrics(SM_CXSCREEN) > 0 ? GetSystemMetrics(SM_CXSCREEN) : 1920;
  const int sh = GetSystemMetrics(SM_CYSCREEN) > 0 ? GetSystemMetrics(SM_CYSCREEN) : 1080;
  const int width = std::min(960, sw - 40);
  const int height = std::min(860, sh - 60);
  statusHwnd = CreateWindowEx(0, kHostWindowClass, kStatusWindowTitle, WS_OVERLAPPEDWINDOW, sw / 2 - width / 2,
                              sh / 2 - height / 2, width, height, nullptr, nullptr, GetModuleHandle(nullptr), this);
  if (!statusHwnd) {
    hostlog::write("ERROR", kCat, "No se pudo crear la ventana de estado err=" + std::to_string(GetLastError()));
    return;
  }
  statusUrl = L"http://127.0.0.1:" + std::to_wstring(httpPort) + L"/";
  if (forceGdi) {
    info("Modo --force-gdi: ventana de estado en GDI (WebView2 omitido)");
    ensureGdiView();
  } else {
    // Only the intention is recorded; a host that starts silently does not create a browser view
    // until the window is first shown.
    webViewPending = true;
    info("WebView2 se crear\u00e1 al mostrar la ventana (creaci\u00f3n diferida)");
  }
}

void HostOrchestrator::Impl::showStatusWindow() {
  if (!statusHwnd) return;
  // The list is brought up to date before the window appears. No device messages are broadcast for
  // this scan.
  rescanDevices(false);
  ShowWindow(statusHwnd, IsIconic(statusHwnd) ? SW_RESTORE : SW_SHOW);
  if (webViewPending) {
    // Cleared before the attempt, so the web view is tried once. If creation fails now, or reports
    // failure later through the callback, the GDI view takes its place for the rest of the run.
    webViewPending = false;
    if (webView->create(statusHwnd, statusUrl, [this] { ensureGdiView(); })) {
      info("WebView2 inici\u00e1ndose (creaci\u00f3n diferida al mostrar la ventana)");
    } else {
      info("WebView2 no disponible; ventana de estado en GDI");
      ensureGdiView();
    }
  } else {
    webView->resize();
  }
  if (gdiView) gdiView->resize();
  SetForegroundWindow(statusHwnd);
}

// Creates the fallback view unless one exists, so the direct failure path and the late callback
// may both call it. On failure the pointer is emptied again, because other code takes a non-null
// gdiView as a usable view.
void HostOrchestrator::Impl::ensureGdiView() {
  if (gdiView) return;
  GdiStatusView::Options options;
  options.httpPort = httpPort;
  options.httpsPort = wssPort();
  // The callbacks capture the shared block and not this object, so a worker that calls late still
  // finds a valid mutex and flag.
  const std::shared_ptr<Live> state = live;
  options.isServerRunning = [state] { return state->serving.load(); };
  options.request = [state](const std::string& text) -> std::string {
    std::shared_ptr<WsServer> s;
    {
      std::lock_guard<std::mutex> lock(state->serverMutex);
      s = state->server;
    }
    // An empty answer means no server is available. The lock is already released here, since
    // handling a request can take time and would block a console hand-over.
    if (!s || !state->serving.load()) return {};
    return s->handleLocalRequest(text);
  };
  const HWND target = hwnd;
  options.onUpdateRequested = [target] { PostMessage(target, kApplyUpdateMessage, 0, 0); };
  gdiView = std::make_unique<GdiStatusView>();
  if (gdiView->create(statusHwnd, options)) {
    info("Vista de estado GDI creada (respaldo)");
  } else {
    gdiView.reset();
    hostlog::write("WARN", kCat, "No se pudo crear la vista de estado GDI");
  }
}

// ---- updates ----

void HostOrchestrator::Impl::onUpdateStatus() {
  updatecoord::State state;
  std::string version, message;
  {
    // The three fields are copied together so that state, version and message come from the same
    // check, and the broadcast runs without the lock.
    std::lock_guard<std::mutex> lock(updateMutex);
    state = updateState;
    version = updateVersion;
    message = updateMessage;
  }
  json data = {{"status", updatecoord::stateText(state)},
               {"message", message},
               {"pending", state == updatecoord::State::Downloaded}};
  // The version is left out of the message when unknown, so clients must treat it as optional.
  if (!version.empty()) data["version"] = version;
  broadcast({{"type", "updateStatus"}, {"data", data}});
  if (state == updatecoord::State::Downloaded) {
    showBalloon(L"Actualizaci\u00f3n descargada. Se aplicar\u00e1 al reiniciar la aplicaci\u00f3n.");
  }
}

void HostOrchestrator::Impl::onApplyUpdateTimer() {
  info("Actualizaci\u00f3n solicitada por la UI: disparando tarea y cerrando la app");
  // On success the host quits so the update can replace it.
  if (updatecoord::triggerUpdaterTask()) {
    PostQuitMessage(0);
    return;
  }
  // The task did not start: quitting now would leave the user with no host
  // and no update. Keep serving and let the page offer the update again.
  std::wstring installer;
  std::string version;
  // The stored pending update is the first source for the version; the last check's result stands
  // in when it cannot be read.
  if (!updatecoord::readPendingUpdate(installer, version)) {
    std::lock_guard<std::mutex> lock(updateMutex);
    version = updateVersion;
  }
  json data = {{"status", "error"}, {"message", "No se pudo disparar la tarea de actualizaci\u00f3n"}, {"pending", true}};
  if (!version.empty()) data["version"] = version;
  // The restart mark is cleared before the error goes out, so the server is ready when a page
  // reacts to it.
  if (auto s = currentServer()) s->clearRestart();
  broadcast({{"type", "updateStatus"}, {"data", data}});
}

void HostOrchestrator::Impl::startUpdateCheck() {
  bool expected = false;
  // The exchange both tests and claims the flag, so a tick during a long download returns at once
  // instead of starting a second check.
  if (!updateCheckRunning.compare_exchange_strong(expected, true)) return;
  // Joined before the next one starts and at the end, so the thread never
  // outlives the orchestrator it reports to.
  if (updateThread.joinable()) updateThread.join();
  updateThread = std::thread([this] { runUpdateCheck(); });
}

void HostOrchestrator::Impl::runUpdateCheck() {
  platform::nameCurrentThread("update-check");
  // The user's setting is read for each check, so a change applies to the next one without a
  // restart.
  const bool download = readAutoUpdateEnabled();
  const updatecoord::CycleResult r = updatecoord::runUpdateCycle(download, {}, &stopUpdateCheck);
  {
    std::lock_guard<std::mutex> lock(updateMutex);
    updateState = r.state;
    updateVersion = r.version;
    updateMessage = r.message;
  }
  // The result is stored before the message is posted, because onUpdateStatus() may run straight
  // away.
  PostMessage(hwnd, kUpdateStatusMessage, 0, 0);
  updateCheckRunning.exchange(false);
}

void HostOrchestrator::Impl::noteRestartDeferred(const std::string& reason) {
  // The check repeats every 30 seconds, so a reason is logged only when it differs from the last.
  // An empty reason clears the memory, and the same obstacle is logged again if it returns later.
  if (reason == restartDeferredReason) return;
  restartDeferredReason = reason;
  if (!reason.empty()) hostlog::write("INFO", "Update", "Reinicio tras actualizar en espera: " + reason);
}

// Replaces this process once a different version lies on disk. True means the successor has been
// started and the loop told to quit; on false the caller carries on as usual. The immediate form,
// used when the user asks for the window, skips the wait for a stable file but keeps the other
// conditions.
bool HostOrchestrator::Impl::checkRestartAfterUpdate(bool immediate) {
  if (isPackaged() || restartLaunchFailed || exePath.empty()) return false;
  const platform::FileStamp cur = platform::readFileStamp(exePath);
  // An unreadable file counts as no change, since an installer may have removed it for a moment.
  // Recording it as last seen makes the next readable stamp prove itself again.
  if (!cur.valid || platform::sameStamp(cur, exeBaseline)) {
    exeLastSeen = cur;
    noteRestartDeferred("");
    return false;
  }
  if (platform::installerRunning()) {
    exeLastSeen = cur;
    noteRestartDeferred("hay una instalaci\u00f3n de Windows Installer en curso");
    return false;
  }
  // A changed file must look the same twice. If the baseline is A and B appears, the first tick
  // stores B and leaves; 30 seconds later B matches and the restart goes on. A file still growing
  // differs each time and keeps waiting.
  if (!platform::sameStamp(cur, exeLastSeen)) {
    exeLastSeen = cur;
    if (!immediate) return false;
  }
  // The version note is read from the file in place: no temporary copy.
  std::string versionText;
  FileVersion newVersion, running;
  parseFileVersion(hostVersion(), running);
  if (!platform::readExecutableVersion(exePath, versionText) || !parseFileVersion(versionText, newVersion)) {
    noteRestartDeferred("no se pudo leer la versi\u00f3n del exe en disco");
    return false;
  }
  const std::string newText = formatFileVersion(newVersion);
  if (newVersion == running) {
    hostlog::write("DEBUG", "Update",
                   "El exe ha cambiado en disco pero sigue siendo la versi\u00f3n " + newText + ": no hace falta reiniciar");
    // The rewritten file becomes the new baseline, otherwise each tick would read and log the same
    // version again.
    exeBaseline = cur;
    noteRestartDeferred("");
    return false;
  }
  std::shared_ptr<WsServer> s = currentServer();
  // Asked last, after the cheaper checks, because success changes the server's state and has to be
  // undone by clearRestart() if the launch fails. Without a server there is nothing to protect and
  // the restart goes ahead.
  if (s && !s->tryBeginRestart()) {
    noteRestartDeferred("hay una operaci\u00f3n en curso o una tableta abierta (versi\u00f3n " + newText + " instalada)");
    return false;
  }
  // The successor gets this process's id to wait for. It starts silently only if nobody asked for
  // the window and none was visible, and the carried arguments keep the port and log level.
  std::vector<std::string> args = {"--replace-pid", std::to_string(platform::currentProcessId())};
  const bool statusShown = statusHwnd && IsWindowVisible(statusHwnd);
  if (!immediate && !statusShown) args.push_back("--startup");
  if (forceGdi) args.push_back("--force-gdi");
  args.insert(args.end(), carriedArguments.begin(), carriedArguments.end());
  // The working folder is the text before the last slash: "/opt/app/host" gives "/opt/app", and a
  // bare name gives an empty folder.
  const size_t slash = exePath.find_last_of('/');
  const std::string folder = slash == std::string::npos ? std::string() : exePath.substr(0, slash);
  uint32_t pid = 0;
  int err = 0;
  if (platform::startDetached(exePath, args, folder, pid, err)) {
    hostlog::write("INFO", "Update",
                   "Versi\u00f3n " + newText + " instalada mientras corr\u00eda la " + hostVersion() +
                       ": reiniciando (nueva instancia pid " + std::to_string(pid) + ")");
    KillTimer(hwnd, kTimerExeCheck);
    // This process still holds the instance mutex and the ports; the normal teardown after the
    // loop frees the ports while the successor waits.
    PostQuitMessage(0);
    return true;
  }
  if (s) s->clearRestart();
  restartLaunchFailed = true;
  hostlog::write("WARN", "Update",
                 "Versi\u00f3n " + newText + " instalada, pero no se pudo lanzar la nueva instancia (error " +
                     std::to_string(err) + "); se sigue con la " + hostVersion() + " hasta el pr\u00f3ximo reinicio");
  return false;
}

// ---- tablets ----

void HostOrchestrator::Impl::rescanDevices(bool doBroadcast) {
  std::vector<DtuDisplay> dtus = discoverDtuDisplays();
  std::string connectedType, connectedSerial;
  bool routerFree = true;
  std::shared_ptr<WsServer> s = currentServer();
  if (s) routerFree = s->tryDescribeDevice(connectedType, connectedSerial);
  // When the server cannot describe its device just now, or a signotec tablet is open, that family
  // is not enumerated; its earlier entries are carried over so they are not reported as unplugged.
  const bool keepSignotec = !routerFree || connectedType == "signotec";
  std::string connectedKey;
  if (routerFree && !connectedType.empty()) connectedKey = connectedType + "|" + connectedSerial;

  std::vector<KnownDevice> next;
  for (const auto& d : dtus) next.push_back({d.id, "dtu", "dtu|" + (d.serialNumber.empty() ? d.id : d.serialNumber)});
  if (keepSignotec) {
    for (const auto& k : knownDevices) {
      if (k.deviceType == "signotec") next.push_back(k);
    }
  } else {
    for (const auto& p : listSignotecDevices()) {
      next.push_back({p.id, "signotec", "signotec|" + (p.serialNumber.empty() ? p.id : p.serialNumber)});
    }
  }
  for (const auto& t : listStuDevices()) next.push_back({t.id, "wacom", "wacom|" + t.id});
  auto hasKey = [](const std::vector<KnownDevice>& set, const std::string& key) {
    return std::any_of(set.begin(), set.end(), [&](const KnownDevice& d) { return d.key == key; });
  };
  // A tablet in use may be missing from the scan. If its key was known before, the old entry is
  // kept, so clients do not get a disconnect for the device they are working with.
  if (!connectedKey.empty() && !hasKey(next, connectedKey)) {
    for (const auto& k : knownDevices) {
      if (k.key == connectedKey) {
        next.push_back(k);
        break;
      }
    }
  }

  if (doBroadcast && s && serving.load()) {
    // Two passes over the keys: with A and B known and B and C found, the first announces C and
    // the second reports A as gone. B has the same key in both lists and causes no message.
    for (const auto& d : next) {
      if (hasKey(knownDevices, d.key)) continue;
      s->broadcast(json{{"type", "deviceConnected"}, {"deviceId", d.deviceId}, {"deviceType", d.deviceType}}.dump());
      info("Hotplug: conectada " + logSafe(d.deviceId) + " (" + d.deviceType + ")");
    }
    for (const auto& d : knownDevices) {
      if (hasKey(next, d.key)) continue;
      s->broadcast(json{{"type", "deviceDisconnected"}, {"deviceId", d.deviceId}, {"deviceType", d.deviceType}}.dump());
      info("Hotplug: desconectada " + logSafe(d.deviceId) + " (" + d.deviceType + ")");
    }
  }
  warnIfWintabMissing();
  knownDevices = std::move(next);
  dtuDisplays = std::move(dtus);
  // The GDI view is refreshed after the new lists are stored.
  if (gdiView) {
    gdiView->refreshAsync();
  } else if (statusHwnd) {
    InvalidateRect(statusHwnd, nullptr, 1);
  }
}

void HostOrchestrator::Impl::warnIfWintabMissing() {
  const uint32_t code = lastWinTabLoadError();
  // Silent while the library is loaded or when no load error has been recorded.
  if (isWinTabLoaded() || code == 0) return;
  const platform::LocalTime t = platform::toLocalTime(platform::systemNow());
  char today[32];
  std::snprintf(today, sizeof today, "%04u-%02u-%02u", static_cast<unsigned>(t.year), static_cast<unsigned>(t.month),
                static_cast<unsigned>(t.day));
  const auto last = Registry::readString(Registry::Hive::User, kHostRegistryKey, "WintabWarnDate");
  // The date is kept in the user's registry, so the daily limit holds across restarts. A stored
  // value longer than 15 characters is not a date of the expected 10 and counts as absent.
  if (last && last->size() <= 15 && *last == today) return;
  Registry::setValue(Registry::Hive::User, kHostRegistryKey, "WintabWarnDate", platform::RegValue::string(today));
  // Error 126 is the Windows code for a module that was not found, so the text can name the
  // missing driver; other codes get the general wording.
  const std::string reason = code == 126 ? "no hay driver Wacom instalado. Las tabletas DTU no se detectaran; el resto "
                                           "de familias (Signotec, STU) no se ven afectadas."
                                         : "las tabletas DTU no se detectaran.";
  hostlog::write("WARN", "WinTab",
                 "Wintab32.dll no disponible (error " + std::to_string(code) + "): " + reason +
                     " Este aviso se emite una vez al dia.");
}

// ---- the public face ----

HostOrchestrator::HostOrchestrator(int httpPort, std::string bindAddress, std::string accessKey, bool forceGdi,
                                   std::vector<std::string> carriedArguments)
    : impl_(std::make_unique<Impl>(httpPort, std::move(bindAddress), std::move(accessKey), forceGdi,
                                   std::move(carriedArguments))) {}

// Frees what run() leaves behind and also covers its early returns. The update thread goes first
// because it uses the object, and the views are closed while the window that hosts them still
// exists.
HostOrchestrator::~HostOrchestrator() {
  if (impl_->updateThread.joinable()) impl_->updateThread.join();
  {
    std::lock_guard<std::mutex> lock(impl_->serverMutex);
    impl_->server.reset();
  }
  impl_->consoleOwner.release();
  impl_->gdiView.reset();
  impl_->webView->closeController();
  impl_->webView.reset();
  // The windows outlive the loop; this run's procedure state goes now.
  if (impl_->statusHwnd && IsWindow(impl_->statusHwnd)) {
    // The pointer is cleared before the window is destroyed. Otherwise the hidden window's
    // WM_DESTROY would reach windowProc() and post a quit message, which would end the loop of a
    // later run in the same process.
    SetWindowLongPtr(impl_->statusHwnd, GWLP_USERDATA, 0);
    DestroyWindow(impl_->statusHwnd);
  }
  if (impl_->hwnd && IsWindow(impl_->hwnd)) {
    SetWindowLongPtr(impl_->hwnd, GWLP_USERDATA, 0);
    DestroyWindow(impl_->hwnd);
  }
}

int HostOrchestrator::run(bool startup, uint32_t replacePid) { return impl_->run(startup, replacePid); }

}  // namespace tavora
