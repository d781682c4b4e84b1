// The tray's menu as a pop-up window of the window layer, for the X tray
// icon (and a desktop that asks the item to open its own menu).

#include <algorithm>
#include <memory>

#include "host/platform/windowing/gdi.h"
#include "host/platform/windowing/screens.h"
#include "host/platform/tray/tray_desktop.h"
#include "host/platform/windowing/window.h"

namespace tavora::platform::traydesktop {
namespace {

using namespace win;

constexpr const wchar_t* kMenuClass = L"TavoraVedozeTrayMenu";
constexpr int kItemHeight = 22, kSeparatorHeight = 9, kPadding = 24;

struct MenuState {
  HWND owner = nullptr;
  std::vector<TrayMenuItem> items;
  std::function<void()> closed;
  HFONT font = nullptr;
  int hot = -1;
};

int itemTop(const MenuState& m, size_t index) {
  int y = 1;
  for (size_t i = 0; i < index; ++i) y += m.items[i].separator ? kSeparatorHeight : kItemHeight;
  return y;
}

int itemAt(const MenuState& m, POINT p, const RECT& client) {
  if (!PtInRect(client, p)) return -1;
  for (size_t i = 0; i < m.items.size(); ++i) {
    const int top = itemTop(m, i), h = m.items[i].separator ? kSeparatorHeight : kItemHeight;
    if (p.y >= top && p.y < top + h) return m.items[i].separator || m.items[i].grayed ? -1 : static_cast<int>(i);
  }
  return -1;
}

void closeMenu(HWND h) {
  if (GetCapture() == h) ReleaseCapture();
  DestroyWindow(h);
}

LRESULT CALLBACK_menu(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  auto* m = reinterpret_cast<MenuState*>(GetWindowLongPtr(h, GWLP_USERDATA));
  if (msg == WM_NCCREATE) {
    SetWindowLongPtr(h, GWLP_USERDATA,
                     reinterpret_cast<LONG_PTR>(reinterpret_cast<const CREATESTRUCT*>(lp)->lpCreateParams));
    return TRUE;
  }
  if (!m) return DefWindowProc(h, msg, wp, lp);
  RECT client;
  GetClientRect(h, &client);
  const POINT p{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(h, &ps);
      HBRUSH white = CreateSolidBrush(RGB(249, 249, 249));
      FillRect(dc, &client, white);
      DeleteObject(white);
      SelectObject(dc, m->font);
      SetBkMode(dc, TRANSPARENT);
      for (size_t i = 0; i < m->items.size(); ++i) {
        const TrayMenuItem& it = m->items[i];
        const int top = itemTop(*m, i);
        if (it.separator) {
          RECT line{4, top + kSeparatorHeight / 2, client.right - 4, top + kSeparatorHeight / 2 + 1};
          HBRUSH b = CreateSolidBrush(RGB(210, 210, 210));
          FillRect(dc, &line, b);
          DeleteObject(b);
          continue;
        }
        RECT r{0, top, client.right, top + kItemHeight};
        if (static_cast<int>(i) == m->hot) {
          HBRUSH b = CreateSolidBrush(RGB(204, 228, 247));
          FillRect(dc, &r, b);
          DeleteObject(b);
        }
        SetTextColor(dc, it.grayed ? RGB(150, 150, 150) : RGB(0, 0, 0));
        r.left = kPadding;
        DrawText(dc, it.text.c_str(), -1, &r, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
      }
      EndPaint(h, &ps);
      return 0;
    }
    case WM_MOUSEMOVE: {
      const int hot = itemAt(*m, p, client);
      if (hot != m->hot) {
        m->hot = hot;
        InvalidateRect(h, nullptr, TRUE);
      }
      return 0;
    }
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
      // A press outside the menu closes it, as on Windows.
      if (!PtInRect(client, p)) closeMenu(h);
      return 0;
    case WM_LBUTTONUP:
    case WM_RBUTTONUP: {
      const int i = itemAt(*m, p, client);
      if (i < 0) return 0;
      PostMessage(m->owner, WM_COMMAND, m->items[static_cast<size_t>(i)].id, 0);
      closeMenu(h);
      return 0;
    }
    case WM_KEYDOWN:
      if (wp == VK_ESCAPE) closeMenu(h);
      return 0;
    case WM_NCDESTROY: {
      SetWindowLongPtr(h, GWLP_USERDATA, 0);
      std::unique_ptr<MenuState> owned(m);
      if (owned->font) DeleteObject(owned->font);
      if (owned->closed) owned->closed();
      return 0;
    }
    default:
      return DefWindowProc(h, msg, wp, lp);
  }
}

}  // namespace

void openPopupMenu(HWND owner, POINT at, const std::vector<TrayMenuItem>& items, std::function<void()> closed) {
  static const bool registered = [] {
    WNDCLASSEX wc;
    wc.lpfnWndProc = CALLBACK_menu;
    wc.lpszClassName = kMenuClass;
    return RegisterClassEx(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }();
  auto state = std::make_unique<MenuState>();
  state->owner = owner;
  state->items = items;
  state->closed = std::move(closed);
  state->font = CreateFont(-12, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                           CLEARTYPE_QUALITY, FF_SWISS, L"Segoe UI");
  int width = 120, height = 2;
  HDC dc = CreateCompatibleDC(nullptr);
  SelectObject(dc, state->font);
  for (const auto& it : items) {
    height += it.separator ? kSeparatorHeight : kItemHeight;
    SIZE sz{};
    GetTextExtentPoint32(dc, it.text.c_str(), static_cast<int>(it.text.size()), &sz);
    width = std::max<int>(width, sz.cx + 2 * kPadding);
  }
  DeleteDC(dc);
  // Inside the screen: above and left of the point when there is no room below or right.
  MONITORINFOEX mi;
  if (HMONITOR mon = MonitorFromPoint(at, MONITOR_DEFAULTTONEAREST); mon && GetMonitorInfo(mon, &mi)) {
    if (at.y + height > mi.rcMonitor.bottom) at.y = std::max<LONG>(mi.rcMonitor.top, at.y - height);
    if (at.x + width > mi.rcMonitor.right) at.x = std::max<LONG>(mi.rcMonitor.left, at.x - width);
  }
  if (!registered) {
    if (state->closed) state->closed();
    return;
  }
  HWND h = CreateWindowEx(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, kMenuClass, L"", WS_POPUP | WS_BORDER | WS_VISIBLE, at.x,
                          at.y, width, height, nullptr, nullptr, nullptr, state.get());
  if (!h) {
    if (state->font) DeleteObject(state->font);
    if (state->closed) state->closed();
    return;
  }
  state.release();  // the window's now: freed at WM_NCDESTROY
  SetCapture(h);
  SetForegroundWindow(h);
}

}  // namespace tavora::platform::traydesktop
