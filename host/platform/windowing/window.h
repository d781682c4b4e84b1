#pragma once
// Windows with procedures: classes, creation and destruction, geometry,
// showing, invalidation and painting, a window's own vertical scroll bar,
// DPI per window, and the test hooks to look at what a window shows.
// A window belongs to the thread that created it; its procedure runs there.
// Windows draw into offscreen surfaces; when DISPLAY names an X server each
// visible top-level window is also shown there (x11 presenter).

#include <string>
#include <vector>

#include "host/platform/windowing/message_loop.h"
#include "host/platform/windowing/win_types.h"

namespace tavora::win {

// Styles.
inline constexpr DWORD WS_OVERLAPPED = 0x00000000;
inline constexpr DWORD WS_POPUP = 0x80000000;
inline constexpr DWORD WS_CHILD = 0x40000000;
inline constexpr DWORD WS_MINIMIZE = 0x20000000;
inline constexpr DWORD WS_VISIBLE = 0x10000000;
inline constexpr DWORD WS_DISABLED = 0x08000000;
inline constexpr DWORD WS_CLIPSIBLINGS = 0x04000000;
inline constexpr DWORD WS_CLIPCHILDREN = 0x02000000;
inline constexpr DWORD WS_CAPTION = 0x00C00000;
inline constexpr DWORD WS_BORDER = 0x00800000;
inline constexpr DWORD WS_VSCROLL = 0x00200000;
inline constexpr DWORD WS_HSCROLL = 0x00100000;
inline constexpr DWORD WS_SYSMENU = 0x00080000;
inline constexpr DWORD WS_THICKFRAME = 0x00040000;
inline constexpr DWORD WS_TABSTOP = 0x00010000;
inline constexpr DWORD WS_MINIMIZEBOX = 0x00020000;
inline constexpr DWORD WS_MAXIMIZEBOX = 0x00010000;
inline constexpr DWORD WS_OVERLAPPEDWINDOW =
    WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
inline constexpr DWORD WS_EX_TOPMOST = 0x00000008;
inline constexpr DWORD WS_EX_TOOLWINDOW = 0x00000080;

inline constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000);
// Parent of message-only windows: never shown, no geometry.
inline HWND const HWND_MESSAGE = reinterpret_cast<HWND>(static_cast<intptr_t>(-3));
inline HWND const HWND_TOP = nullptr;
inline HWND const HWND_TOPMOST = reinterpret_cast<HWND>(static_cast<intptr_t>(-1));
inline HWND const HWND_NOTOPMOST = reinterpret_cast<HWND>(static_cast<intptr_t>(-2));

// ShowWindow commands.
inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOWNORMAL = 1;
inline constexpr int SW_SHOWMINIMIZED = 2;
inline constexpr int SW_SHOWNOACTIVATE = 4;
inline constexpr int SW_SHOW = 5;
inline constexpr int SW_MINIMIZE = 6;
inline constexpr int SW_RESTORE = 9;

// SetWindowPos flags.
inline constexpr UINT SWP_NOSIZE = 0x0001;
inline constexpr UINT SWP_NOMOVE = 0x0002;
inline constexpr UINT SWP_NOZORDER = 0x0004;
inline constexpr UINT SWP_NOACTIVATE = 0x0010;
inline constexpr UINT SWP_SHOWWINDOW = 0x0040;
inline constexpr UINT SWP_HIDEWINDOW = 0x0080;

// Get/SetWindowLongPtr indices.
inline constexpr int GWLP_WNDPROC = -4;
inline constexpr int GWLP_ID = -12;
inline constexpr int GWL_STYLE = -16;
inline constexpr int GWL_EXSTYLE = -20;
inline constexpr int GWLP_USERDATA = -21;

// Class styles (accepted; the layer repaints whole windows on resize anyway).
inline constexpr UINT CS_VREDRAW = 0x0001;
inline constexpr UINT CS_HREDRAW = 0x0002;
inline constexpr UINT CS_DBLCLKS = 0x0008;

