#pragma once
// Screen metrics and the monitor list. With an X display the monitors come
// from XRandR (rectangles, the primary output, and from each output's EDID
// the monitor name descriptor and the manufacturer id); without one the list
// is empty and the primary screen is 1920 x 1080. Tests set the list.

#include <optional>
#include <string>
#include <vector>

#include "host/platform/windowing/win_types.h"

namespace tavora::win {

inline constexpr int SM_CXSCREEN = 0;
inline constexpr int SM_CYSCREEN = 1;
inline constexpr int SM_CXVSCROLL = 2;
inline constexpr int SM_CYHSCROLL = 3;
inline constexpr int SM_XVIRTUALSCREEN = 76;
inline constexpr int SM_YVIRTUALSCREEN = 77;
inline constexpr int SM_CXVIRTUALSCREEN = 78;
inline constexpr int SM_CYVIRTUALSCREEN = 79;
inline constexpr int SM_CMONITORS = 80;
// The primary monitor's size (1920 x 1080 without monitors), the bounding
// box of all monitors for the virtual screen.
int GetSystemMetrics(int index);

// One monitor as the layer knows it.
struct MonitorDescription {
  std::wstring deviceName;     // "\\.\DISPLAY1", ... in list order
  std::wstring outputName;     // XRandR output name ("HDMI-1"), empty for test monitors
  RECT rect;                   // screen coordinates
  bool primary = false;
  std::wstring friendlyName;   // EDID monitor name descriptor, empty when none
  WORD edidManufactureId = 0;  // EDID bytes 8 and 9 read little-endian, as the display configuration gives it
  bool edidIdsValid = false;   // the EDID was read
};
std::vector<MonitorDescription> ListMonitors();
// Replaces the list (nullopt: back to the display's list) and posts
// WM_DISPLAYCHANGE to every top-level window.
void SetMonitorsForTesting(std::optional<std::vector<MonitorDescription>> monitors);

// Parses an EDID block: the name descriptor (tag 0xFC) and the manufacturer
// id; false for a block shorter than 128 bytes or without the EDID header.
bool ParseEdid(const unsigned char* data, size_t size, std::wstring* friendlyName, WORD* manufacturerId);

// The monitor enumeration in the desktop's shape.
inline constexpr DWORD MONITOR_DEFAULTTONULL = 0;
inline constexpr DWORD MONITOR_DEFAULTTOPRIMARY = 1;
inline constexpr DWORD MONITOR_DEFAULTTONEAREST = 2;
inline constexpr DWORD MONITORINFOF_PRIMARY = 1;
struct MONITORINFOEX {
  DWORD cbSize = sizeof(MONITORINFOEX);
  RECT rcMonitor;
  RECT rcWork;
  DWORD dwFlags = 0;
  wchar_t szDevice[32] = {0};
};
using MONITORENUMPROC = BOOL (*)(HMONITOR, HDC, RECT*, LPARAM);
// Calls `proc` for each monitor in list order until it returns FALSE.
BOOL EnumDisplayMonitors(HDC hdc, const RECT* clip, MONITORENUMPROC proc, LPARAM data);
// rcWork leaves out the desktop's panels where the window manager says
// where they are (_NET_WORKAREA); else it is the monitor's rectangle.
BOOL GetMonitorInfo(HMONITOR monitor, MONITORINFOEX* info);
HMONITOR MonitorFromPoint(POINT point, DWORD flags);

}  // namespace tavora::win
