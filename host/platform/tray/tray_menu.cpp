// The tray's menu as a pop-up window of the window layer, for the X tray
// icon (and a desktop that asks the item to open its own menu).

#include <algorithm>
#include <memory>
#include <mutex>

#include "host/platform/windowing/gdi.h"
#include "host/platform/windowing/screens.h"
#include "host/platform/tray/tray_desktop.h"
#include "host/platform/windowing/window.h"

namespace tavora::platform::traydesktop {
namespace {

using namespace win;

constexpr const wchar_t* kMenuClass = L"TavoraVedozeTrayMenu";
// At 96 DPI; the menu is drawn at the screen's.
constexpr int kItemHeight = 22, kSeparatorHeight = 9, kPadding = 24, kEdge = 1, kMinWidth = 120, kFontHeight = 12;

struct MenuState {
  HWND owner = nullptr;
  std::vector<TrayMenuItem> items;
  std::function<void()> closed;
  HFONT font = nullptr;
  int hot = -1;
  UINT dpi = 96;
  int S(int n) const { return MulDiv(n, static_cast<int>(dpi), 96); }
  int heightOf(size_t i) const { return S(items[i].separator ? kSeparatorHeight : kItemHeight); }
};

// One menu at a time, as TrackPopupMenu's.
std::mutex gOpenMutex;
HWND gOpen = nullptr;

int itemTop(const MenuState& m, size_t index) {
  int y = m.S(kEdge);
  for (size_t i = 0; i < index; ++i) y += m.heightOf(i);
  return y;
}

bool choosable(const TrayMenuItem& it) { return !it.separator && !it.grayed; }

int itemAt(const MenuState& m, POINT p, const RECT& client) {
  if (!PtInRect(client, p)) return -1;
  for (size_t i = 0; i < m.items.size(); ++i) {
    const int top = itemTop(m, i);
    if (p.y >= top && p.y < top + m.heightOf(i)) return choosable(m.items[i]) ? static_cast<int>(i) : -1;
  }
  return -1;
}

// The next choosable entry after `from` going `step` (+1 or -1), round the
// end; from the first or last when none is hot.
int nextChoosable(const MenuState& m, int from, int step) {
  const int n = static_cast<int>(m.items.size());
  int i = from;
  for (int k = 0; k < n; ++k) {
    i = i < 0 ? (step > 0 ? 0 : n - 1) : (i + step + n) % n;
    if (choosable(m.items[static_cast<size_t>(i)])) return i;
  }
  return -1;
}

void closeMenu(HWND h) {
  if (GetCapture() == h) ReleaseCapture();
  DestroyWindow(h);
}

void choose(HWND h, const MenuState& m, int i) {
  PostMessage(m.owner, WM_COMMAND, m.items[static_cast<size_t>(i)].id, 0);
  closeMenu(h);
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
          const int mid = top + m->heightOf(i) / 2;
          RECT line{m->S(4), mid, client.right - m->S(4), mid + std::max(1, m->S(1))};
          HBRUSH b = CreateSolidBrush(RGB(210, 210, 210));
          FillRect(dc, &line, b);
          DeleteObject(b);
          continue;
        }
        RECT r{0, top, client.right, top + m->heightOf(i)};
        if (static_cast<int>(i) == m->hot) {
          HBRUSH b = CreateSolidBrush(RGB(204, 228, 247));
          FillRect(dc, &r, b);
          DeleteObject(b);
        }
        SetTextColor(dc, it.grayed ? RGB(150, 150, 150) : RGB(0, 0, 0));
        r.left = m->S(kPadding);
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
      if (i >= 0) choose(h, *m, i);
      return 0;
    }
    case WM_KEYDOWN:
      if (wp == VK_ESCAPE || wp == VK_MENU) {
        closeMenu(h);
      } else if (wp == VK_DOWN || wp == VK_UP) {
        m->hot = nextChoosable(*m, m->hot, wp == VK_DOWN ? 1 : -1);
        InvalidateRect(h, nullptr, TRUE);
      } else if ((wp == VK_RETURN || wp == VK_SPACE) && m->hot >= 0) {
        choose(h, *m, m->hot);
      }
      return 0;
    // Another window was activated, the focus went, or the tray goes.
    case WM_ACTIVATE:
      if (LOWORD(wp) == WA_INACTIVE) closeMenu(h);
      return 0;
    case WM_CANCELMODE:
    case WM_CLOSE:
      closeMenu(h);
      return 0;
    case WM_NCDESTROY: {
      SetWindowLongPtr(h, GWLP_USERDATA, 0);
      {
        std::lock_guard lk(gOpenMutex);
        if (gOpen == h) gOpen = nullptr;
      }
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

void closePopupMenu() {
  HWND open;
  {
    std::lock_guard lk(gOpenMutex);
    open = gOpen;
  }
  // On its own thread at once; from another one it goes when that thread
  // reads the message.
  if (open && !DestroyWindow(open)) PostMessage(open, WM_CANCELMODE, 0, 0);
}

void openPopupMenu(HWND owner, POINT at, const std::vector<TrayMenuItem>& items, std::function<void()> closed) {
  // A new right click on the icon replaces the open menu.
  closePopupMenu();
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
  state->dpi = GetDpiForSystem();
  state->font = CreateFont(-state->S(kFontHeight), 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                           CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, FF_SWISS, L"Segoe UI");
  // The border is the window's own (one pixel at every DPI).
  int width = state->S(kMinWidth), height = 2 + 2 * state->S(kEdge);
  HDC dc = CreateCompatibleDC(nullptr);
  SelectObject(dc, state->font);
  for (size_t i = 0; i < items.size(); ++i) {
    height += state->heightOf(i);
    SIZE sz{};
    GetTextExtentPoint32(dc, items[i].text.c_str(), static_cast<int>(items[i].text.size()), &sz);
    width = std::max<int>(width, sz.cx + 2 * state->S(kPadding));
  }
  DeleteDC(dc);
  // Inside the screen: above and left of the point when there is no room
  // below or right (a tray at the bottom edge), and never past an edge.
  MONITORINFOEX mi;
  if (HMONITOR mon = MonitorFromPoint(at, MONITOR_DEFAULTTONEAREST); mon && GetMonitorInfo(mon, &mi)) {
    const RECT& r = mi.rcWork;
    if (at.y + height > r.bottom) at.y -= height;
    if (at.x + width > r.right) at.x -= width;
    at.y = std::max<LONG>(r.top, std::min<LONG>(at.y, r.bottom - height));
    at.x = std::max<LONG>(r.left, std::min<LONG>(at.x, r.right - width));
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
  {
    std::lock_guard lk(gOpenMutex);
    gOpen = h;
  }
  // The clicks outside and the keys come to the menu while it is open.
  SetCapture(h);
  SetForegroundWindow(h);
}

}  // namespace tavora::platform::traydesktop