// Stock cursors for WNDCLASSEX::hCursor (the layer shows the arrow).
HCURSOR LoadCursor(HINSTANCE instance, const wchar_t* name);
inline const wchar_t* const IDC_ARROW = reinterpret_cast<const wchar_t*>(static_cast<uintptr_t>(32512));
// The module instance (one per process here).
HINSTANCE GetModuleHandle(const wchar_t* name);

struct WNDCLASSEX {
  UINT cbSize = sizeof(WNDCLASSEX);
  UINT style = 0;
  WNDPROC lpfnWndProc = nullptr;
  int cbClsExtra = 0;
  int cbWndExtra = 0;
  HINSTANCE hInstance = nullptr;
  HCURSOR hIcon = nullptr;
  HCURSOR hCursor = nullptr;
  HBRUSH hbrBackground = nullptr;  // WM_ERASEBKGND fills with it when set
  const wchar_t* lpszMenuName = nullptr;
  const wchar_t* lpszClassName = nullptr;
  HCURSOR hIconSm = nullptr;
};

// What WM_NCCREATE and WM_CREATE carry in lParam.
struct CREATESTRUCT {
  void* lpCreateParams = nullptr;
  HINSTANCE hInstance = nullptr;
  HMENU hMenu = nullptr;
  HWND hwndParent = nullptr;
  int cy = 0;
  int cx = 0;
  int y = 0;
  int x = 0;
  LONG style = 0;
  const wchar_t* lpszName = nullptr;
  const wchar_t* lpszClass = nullptr;
  DWORD dwExStyle = 0;
};

// 0 with ERROR_CLASS_ALREADY_EXISTS when the name (letter case ignored) is taken.
ATOM RegisterClassEx(const WNDCLASSEX* wc);

// Sends WM_NCCREATE, WM_CREATE and WM_SIZE (and WM_SHOWWINDOW with
// WS_VISIBLE). Null with the reason in GetLastError: unknown class, a child
// without a valid parent, WM_NCCREATE answered FALSE or WM_CREATE answered -1
// (the window is then destroyed again, with WM_DESTROY and WM_NCDESTROY).
// For WS_CHILD, hMenu is the control id. Top-level positions are screen
// coordinates; CW_USEDEFAULT gives (0, 0) and 640 x 480.
HWND CreateWindowEx(DWORD exStyle, const wchar_t* className, const wchar_t* windowName, DWORD style,
                    int x, int y, int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                    void* param);
// From the owning thread only: WM_DESTROY to the window, then to its children,
// then WM_NCDESTROY; its timers stop and its queued messages are dropped.
BOOL DestroyWindow(HWND hwnd);
// WM_CLOSE destroys; WM_ERASEBKGND fills with the class brush; WM_PAINT
// validates; WM_MOUSEWHEEL of a child goes to its parent; WM_NCCREATE is TRUE;
// WM_CTLCOLOR* give the white stock brush; WM_VSCROLL of a control's own bar
// is the control's business; everything else 0.
LRESULT DefWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT CallWindowProc(WNDPROC proc, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

BOOL IsWindow(HWND hwnd);
BOOL IsWindowVisible(HWND hwnd);  // itself and every ancestor
BOOL IsIconic(HWND hwnd);
BOOL IsWindowEnabled(HWND hwnd);
BOOL EnableWindow(HWND hwnd, BOOL enable);
// Returns whether it was visible before.
BOOL ShowWindow(HWND hwnd, int cmd);
BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint);
BOOL SetWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int cx, int cy, UINT flags);
BOOL BringWindowToTop(HWND hwnd);
// Posts WM_ACTIVATE (WA_INACTIVE) to the window that loses the foreground
// and WM_ACTIVATE (WA_ACTIVE) to the new one (posted, so a busy thread
// never holds up the other).
BOOL SetForegroundWindow(HWND hwnd);
HWND GetForegroundWindow();
inline constexpr WORD WA_INACTIVE = 0;
inline constexpr WORD WA_ACTIVE = 1;
// Input queues are not shared between threads here; always TRUE.
BOOL AttachThreadInput(DWORD attach, DWORD attachTo, BOOL doAttach);
HWND SetFocus(HWND hwnd);
HWND GetFocus();
// A top-level pop-up window (WS_POPUP or WS_EX_TOPMOST, shown without the
// window manager) that takes the capture holds the whole screen's pointer and
// keyboard, as an open menu does: presses outside it arrive as its button
// messages at points outside its client area, keys as its key messages.
// The hold ends with the capture or the window; a grab another client holds
// is tried again for a short while. When the keyboard cannot be held the
// window gets the input focus instead. Losing that focus, or the desktop
// activating another window meanwhile, posts it WM_CANCELMODE.
HWND SetCapture(HWND hwnd);
BOOL ReleaseCapture();
HWND GetCapture();

