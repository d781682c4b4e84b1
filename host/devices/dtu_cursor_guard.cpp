/*
 * Keeps the mouse pointer off DTU monitors except while a signing window is open. A dedicated
 * thread owns a hidden window, the timers and the mouse hook. On each refresh it picks the
 * monitors to block, reinstalls the hook and passes the same rectangles to the X server as
 * keep-out areas. Signing windows, opened and closed from other threads, only change an atomic
 * count, which the hook reads on each move and applyKeepOut reads when the count leaves or reaches
 * zero. Start and stop are serialised by guardMutex.
 */
#include "host/devices/dtu_cursor_guard.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "host/data_dir.h"
#include "host/devices/dtu_family_log.h"
#include "host/devices/tablet_services.h"
#include "host/platform/thread_tuning.h"
#include "host/platform/windowing/message_loop.h"
#include "host/platform/windowing/screens.h"
#include "host/platform/windowing/window.h"
#include "host/platform/windowing/x11_display.h"
#include "host/string_util.h"

namespace tavora {
namespace {

constexpr const wchar_t* kGuardClass = L"TavoraVedozeDtuCursorGuardWnd";
constexpr win::UINT_PTR kSettleTimer = 1;
constexpr win::UINT_PTR kPeriodicTimer = 2;
constexpr uintptr_t kPenOrTouchSignature = 0xFF515700;

// What is known of the targets showing one display source. Fewer DTU targets than targets in total
// means that the DTU mirrors another monitor.
struct MonitorIdentity {
  int32_t targetCount = 0;
  int32_t dtuTargetCount = 0;
  std::wstring friendlyNames;
  std::string edidVendors;
};

std::mutex guardMutex;
std::thread guardThread;
// Zero while no guard runs. It serves both as the running flag and as the address for the WM_QUIT
// that ends the thread.
std::atomic<uint32_t> guardThreadId{0};
std::atomic<bool> guardStopRequested{false};
std::atomic<int32_t> openSigningWindows{0};

// Guard thread only.
std::vector<win::RECT> blockedRects;
win::HHOOK mouseHook = nullptr;
bool stopLogged = false;
bool passLogged = false;
std::string lastMonitorSummary;

// The keep-out rectangles handed to the X server follow the block list and
// the count of open signing windows, from whichever thread changes either.
std::mutex keepOutMutex;
// Guarded by keepOutMutex. A copy of the block list, because blockedRects may be touched on the
// guard thread only.
std::vector<win::RECT> keepOutRects;

// The state is read and handed over under one lock, so when two threads change it at once, the
// later call works from the newer values and an older decision cannot overwrite it.
void applyKeepOut() {
  if (!platform::x11::available()) return;
  std::lock_guard lk(keepOutMutex);
  const bool block = guardThreadId.load() != 0 && openSigningWindows.load() == 0;
  win::SetPointerKeepOut(block ? keepOutRects : std::vector<win::RECT>{});
}

void setKeepOut(const std::vector<win::RECT>& rects) {
  {
    // The inner scope must end before applyKeepOut, which locks the same non-recursive mutex;
    // holding it across the call would deadlock.
    std::lock_guard lk(keepOutMutex);
    keepOutRects = rects;
  }
  applyKeepOut();
}

bool beginsWith(const std::wstring& s, const wchar_t* prefix) { return s.rfind(prefix, 0) == 0; }

std::map<std::wstring, MonitorIdentity> identifyMonitors() {
  std::map<std::wstring, MonitorIdentity> out;
  // Each monitor of the layer is one active target on its own source.
  for (const win::MonitorDescription& m : win::ListMonitors()) {
    const std::wstring& name = m.friendlyName;
    const std::string edid = m.edidIdsValid ? decodePnpVendorId(m.edidManufactureId) : std::string();
    // Monitors with the same device name share one entry, so their counts add up and their names
    // are joined with " + ".
    MonitorIdentity& id = out[m.deviceName];
    id.targetCount += 1;
    if (beginsWith(name, L"DTU") || beginsWith(name, L"DTH") || beginsWith(name, L"NT100") ||
        name.find(L"Wacom") != std::wstring::npos || edid == "WAC")
      id.dtuTargetCount += 1;
    if (!id.friendlyNames.empty()) id.friendlyNames += L" + ";
    id.friendlyNames += name.empty() ? std::wstring(L"(sin nombre)") : name;
    if (!id.edidVendors.empty()) id.edidVendors += "+";
    id.edidVendors += edid.empty() ? std::string("?") : edid;
  }
  return out;
}

// Unpacks three 5-bit letters, where 1 is A and 26 is Z. 0x5C23 splits into 23, 1 and 3, which
// gives "WAC". A value outside 1 to 26 leaves '?' in its place, and decodePnpVendorId uses that
// mark to detect the wrong byte order.
std::string decodeOne(uint16_t v) {
  std::string s = "???";
  const int letters[3] = {(v >> 10) & 0x1F, (v >> 5) & 0x1F, v & 0x1F};
  for (int i = 0; i < 3; ++i)
    if (letters[i] >= 1 && letters[i] <= 26) s[i] = static_cast<char>(letters[i] | 0x40);
  return s;
}

bool isPointBlocked(win::POINT p) {
  return std::any_of(blockedRects.begin(), blockedRects.end(), [&](const win::RECT& r) { return win::PtInRect(r, p); });
}

// A point in a gap between monitors is not allowed either, so the hook does not send the cursor
// off the desktop.
bool isPointAllowed(win::POINT p) {
  return !isPointBlocked(p) && win::MonitorFromPoint(p, win::MONITOR_DEFAULTTONULL) != nullptr;
}

std::string hex(uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

// Passes on everything but a plain mouse move that would enter a blocked rectangle from outside.
// Such a move is swallowed, and the cursor is instead placed by hand on the part of the movement
// that stays allowed.
win::LRESULT mouseHookProc(int code, win::WPARAM wParam, win::LPARAM lParam) {
  if (code != win::HC_ACTION || wParam != win::WM_MOUSEMOVE || blockedRects.empty() ||
      openSigningWindows.load() != 0)
    return win::CallNextHookEx(nullptr, code, wParam, lParam);
  const auto* ev = reinterpret_cast<const win::MSLLHOOKSTRUCT*>(lParam);
  if (!ev || !isPointBlocked(ev->pt)) return win::CallNextHookEx(nullptr, code, wParam, lParam);
  // The mask drops the low byte, so values from 0xFF515700 to 0xFF5157FF all match.
  const bool penOrTouch = (ev->dwExtraInfo & 0xFFFFFF00u) == kPenOrTouchSignature;
  const bool injected = (ev->flags & (win::LLMHF_INJECTED | win::LLMHF_LOWER_IL_INJECTED)) != 0;
  if (penOrTouch || injected) {
    if (!passLogged) {
      passLogged = true;
      dtufamilylog::write(LogLevel::Debug, dtufamilylog::kCursor,
                          std::string("Movimiento hacia la DTU permitido (") +
                              (penOrTouch ? "lápiz/táctil" : "inyectado") + ", " + describeHookEvent(*ev) + ")");
    }
    return win::CallNextHookEx(nullptr, code, wParam, lParam);
  }
  win::POINT c{};
  // A cursor already inside a blocked rectangle, for instance after the monitors changed, must be
  // free to move, or it would be stuck there.
  if (!win::GetCursorPos(&c) || isPointBlocked(c)) return win::CallNextHookEx(nullptr, code, wParam, lParam);
  const win::POINT p = ev->pt;
  // Splitting the move lets the cursor slide along the edge. With a blocked area starting at x =
  // 1920, going from (1915, 500) to (1925, 510) makes a = (1925, 500), which is blocked, and b =
  // (1915, 510), which is used.
  const win::POINT a{p.x, c.y};  // horizontal part only
  const win::POINT b{c.x, p.y};  // vertical part only
  const bool aOk = isPointAllowed(a), bOk = isPointAllowed(b);
  if (aOk && bOk) {
    // Both parts are allowed only when the move cuts across a corner. The longer part wins: 3
    // across and 8 down picks b, and a tie picks a.
    const win::POINT to = std::abs(c.x - p.x) < std::abs(c.y - p.y) ? b : a;
    win::SetCursorPos(to.x, to.y);
  } else if (aOk) {
    win::SetCursorPos(a.x, a.y);
  } else if (bOk) {
    win::SetCursorPos(b.x, b.y);
  }
  // Logged once per refresh, since refreshMonitors resets the flag; without it, each stopped move
  // would write a line.
  if (!stopLogged) {
    stopLogged = true;
    dtufamilylog::write(LogLevel::Info, dtufamilylog::kCursor,
                        "Ratón detenido en el borde de la DTU (" + describeHookEvent(*ev) + ")");
  }
  // A nonzero result keeps the move from being carried out, which would undo the position set
  // above.
  return 1;
}

// Rebuilds the whole blocking state from the current monitors. It must run on the guard thread,
// which owns the hook and the block list.
void refreshMonitors() {
  const std::vector<GuardMonitor> monitors = pickDtuMonitors();
  std::vector<win::RECT> rects;
  std::string summary;
  bool anyDtu = false;
  for (const GuardMonitor& m : monitors) {
    if (m.blocked) rects.push_back(win::RECT{m.left, m.top, m.right, m.bottom});
    if (!summary.empty()) summary += "; ";
    summary += m.gdiName + " '" + logSafe(m.friendlyNames) + "' EDID=" + m.edidVendors + " (" + std::to_string(m.left) + "," +
               std::to_string(m.top) + ")-(" + std::to_string(m.right) + "," + std::to_string(m.bottom) + ")";
    if (m.isPrimary) summary += " principal";
    if (m.isDtu) {
      anyDtu = true;
      summary += m.blocked ? " DTU bloqueada" : " DTU NO bloqueada: " + m.reason;
    }
  }
  if (!anyDtu) summary += " (sin DTU conectada)";

  // The old hook goes first, so none remains when the new list is empty, and two are not installed
  // at once.
  if (mouseHook) {
    win::UnhookWindowsHookEx(mouseHook);
    mouseHook = nullptr;
  }
  blockedRects = rects;
  stopLogged = false;
  passLogged = false;
  if (!blockedRects.empty()) {
    mouseHook = win::SetWindowsHookEx(win::WH_MOUSE_LL, mouseHookProc, win::GetModuleHandle(nullptr), 0);
    if (!mouseHook) {
      dtufamilylog::write(LogLevel::Error, dtufamilylog::kCursor,
                          "No se pudo instalar el hook de ratón (error " + std::to_string(win::GetLastError()) + ")");
      // Without a hook the list is emptied, so the setKeepOut call below lifts the X server's
      // areas too and both mechanisms agree.
      blockedRects.clear();
    }
  }
  setKeepOut(blockedRects);
  // The periodic refresh usually finds the same monitors; comparing the summaries keeps it from
  // repeating the line.
  if (summary != lastMonitorSummary) {
    lastMonitorSummary = summary;
    dtufamilylog::write(LogLevel::Info, dtufamilylog::kCursor, "Monitores: " + summary);
  }
}

win::LRESULT guardWindowProc(win::HWND hwnd, win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) {
  switch (msg) {
    case win::WM_DISPLAYCHANGE:
    case win::WM_DEVICECHANGE:
      // Setting the same timer again restarts its second, so a burst of change messages leads to
      // one refresh after the last of them.
      win::SetTimer(hwnd, kSettleTimer, 1000, nullptr);
      return msg == win::WM_DEVICECHANGE ? win::TRUE : 0;
    case win::WM_TIMER:
      // Only the settle timer is one-shot. The periodic one keeps firing, and both lead to the
      // same refresh.
      if (wParam == kSettleTimer) win::KillTimer(hwnd, kSettleTimer);
      refreshMonitors();
      return 0;
    default:
      return win::DefWindowProc(hwnd, msg, wParam, lParam);
  }
}

// A latch: set stays true, so a signal sent before wait begins is not lost. wait returns false
// when the time runs out first.
struct ReadyEvent {
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;
  void signal() {
    std::lock_guard lk(mu);
    set = true;
    cv.notify_all();
  }
  bool wait(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, timeout, [&] { return set; });
  }
};

// Takes shared ownership of the event, because the starter may stop waiting before this thread
// signals.
void threadProc(std::shared_ptr<ReadyEvent> ready) {
  platform::nameCurrentThread("DtuCursorGuard");
  // The queue first, so that the id published below can take WM_QUIT.
  win::MSG msg;
  win::PeekMessage(&msg, nullptr, 0, 0, win::PM_NOREMOVE);
  guardThreadId.exchange(win::GetCurrentThreadId());

  win::WNDCLASSEX wc;
  wc.lpfnWndProc = guardWindowProc;
  wc.hInstance = win::GetModuleHandle(nullptr);
  wc.lpszClassName = kGuardClass;
  win::RegisterClassEx(&wc);
  win::HWND hwnd = win::CreateWindowEx(win::WS_EX_TOOLWINDOW, kGuardClass, L"", win::WS_POPUP, 0, 0, 0, 0, nullptr,
                                       nullptr, wc.hInstance, nullptr);
  refreshMonitors();
  // Every ten minutes, in case a change brought no message. Without a window there are no timers
  // or change messages, and the first refresh stays in force.
  if (hwnd) win::SetTimer(hwnd, kPeriodicTimer, 600000, nullptr);
  ready->signal();

  // A stop that came before the id was seen ends the thread here.
  if (!guardStopRequested.load()) {
    while (win::GetMessage(&msg, nullptr, 0, 0) > 0) {
      win::TranslateMessage(&msg);
      win::DispatchMessage(&msg);
    }
  }

  if (mouseHook) {
    win::UnhookWindowsHookEx(mouseHook);
    mouseHook = nullptr;
  }
  blockedRects.clear();
  lastMonitorSummary.clear();
  if (hwnd) win::DestroyWindow(hwnd);
  // Cleared before the last setKeepOut, so applyKeepOut already sees the guard as stopped, and a
  // signing window closing now cannot bring the areas back.
  guardThreadId.exchange(0);
  setKeepOut({});
}

}  // namespace

// Tries the byte-swapped value first and the value as given only if that yields a '?'. 0x235C
// swaps to 0x5C23, "WAC". Given 0x5C23, the swap reads "HZ?", so the unswapped value is decoded
// and also gives "WAC".
std::string decodePnpVendorId(uint16_t value) {
  const uint16_t swapped = static_cast<uint16_t>((value >> 8) | (value << 8));
  const std::string s = decodeOne(swapped);
  if (s.find('?') == std::string::npos) return s;
  return decodeOne(value);
}

std::string describeHookEvent(const win::MSLLHOOKSTRUCT& event) {
  return "flags=0x" + hex(event.flags) + " extra=0x" + hex(event.dwExtraInfo);
}

// Only the step from 0 to 1 lifts the block; further windows just raise the count. Each call needs
// a matching onDtuSigningWindowClosed, or the mouse stays allowed.
void onDtuSigningWindowOpened() {
  const int32_t before = openSigningWindows.fetch_add(1);
  if (before == 0) {
    applyKeepOut();
    if (guardThreadId.load() != 0)
      dtufamilylog::write(LogLevel::Debug, dtufamilylog::kCursor,
                          "Ventana de firma DTU abierta: ratón permitido en la DTU");
  }
}

void onDtuSigningWindowClosed() {
  int32_t current = openSigningWindows.load();
  // The count does not go below zero. A failed exchange reloads current and tries again; after
  // success, current holds the count before the decrease, so 1 means that the last window closed.
  // A surplus close ends with current 0 and changes nothing.
  while (current > 0 && !openSigningWindows.compare_exchange_weak(current, current - 1)) {
  }
  if (current == 1) {
    applyKeepOut();
    if (guardThreadId.load() != 0)
      dtufamilylog::write(LogLevel::Debug, dtufamilylog::kCursor,
                          "Ventana de firma DTU cerrada: ratón bloqueado en la DTU");
  }
}

int32_t dtuOpenSigningWindows() { return openSigningWindows.load(); }
bool dtuCursorGuardRunning() { return guardThreadId.load() != 0; }

// Blocking is the default: only a boolean false in a trusted, valid settings.json turns it off. A
// missing key or the string "false" still gives true.
bool readBlockMouseOutsideSigning() {
  const SettingsRead s = readSettings();
  if (!s.trusted || !s.parsed) return true;
  const nlohmann::json& doc = s.document;
  if (!doc.is_object()) return true;
  auto dtu = doc.find("Dtu");
  if (dtu == doc.end() || !dtu->is_object()) return true;
  auto v = dtu->find("BlockMouseOutsideSigning");
  if (v == dtu->end() || !v->is_boolean()) return true;
  return v->get<bool>();
}

// Lists every monitor that can be queried, blocked or not, with the reason when a DTU stays free.
// Rectangles come from the enumeration and identities from identifyMonitors, joined by device
// name.
std::vector<GuardMonitor> pickDtuMonitors() {
  const std::map<std::wstring, MonitorIdentity> ids = identifyMonitors();
  // The callback captures nothing, so it can be passed as a plain function; its state travels
  // through the LPARAM pointer to this local.
  struct Walk {
    const std::map<std::wstring, MonitorIdentity>* ids;
    std::vector<GuardMonitor> out;
  } walk{&ids, {}};
  win::EnumDisplayMonitors(
      nullptr, nullptr,
      [](win::HMONITOR monitor, win::HDC, win::RECT*, win::LPARAM data) -> win::BOOL {
        auto* w = reinterpret_cast<Walk*>(data);
        win::MONITORINFOEX info;
        if (!win::GetMonitorInfo(monitor, &info)) return win::TRUE;
        GuardMonitor m;
        m.gdiName = wideToUtf8(info.szDevice);
        m.left = info.rcMonitor.left;
        m.top = info.rcMonitor.top;
        m.right = info.rcMonitor.right;
        m.bottom = info.rcMonitor.bottom;
        m.isPrimary = (info.dwFlags & win::MONITORINFOF_PRIMARY) != 0;
        auto it = w->ids->find(info.szDevice);
        if (it != w->ids->end()) {
          m.friendlyNames = wideToUtf8(it->second.friendlyNames);
          m.edidVendors = it->second.edidVendors;
          if (it->second.dtuTargetCount > 0) {
            m.isDtu = true;
            // With two targets on one source and only one of them a DTU, blocking it would also
            // close the other monitor's area.
            if (it->second.dtuTargetCount < it->second.targetCount)
              m.reason = "duplicada con otro monitor (modo espejo)";
            else if (m.isPrimary)
              m.reason = "es el monitor principal";
            else
              m.blocked = true;
          }
        }
        w->out.push_back(std::move(m));
        return win::TRUE;
      },
      reinterpret_cast<win::LPARAM>(&walk));
  // If every monitor were blocked, the mouse would have nowhere to go, so all are released. This
  // happens, for example, when the only monitors found are blocked DTUs.
  const bool anyFree = std::any_of(walk.out.begin(), walk.out.end(), [](const GuardMonitor& m) { return !m.blocked; });
  if (!anyFree)
    for (GuardMonitor& m : walk.out) {
      m.blocked = false;
      m.reason = "no hay otro monitor";
    }
  return walk.out;
}

void startDtuCursorGuard() {
  std::lock_guard lk(guardMutex);
  // A second start is a no-op while a thread is held. The setting is read only past this point, so
  // a change to it takes effect after a stop and a new start.
  if (guardThread.joinable()) return;
  if (!readBlockMouseOutsideSigning()) {
    dtufamilylog::write(LogLevel::Info, dtufamilylog::kCursor,
                        "Ratón libre en la DTU (Dtu.BlockMouseOutsideSigning = false en settings.json)");
    return;
  }
  dtufamilylog::write(LogLevel::Info, dtufamilylog::kCursor,
                      "El ratón no entrará en la DTU salvo durante la firma (por defecto; se desactiva con "
                      "Dtu.BlockMouseOutsideSigning = false en settings.json)");
  // Reset before the thread exists; a request left from an earlier stop would make the new thread
  // skip its message loop.
  guardStopRequested.store(false);
  auto ready = std::make_shared<ReadyEvent>();
  guardThread = std::thread(threadProc, ready);
  // Returns once the first refresh is done, or after five seconds at the latest; in that case the
  // thread simply goes on starting.
  ready->wait(std::chrono::milliseconds(5000));
}

// Must not be called from the guard thread, since it joins it. Doing nothing when no thread is
// held makes repeated calls harmless.
void stopDtuCursorGuard() {
  std::lock_guard lk(guardMutex);
  if (!guardThread.joinable()) return;
  guardStopRequested.store(true);
  // Waits up to a second (100 times 10 ms) for the id, without which no WM_QUIT can be posted.
  for (int i = 0; i < 100 && guardThreadId.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The thread reads the stop request after it publishes its id, so one of
  // the two always ends its loop; retry a post that meets a queue going away.
  while (guardThreadId.load() != 0 &&
         !win::PostThreadMessage(guardThreadId.load(), win::WM_QUIT, 0, 0))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  guardThread.join();
  guardThread = std::thread();
}

}  // namespace tavora
