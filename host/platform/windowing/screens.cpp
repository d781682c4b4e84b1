/*
 * Answers metric, enumeration and hit-test queries from ListMonitors, which is asked afresh on
 * each call and prefers a list set by a test over the X display. The mutex guards only that test
 * list; queries work on their own copy. A monitor handle is just a position in the list, so it may
 * mean another monitor once the list changes.
 */
#include "host/platform/windowing/screens.h"

#include <algorithm>
#include <mutex>

#include "host/platform/windowing/message_loop.h"
#include "host/platform/windowing/x11_display.h"

namespace tavora::win {
namespace {

std::mutex& mu() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::optional<std::vector<MonitorDescription>>& testList() {
  static auto* l = new std::optional<std::vector<MonitorDescription>>;
  return *l;
}

// The first monitor gets handle 1, which leaves 0 free to mean no monitor.
HMONITOR handleFor(size_t index) { return reinterpret_cast<HMONITOR>(static_cast<uintptr_t>(index + 1)); }

}  // namespace

std::vector<MonitorDescription> ListMonitors() {
  {
    std::lock_guard lk(mu());
    // A list that is set but empty still counts: it means no monitors, even when a display is
    // there.
    if (testList()) return *testList();
  }
  if (!platform::x11::available()) return {};
  return platform::x11::queryMonitors();
}

void SetMonitorsForTesting(std::optional<std::vector<MonitorDescription>> monitors) {
  {
    std::lock_guard lk(mu());
    testList() = std::move(monitors);
  }
  // Posted after the new list is in place, so a window that reads the monitors in response sees
  // it.
  PostMessage(HWND_BROADCAST, WM_DISPLAYCHANGE, 32, 0);
}

bool ParseEdid(const unsigned char* d, size_t size, std::wstring* friendlyName, WORD* manufacturerId) {
  static const unsigned char header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  // The size test also covers the reads below, which reach byte 125 at most.
  if (!d || size < 128 || !std::equal(header, header + 8, d)) return false;
  // Bytes 0x12, 0x34 give 0x3412.
  if (manufacturerId) *manufacturerId = static_cast<WORD>(d[8] | (d[9] << 8));
  if (friendlyName) {
    friendlyName->clear();
    // Four descriptors of 18 bytes start at 54, 72, 90 and 108; the first one tagged as a name
    // wins.
    for (int off = 54; off <= 108; off += 18) {
      const unsigned char* b = d + off;
      if (b[0] || b[1] || b[2] || b[3] != 0xFC) continue;
      std::wstring name;
      // The text sits in bytes 5 to 17 and ends early at a line feed. Bytes outside printable
      // ASCII become question marks, and trailing padding is cut off afterwards.
      for (int i = 5; i < 18 && b[i] != 0x0A; ++i) name += static_cast<wchar_t>(b[i] >= 0x20 && b[i] < 0x7F ? b[i] : L'?');
      while (!name.empty() && name.back() == L' ') name.pop_back();
      *friendlyName = name;
      break;
    }
  }
  return true;
}

int GetSystemMetrics(int index) {
  if (index == SM_CXVSCROLL || index == SM_CYHSCROLL) return 17;
  const auto mons = ListMonitors();
  RECT primary{0, 0, 1920, 1080};
  if (!mons.empty()) {
    // The first monitor stands in when none is marked primary.
    primary = mons.front().rect;
    for (auto& m : mons)
      if (m.primary) primary = m.rect;
  } else if (platform::x11::available()) {
    int w = 0, h = 0;
    if (platform::x11::screenSize(&w, &h)) primary = RECT{0, 0, w, h};
  }
  // Monitors at (-1280,0)-(0,1024) and (0,0)-(1920,1080) give a left edge of -1280, a width of
  // 3200 and a height of 1080.
  RECT all = primary;
  for (auto& m : mons) {
    all.left = std::min(all.left, m.rect.left);
    all.top = std::min(all.top, m.rect.top);
    all.right = std::max(all.right, m.rect.right);
    all.bottom = std::max(all.bottom, m.rect.bottom);
  }
  switch (index) {
    case SM_CXSCREEN: return primary.right - primary.left;
    case SM_CYSCREEN: return primary.bottom - primary.top;
    case SM_XVIRTUALSCREEN: return all.left;
    case SM_YVIRTUALSCREEN: return all.top;
    case SM_CXVIRTUALSCREEN: return all.right - all.left;
    case SM_CYVIRTUALSCREEN: return all.bottom - all.top;
    case SM_CMONITORS: return static_cast<int>(mons.size());
    default: return 0;
  }
}

BOOL EnumDisplayMonitors(HDC, const RECT*, MONITORENUMPROC proc, LPARAM data) {
  if (!proc) return FALSE;
  const auto mons = ListMonitors();
  for (size_t i = 0; i < mons.size(); ++i) {
    RECT r = mons[i].rect;
    if (!proc(handleFor(i), nullptr, &r, data)) break;
  }
  return TRUE;
}

BOOL GetMonitorInfo(HMONITOR monitor, MONITORINFOEX* info) {
  const auto mons = ListMonitors();
  const uintptr_t i = reinterpret_cast<uintptr_t>(monitor);
  if (!info || i == 0 || i > mons.size()) return FALSE;
  const auto& m = mons[i - 1];
  info->rcMonitor = m.rect;
  info->rcWork = m.rect;
  // Without the desktop's panels, where the window manager says where they are.
  if (RECT area; platform::x11::available() && platform::x11::workArea(&area)) {
    // The work area is clipped to this monitor. Where the two do not overlap, the result would be
    // empty or inverted, so rcWork keeps the full rectangle.
    const RECT w{std::max(m.rect.left, area.left), std::max(m.rect.top, area.top), std::min(m.rect.right, area.right),
                 std::min(m.rect.bottom, area.bottom)};
    if (w.left < w.right && w.top < w.bottom) info->rcWork = w;
  }
  info->dwFlags = m.primary ? MONITORINFOF_PRIMARY : 0;
  // Longer names are cut to 31 characters to leave room for the terminator.
  const size_t n = std::min<size_t>(m.deviceName.size(), 31);
  std::copy_n(m.deviceName.data(), n, info->szDevice);
  info->szDevice[n] = 0;
  return TRUE;
}

HMONITOR MonitorFromPoint(POINT point, DWORD flags) {
  const auto mons = ListMonitors();
  for (size_t i = 0; i < mons.size(); ++i)
    if (PtInRect(mons[i].rect, point)) return handleFor(i);
  if (mons.empty() || flags == MONITOR_DEFAULTTONULL) return nullptr;
  size_t best = 0;
  for (size_t i = 0; i < mons.size(); ++i) {
    if (flags == MONITOR_DEFAULTTOPRIMARY && mons[i].primary) return handleFor(i);
    // Squared distance to the nearest pixel inside. Right and bottom are exclusive, hence the
    // added 1: x = 1920 is one pixel away from a monitor ending at 1920. On a tie the earlier
    // monitor stays.
    auto dist = [&](const RECT& r) {
      const long dx = point.x < r.left ? r.left - point.x : (point.x >= r.right ? point.x - r.right + 1 : 0);
      const long dy = point.y < r.top ? r.top - point.y : (point.y >= r.bottom ? point.y - r.bottom + 1 : 0);
      return dx * dx + dy * dy;
    };
    if (dist(mons[i].rect) < dist(mons[best].rect)) best = i;
  }
  return handleFor(best);
}

}  // namespace tavora::win