HWND GetParent(HWND hwnd);
int GetDlgCtrlID(HWND hwnd);
// Top-level window by class and title (either may be null).
HWND FindWindow(const wchar_t* className, const wchar_t* windowName);
DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* processId);
LONG_PTR GetWindowLongPtr(HWND hwnd, int index);
LONG_PTR SetWindowLongPtr(HWND hwnd, int index, LONG_PTR value);
BOOL SetWindowText(HWND hwnd, const wchar_t* text);
int GetWindowText(HWND hwnd, wchar_t* buffer, int maxCount);
int GetWindowTextLength(HWND hwnd);
std::wstring GetWindowTextString(HWND hwnd);

// Client rectangle: (0, 0) to the client size, i.e. without the window's
// own scroll bar and border.
BOOL GetClientRect(HWND hwnd, RECT* rect);
// Window rectangle in screen coordinates.
BOOL GetWindowRect(HWND hwnd, RECT* rect);
BOOL ScreenToClient(HWND hwnd, POINT* point);
BOOL ClientToScreen(HWND hwnd, POINT* point);
// Maps points from `from`'s client coordinates to `to`'s (null: the screen).
int MapWindowPoints(HWND from, HWND to, POINT* points, UINT count);

// Invalidation and painting. A visible window with an invalid area gets
// WM_PAINT when its thread's queue is otherwise empty.
BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase);
BOOL ValidateRect(HWND hwnd, const RECT* rect);
BOOL UpdateWindow(HWND hwnd);
BOOL GetUpdateRect(HWND hwnd, RECT* rect, BOOL erase);

inline constexpr UINT SW_SCROLLCHILDREN = 0x0001;
inline constexpr UINT SW_INVALIDATE = 0x0002;
inline constexpr UINT SW_ERASE = 0x0004;
// Moves the window's pixels by (dx, dy); with SW_SCROLLCHILDREN the child
// windows move with them, with SW_INVALIDATE the uncovered band is invalidated.
int ScrollWindowEx(HWND hwnd, int dx, int dy, const RECT* scroll, const RECT* clip, void* updateRegion,
                   RECT* update, UINT flags);

// A window's own scroll bars (WS_VSCROLL gives the vertical one).
inline constexpr int SB_HORZ = 0;
inline constexpr int SB_VERT = 1;
inline constexpr int SB_CTL = 2;
// WM_VSCROLL requests (LOWORD of wParam).
inline constexpr int SB_LINEUP = 0;
inline constexpr int SB_LINEDOWN = 1;
inline constexpr int SB_PAGEUP = 2;
inline constexpr int SB_PAGEDOWN = 3;
inline constexpr int SB_THUMBPOSITION = 4;
inline constexpr int SB_THUMBTRACK = 5;
inline constexpr int SB_TOP = 6;
inline constexpr int SB_BOTTOM = 7;
inline constexpr int SB_ENDSCROLL = 8;
inline constexpr UINT SIF_RANGE = 0x0001;
inline constexpr UINT SIF_PAGE = 0x0002;
inline constexpr UINT SIF_POS = 0x0004;
inline constexpr UINT SIF_DISABLENOSCROLL = 0x0008;
inline constexpr UINT SIF_TRACKPOS = 0x0010;
inline constexpr UINT SIF_ALL = SIF_RANGE | SIF_PAGE | SIF_POS | SIF_TRACKPOS;
struct SCROLLINFO {
  UINT cbSize = sizeof(SCROLLINFO);
  UINT fMask = 0;
  int nMin = 0;
  int nMax = 0;
  UINT nPage = 0;
  int nPos = 0;
  int nTrackPos = 0;
};
// Positions are clamped to nMin .. nMax - max(nPage - 1, 0). Returns the new position.
int SetScrollInfo(HWND hwnd, int bar, const SCROLLINFO* info, BOOL redraw);
// FALSE for a window without that bar; nTrackPos is the thumb's position
// while it is dragged, else the position.
BOOL GetScrollInfo(HWND hwnd, int bar, SCROLLINFO* info);
int GetScrollPos(HWND hwnd, int bar);

// DPI of a window: children take their parent's at creation; a top-level
// window with a caption takes the screen's (the display's Xft.dpi, rounded
// to a multiple of 24 and never below 96) unless SetDefaultWindowDpi was
// called; any other window takes the default, 96 unless set.
UINT GetDpiForWindow(HWND hwnd);
// The screen's DPI by that rule (what a captionless window meant for the
// user's eyes, a pop-up menu say, is drawn at): the default when
// SetDefaultWindowDpi was called, else the display's, else 96.
UINT GetDpiForSystem();

// --- Layer operations beyond the desktop's calls (tests and the layer's users) ---

// DPI for windows created from now on (per process), and for one window.
void SetDefaultWindowDpi(UINT dpi);
// The width of a window's own scroll bar at its DPI (17 at 96 DPI).
int ScrollBarWidthForDpi(UINT dpi);

// What the window shows: its client area, border and scroll bar with every
// visible child drawn over it (and an open combo box list), written as PNG.
bool WriteWindowPng(HWND hwnd, const std::string& path);
// The same picture as COLORREF pixels, row by row (width x height of the window rectangle).
bool CaptureWindowPixels(HWND hwnd, int* width, int* height, std::vector<COLORREF>* pixels);

// Mouse input as it would arrive from the screen, at screen coordinates:
// routed to the capture window or to the deepest visible enabled window under
// the point (a window's own scroll bar turns clicks into WM_VSCROLL), then
// posted as WM_LBUTTONDOWN/UP, WM_RBUTTONDOWN/UP, WM_MOUSEMOVE with client
// coordinates; the wheel as WM_MOUSEWHEEL with screen coordinates.
enum class MouseAction { Move, LeftDown, LeftUp, RightDown, RightUp, Wheel };
bool DeliverMouseInput(MouseAction action, POINT screenPoint, int wheelDelta = 0);
// Virtual keys the layer's controls answer to.
inline constexpr UINT VK_BACK = 0x08;
inline constexpr UINT VK_TAB = 0x09;
inline constexpr UINT VK_RETURN = 0x0D;
inline constexpr UINT VK_SHIFT = 0x10;
inline constexpr UINT VK_CONTROL = 0x11;
inline constexpr UINT VK_MENU = 0x12;
inline constexpr UINT VK_ESCAPE = 0x1B;
inline constexpr UINT VK_SPACE = 0x20;
inline constexpr UINT VK_PRIOR = 0x21;
inline constexpr UINT VK_NEXT = 0x22;
inline constexpr UINT VK_END = 0x23;
inline constexpr UINT VK_HOME = 0x24;
inline constexpr UINT VK_LEFT = 0x25;
inline constexpr UINT VK_UP = 0x26;
inline constexpr UINT VK_RIGHT = 0x27;
inline constexpr UINT VK_DOWN = 0x28;
inline constexpr UINT VK_DELETE = 0x2E;
inline constexpr UINT VK_F4 = 0x73;

// A left click (down and up) at a window's client point.
bool ClickWindow(HWND hwnd, int clientX, int clientY);

// The next `count` window creations fail with `error` (tests of failure paths).
void FailNextWindowCreationsForTesting(int count, DWORD error = ERROR_NOT_ENOUGH_MEMORY);

}  // namespace tavora::win
