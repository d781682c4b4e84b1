#include "host/platform/windowing/window.h"

#include <algorithm>
#include <atomic>
#include <cwctype>
#include <map>

#include "host/platform/windowing/controls.h"
#include "host/platform/windowing/gdi.h"
#include "host/platform/windowing/message_loop_internal.h"
#include "host/platform/windowing/window_internal.h"

namespace tavora::win {
namespace detail {
namespace {

struct Windows {
  std::map<uintptr_t, std::shared_ptr<Window>> byId;
  std::map<std::wstring, std::shared_ptr<WindowClass>> classes;
  uintptr_t nextId = 0x10000;
  uint64_t showSerial = 0;
  uintptr_t capture = 0;
  uintptr_t focus = 0;
  uintptr_t foreground = 0;
  UINT defaultDpi = 96;
  bool defaultDpiSet = false;
  int failCreations = 0;
  DWORD failError = 0;
  bool captureIsScrollBar = false;
};

Windows& wins() {
  static Windows* w = new Windows;  // lives as long as the process
  return *w;
}

void createSurface(Window& w) {
  const RECT c = clientRectOf(w);
  const int cw = std::max<int>(1, c.right - c.left);
  const int ch = std::max<int>(1, c.bottom - c.top);
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, cw, ch);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_destroy(cr);
  std::lock_guard sl(surfaceMutex());
  if (w.surface) {
    // Keep what was drawn; the window repaints anyway.
    cairo_t* c2 = cairo_create(s);
    cairo_set_source_surface(c2, w.surface, 0, 0);
    cairo_paint(c2);
    cairo_destroy(c2);
    cairo_surface_destroy(w.surface);
  }
  w.surface = s;
}

void invalidateLocked(Window& w, const RECT* r, bool erase) {
  RECT c = clientRectOf(w);
  RECT full{0, 0, c.right - c.left, c.bottom - c.top};
  RECT add = r ? *r : full;
  add.left = std::max<LONG>(add.left, 0);
  add.top = std::max<LONG>(add.top, 0);
  add.right = std::min(add.right, full.right);
  add.bottom = std::min(add.bottom, full.bottom);
  if (add.right <= add.left || add.bottom <= add.top) return;
  if (!w.invalid) {
    w.invalidRect = add;
  } else {
    w.invalidRect.left = std::min(w.invalidRect.left, add.left);
    w.invalidRect.top = std::min(w.invalidRect.top, add.top);
    w.invalidRect.right = std::max(w.invalidRect.right, add.right);
    w.invalidRect.bottom = std::max(w.invalidRect.bottom, add.bottom);
  }
  w.invalid = true;
  w.erase = w.erase || erase;
  if (auto q = queueOf(w.thread)) q->cv.notify_all();
}

void removeWindowLocked(uintptr_t id) {
  auto& W = wins();
  auto it = W.byId.find(id);
  if (it == W.byId.end()) return;
  auto w = it->second;
  if (w->parent) {
    if (auto p = lookupId(w->parent)) {
      auto& ch = p->children;
      ch.erase(std::remove(ch.begin(), ch.end(), id), ch.end());
    }
  }
  dropTimersOf(id);
  dropPostedFor(id, w->thread);
  if (W.capture == id) W.capture = 0;
  if (W.focus == id) W.focus = 0;
  if (W.foreground == id) W.foreground = 0;
  {
    std::lock_guard sl(surfaceMutex());
    if (w->surface) cairo_surface_destroy(w->surface);
    w->surface = nullptr;
  }
  W.byId.erase(it);
}

void collectSubtree(uintptr_t id, std::vector<uintptr_t>* out) {
  out->push_back(id);
  if (auto w = lookupId(id))
    for (uintptr_t c : w->children) collectSubtree(c, out);
}

void notifyPresenter(uintptr_t id) {
  if (!displayActive()) return;
  uintptr_t top = 0;
  {
    std::lock_guard lk(registryMutex());
    top = topLevelOf(id);
  }
  if (top) presentWindow(top);
}

// Changes position and size; sends WM_SIZE/WM_MOVE as needed.
BOOL placeWindow(HWND hwnd, int x, int y, int cx, int cy, bool move, bool size, bool repaint) {
  bool sized = false, moved = false;
  if (size) cy = adjustControlHeight(hwnd, cy);
  RECT client{};
  {
    std::lock_guard lk(registryMutex());
    auto w = lookup(hwnd);
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    RECT r = w->rect;
    if (move) {
      moved = r.left != x || r.top != y;
      const LONG wd = r.right - r.left, ht = r.bottom - r.top;
      r.left = x;
      r.top = y;
      r.right = x + wd;
      r.bottom = y + ht;
    }
    if (size) {
      cx = std::max(cx, 0);
      cy = std::max(cy, 0);
      sized = (r.right - r.left) != cx || (r.bottom - r.top) != cy;
      r.right = r.left + cx;
      r.bottom = r.top + cy;
    }
    w->rect = r;
    if (sized) createSurface(*w);
    if (sized || repaint) invalidateLocked(*w, nullptr, true);
    client = clientRectOf(*w);
  }
  if (sized)
    SendMessage(hwnd, WM_SIZE, SIZE_RESTORED,
                MAKELPARAM(static_cast<WORD>(client.right - client.left), static_cast<WORD>(client.bottom - client.top)));
  if (moved) SendMessage(hwnd, WM_MOVE, 0, 0);
  notifyPresenter(reinterpret_cast<uintptr_t>(hwnd));
  return TRUE;
}

}  // namespace

std::mutex& registryMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::mutex& surfaceMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

std::shared_ptr<Window> lookupId(uintptr_t id) {
  auto& m = wins().byId;
  auto it = m.find(id);
  return it == m.end() ? nullptr : it->second;
}
std::shared_ptr<Window> lookup(HWND hwnd) { return lookupId(reinterpret_cast<uintptr_t>(hwnd)); }

int borderWidth(const Window& w) { return (w.style & WS_BORDER) ? 1 : 0; }
// A combo box's WS_VSCROLL belongs to its drop-down list, never its field.
bool hasOwnVerticalBar(const Window& w) {
  if (!(w.style & WS_VSCROLL)) return false;
  if (!w.cls) return true;
  std::wstring name = w.cls->name;
  for (auto& c : name) c = static_cast<wchar_t>(std::towupper(c));
  return name != L"COMBOBOX";
}
int scrollBarWidth(const Window& w) { return hasOwnVerticalBar(w) ? ScrollBarWidthForDpi(w.dpi) : 0; }

RECT clientRectOf(const Window& w) {
  const int b = borderWidth(w);
  const int wd = w.rect.right - w.rect.left, ht = w.rect.bottom - w.rect.top;
  RECT r{b, b, std::max(b, wd - b - scrollBarWidth(w)), std::max(b, ht - b)};
  return r;
}

POINT windowScreenOrigin(const Window& w) {
  POINT p{w.rect.left, w.rect.top};
  uintptr_t parent = w.parent;
  while (parent) {
    auto pw = lookupId(parent);
    if (!pw) break;
    const RECT c = clientRectOf(*pw);
    p.x += pw->rect.left + c.left;
    p.y += pw->rect.top + c.top;
    parent = pw->parent;
  }
  return p;
}

uintptr_t topLevelOf(uintptr_t id) {
  auto w = lookupId(id);
  while (w && w->parent) w = lookupId(w->parent);
  return w ? w->id : 0;
}

bool visibleChain(const Window& w) {
  if (!(w.style & WS_VISIBLE) || w.messageOnly) return false;
  uintptr_t p = w.parent;
  while (p) {
    auto pw = lookupId(p);
    if (!pw || !(pw->style & WS_VISIBLE)) return false;
    p = pw->parent;
  }
  return true;
}

bool takeInvalid(uintptr_t id, RECT* paintRect) {
  auto w = lookupId(id);
  if (!w) return false;
  const bool erase = w->erase;
  if (w->invalid) {
    *paintRect = w->invalidRect;
  } else {
    *paintRect = RECT{};
  }
  w->invalid = false;
  w->erase = false;
  return erase;
}

uintptr_t pendingPaintFor(DWORD tid) {
  for (auto& [id, w] : wins().byId)
    if (w->thread == tid && w->invalid && !w->destroying && visibleChain(*w)) return id;
  return 0;
}

std::vector<uintptr_t> topLevelWindows() {
  std::vector<uintptr_t> out;
  for (auto& [id, w] : wins().byId)
    if (!w->parent && !w->destroying) out.push_back(id);
  return out;
}

void destroyWindowsOfThread(DWORD tid) {
  std::vector<uintptr_t> ids;
  {
    std::lock_guard lk(registryMutex());
    for (auto& [id, w] : wins().byId)
      if (w->thread == tid) ids.push_back(id);
    for (uintptr_t id : ids) removeWindowLocked(id);
  }
  for (uintptr_t id : ids) presentDestroyed(id);
}

LRESULT callWindowProcChecked(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, bool* failed) {
  WNDPROC proc = nullptr;
  {
    std::lock_guard lk(registryMutex());
    auto w = lookup(hwnd);
    if (!w) {
      *failed = true;
      return 0;
    }
    proc = w->proc;
  }
  *failed = false;
  return proc ? proc(hwnd, msg, wParam, lParam) : DefWindowProc(hwnd, msg, wParam, lParam);
}

std::wstring upper(const std::wstring& s) {
  std::wstring r = s;
  for (auto& c : r) c = static_cast<wchar_t>(std::towupper(c));
  return r;
}

std::string toUtf8(const std::wstring& w) {
  std::string out;
  for (wchar_t wc : w) {
    uint32_t c = static_cast<uint32_t>(wc);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::wstring fromUtf8(const std::string& s) {
  std::wstring out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = 0xFFFD;
    size_t n = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 6 && i + 1 < s.size()) {
      cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
      n = 2;
    } else if ((c >> 4) == 14 && i + 2 < s.size()) {
      cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
      n = 3;
    } else if ((c >> 3) == 30 && i + 3 < s.size()) {
      cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
      n = 4;
    }
    out += static_cast<wchar_t>(cp);
    i += n;
  }
  return out;
}

}  // namespace detail

using namespace detail;

HCURSOR LoadCursor(HINSTANCE, const wchar_t* name) {
  return reinterpret_cast<HCURSOR>(const_cast<wchar_t*>(name));
}

HINSTANCE GetModuleHandle(const wchar_t*) { return reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(0x400000)); }

ATOM RegisterClassEx(const WNDCLASSEX* wc) {
  if (!wc || !wc->lpszClassName || !*wc->lpszClassName || !wc->lpfnWndProc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::wstring key = upper(wc->lpszClassName);
  std::lock_guard lk(registryMutex());
  auto& classes = wins().classes;
  if (classes.count(key)) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  auto c = std::make_shared<WindowClass>();
  c->name = wc->lpszClassName;
  c->proc = wc->lpfnWndProc;
  c->background = wc->hbrBackground;
  c->style = wc->style;
  classes[key] = c;
  return static_cast<ATOM>(0xC000 + classes.size());
}

BOOL UnregisterClass(const wchar_t* className, HINSTANCE) {
  if (!className) return FALSE;
  std::lock_guard lk(registryMutex());
  return wins().classes.erase(upper(className)) ? TRUE : FALSE;
}

HWND CreateWindowEx(DWORD exStyle, const wchar_t* className, const wchar_t* windowName, DWORD style, int x,
                    int y, int width, int height, HWND parent, HMENU menu, HINSTANCE instance, void* param) {
  currentQueue();
  if (!className) {
    SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
    return nullptr;
  }
  const std::wstring key = upper(className);
  if (isControlClassName(key)) EnsureControlClasses();
  // A window meant for the user's eyes is drawn at the screen's DPI.
  const UINT screenDpi = !parent && (style & WS_CAPTION) && displayActive() ? displayDpi() : 0;
  HWND hwnd = nullptr;
  {
    std::lock_guard lk(registryMutex());
    auto& W = wins();
    if (W.failCreations > 0) {
      --W.failCreations;
      SetLastError(W.failError);
      return nullptr;
    }
    auto cit = W.classes.find(key);
    if (cit == W.classes.end()) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    auto w = std::make_shared<Window>();
    w->messageOnly = parent == HWND_MESSAGE;
    std::shared_ptr<Window> p;
    if (!w->messageOnly && parent) {
      p = lookup(parent);
      if (!p) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
      }
    }
    if ((style & WS_CHILD) && !p) {
      SetLastError(ERROR_TLW_WITH_WSCHILD);
      return nullptr;
    }
    if (x == CW_USEDEFAULT) x = y = 0;
    if (width == CW_USEDEFAULT) {
      width = 640;
      height = 480;
    }
    w->id = W.nextId++;
    w->cls = cit->second;
    w->proc = w->cls->proc;
    w->style = style;
    w->exStyle = exStyle;
    w->rect = RECT{x, y, x + std::max(width, 0), y + std::max(height, 0)};
    w->title = windowName ? windowName : L"";
    w->thread = GetCurrentThreadId();
    w->dpi = p ? p->dpi : (screenDpi && !W.defaultDpiSet ? screenDpi : W.defaultDpi);
    // Only children are owned by a parent here; an owner window is not modelled.
    if (p && (style & WS_CHILD)) {
      w->parent = p->id;
      w->ctrlId = static_cast<int>(reinterpret_cast<intptr_t>(menu));
      p->children.push_back(w->id);
    }
    if (style & WS_VISIBLE) w->showSerial = ++W.showSerial;
    createSurface(*w);
    W.byId[w->id] = w;
    hwnd = toHandle(w->id);
  }
  CREATESTRUCT cs;
  cs.lpCreateParams = param;
  cs.hInstance = instance;
  cs.hMenu = menu;
  cs.hwndParent = parent;
  cs.cx = width;
  cs.cy = height;
  cs.x = x;
  cs.y = y;
  cs.style = static_cast<LONG>(style);
  cs.lpszName = windowName;
  cs.lpszClass = className;
  cs.dwExStyle = exStyle;
  const DWORD before = GetLastError();
  if (!SendMessage(hwnd, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs))) {
    SendMessage(hwnd, WM_NCDESTROY, 0, 0);
    {
      std::lock_guard lk(registryMutex());
      removeWindowLocked(reinterpret_cast<uintptr_t>(hwnd));
    }
    if (GetLastError() == before) SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (const int h = adjustControlHeight(hwnd, height); h != height) {
    std::lock_guard lk(registryMutex());
    if (auto w = lookup(hwnd)) {
      w->rect.bottom = w->rect.top + std::max(h, 0);
      createSurface(*w);
    }
  }
  if (SendMessage(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
    DestroyWindow(hwnd);
    if (GetLastError() == before) SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  RECT c{};
  GetClientRect(hwnd, &c);
  SendMessage(hwnd, WM_SIZE, SIZE_RESTORED, MAKELPARAM(static_cast<WORD>(c.right), static_cast<WORD>(c.bottom)));
  SendMessage(hwnd, WM_MOVE, 0, 0);
  if (style & WS_VISIBLE) {
    InvalidateRect(hwnd, nullptr, TRUE);
    SendMessage(hwnd, WM_SHOWWINDOW, TRUE, 0);
    notifyPresenter(reinterpret_cast<uintptr_t>(hwnd));
  }
  SetLastError(ERROR_SUCCESS);
  return hwnd;
}

BOOL DestroyWindow(HWND hwnd) {
  std::vector<uintptr_t> subtree;
  {
    std::lock_guard lk(registryMutex());
    auto w = lookup(hwnd);
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    if (w->thread != GetCurrentThreadId()) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    if (w->destroying) return TRUE;
    collectSubtree(w->id, &subtree);
    for (uintptr_t id : subtree)
      if (auto x = lookupId(id)) x->destroying = true;
  }
  const bool wasShown = IsWindowVisible(hwnd);
  // Parent first, then its children, as the desktop code expects.
  for (uintptr_t id : subtree) SendMessage(toHandle(id), WM_DESTROY, 0, 0);
  for (auto it = subtree.rbegin(); it != subtree.rend(); ++it) SendMessage(toHandle(*it), WM_NCDESTROY, 0, 0);
  uintptr_t parent = 0;
  {
    std::lock_guard lk(registryMutex());
    if (auto w = lookup(hwnd)) parent = w->parent;
    for (auto it = subtree.rbegin(); it != subtree.rend(); ++it) removeWindowLocked(*it);
  }
  for (uintptr_t id : subtree) presentDestroyed(id);
  if (parent && wasShown) notifyPresenter(parent);
  return TRUE;
}

LRESULT DefWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_NCCREATE:
      return TRUE;
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      BeginPaint(hwnd, &ps);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_ERASEBKGND: {
      HBRUSH brush = nullptr;
      {
        std::lock_guard lk(registryMutex());
        auto w = lookup(hwnd);
        if (w && w->cls) brush = w->cls->background;
      }
      if (!brush) return 0;
      RECT r;
      GetClientRect(hwnd, &r);
      FillRect(reinterpret_cast<HDC>(wParam), &r, brush);
      return 1;
    }
    case WM_MOUSEWHEEL: {
      HWND parent = GetParent(hwnd);
      return parent ? SendMessage(parent, msg, wParam, lParam) : 0;
    }
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
      return reinterpret_cast<LRESULT>(GetStockObject(WHITE_BRUSH));
    case WM_SETTEXT: {
      const wchar_t* text = reinterpret_cast<const wchar_t*>(lParam);
      {
        std::lock_guard lk(registryMutex());
        auto w = lookup(hwnd);
        if (!w) return FALSE;
        w->title = text ? text : L"";
        invalidateLocked(*w, nullptr, true);
      }
      notifyPresenter(reinterpret_cast<uintptr_t>(hwnd));
      return TRUE;
    }
    case WM_GETTEXT:
      return GetWindowText(hwnd, reinterpret_cast<wchar_t*>(lParam), static_cast<int>(wParam));
    case WM_GETTEXTLENGTH:
      return GetWindowTextLength(hwnd);
    default:
      return 0;
  }
}

LRESULT CallWindowProc(WNDPROC proc, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return proc ? proc(hwnd, msg, wParam, lParam) : DefWindowProc(hwnd, msg, wParam, lParam);
}

BOOL IsWindow(HWND hwnd) {
  std::lock_guard lk(registryMutex());
  return lookup(hwnd) ? TRUE : FALSE;
}

BOOL IsWindowVisible(HWND hwnd) {
  std::lock_guard lk(registryMutex());
  auto w = lookup(hwnd);
  return w && visibleChain(*w) ? TRUE : FALSE;
}

BOOL IsIconic(HWND hwnd) {
  std::lock_guard lk(registryMutex());
  auto w = lookup(hwnd);
  return w && w->iconic ? TRUE : FALSE;
}

BOOL IsWindowEnabled(HWND hwnd) {
  std::lock_guard lk(registryMutex());
  auto w = lookup(hwnd);
  return w && !(w->style & WS_DISABLED) ? TRUE : FALSE;
}

BOOL EnableWindow(HWND hwnd, BOOL enable) {
  bool wasDisabled = false;
  {
    std::lock_guard lk(registryMutex());
    auto w = lookup(hwnd);
    if (!w) return FALSE;
    wasDisabled = (w->style & WS_DISABLED) != 0;
    if (enable)
      w->style &= ~WS_DISABLED;
    else
      w->style |= WS_DISABLED;
    if (wasDisabled == static_cast<bool>(enable)) invalidateLocked(*w, nullptr, true);
  }
  if (wasDisabled == static_cast<bool>(enable)) SendMessage(hwnd, WM_ENABLE, enable, 0);
  return wasDisabled ? TRUE : FALSE;
}

BOOL ShowWindow(HWND hwnd, int cmd) {
  bool was = false, now = false;
  {
    std::lock_guard lk(registryMutex());
    auto w = lookup(hwnd);
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    was = (w->style & WS_VISIBLE) != 0;
    switch (cmd) {
      case SW_HIDE:
        w->style &= ~WS_VISIBLE;
        break;
      case SW_MINIMIZE:
      case SW_SHOWMINIMIZED:
        if (!w->iconic) ++w->iconicSerial;
        w->iconic = true;
        w->style |= WS_VISIBLE;
        break;
      case SW_RESTORE:
      case SW_SHOWNORMAL:
        if (w->iconic) ++w->iconicSerial;
        w->iconic = false;
        w->style |= WS_VISIBLE;
        break;
      default:
        w->style |= WS_VISIBLE;
        break;
    }
    now = (w->style & WS_VISIBLE) != 0;
    if (now && !was) {
      w->showSerial = ++wins().showSerial;
      invalidateLocked(*w, nullptr, true);
      // Children already marked visible become visible with their parent.
      std::vector<uintptr_t> sub;
      collectSubtree(w->id, &sub);
      for (uintptr_t id : sub)
        if (auto c = lookupId(id)) invalidateLocked(*c, nullptr, true);
    }
  }
  if (now != was) SendMessage(hwnd, WM_SHOWWINDOW, now, 0);
  notifyPresenter(reinterpret_cast<uintptr_t>(hwnd));
  return was ? TRUE : FALSE;
}

BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint) {
  return placeWindow(hwnd, x, y, width, height, true, true, repaint != 0);
}

BOOL SetWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int cx, int cy, UINT flags) {
  {
    std::lock_guard lk(registryMutex());
    auto w = lookup(hwnd);
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    if (!(flags & SWP_NOZORDER)) {
      if (insertAfter == HWND_TOPMOST) w->exStyle |= WS_EX_TOPMOST;
      if (insertAfter == HWND_NOTOPMOST) w->exStyle &= ~WS_EX_TOPMOST;
      w->showSerial = ++wins().showSerial;
    }
  }
  if (!placeWindow(hwnd, x, y, cx, cy, !(flags & SWP_NOMOVE), !(flags & SWP_NOSIZE), false)) return FALSE;
  if (flags & SWP_SHOWWINDOW) ShowWindow(hwnd, SW_SHOW);
  if (flags & SWP_HIDEWINDOW) ShowWindow(hwnd, SW_HIDE);
  notifyPresenter(reinterpret_cast<uintptr_t>(hwnd));
  return TRUE;
}

BOOL BringWindowToTop(HWND hwnd) {
  {
    std::lock_guard lk(registryMutex());
    auto w = lookup(hwnd);
    if (!w) return FALSE;
    w->showSerial = ++wins().showSerial;
  }
  notifyPresenter(reinterpret_cast<uintptr_t>(hwnd));
  return TRUE;
}

BOOL SetForegroundWindow(HWND hwnd) {
  uintptr_t before = 0, after = 0;
  {
    std::lock_guard lk(registryMutex());
    auto w = lookup(hwnd);
    if (!w) return FALSE;
    before = wins().foreground;
    after = topLevelOf(w->id);
    wins().foreground = after;
    if (auto t = lookupId(after)) t->showSerial = ++wins().showSerial;
  }
  if (before != after) {
    if (before) PostMessage(toHandle(before), WM_ACTIVATE, WA_INACTIVE, static_cast<LPARAM>(after));
    PostMessage(toHandle(after), WM_ACTIVATE, WA_ACTIVE, static_cast<LPARAM>(before));
  }
  notifyPresenter(after);
  if (displayActive()) presentActivate(after);
  return TRUE;
}

BOOL AttachThreadInput(DWORD, DWORD, BOOL) { return TRUE; }

HWND GetForegroundWindow() {
  std::lock_guard lk(registryMutex());
  return toHandle(wins().foreground);
}

HWND SetFocus(HWND hwnd) {
  std::lock_guard lk(registryMutex());
  const uintptr_t prev = wins().focus;
  if (hwnd && !lookup(hwnd)) return nullptr;
  wins().focus = reinterpret_cast<uintptr_t>(hwnd);
  return toHandle(prev);
}

HWND GetFocus() {
  std::lock_guard lk(registryMutex());
  return toHandle(wins().focus);
}

HWND SetCapture(HWND hwnd) {
  std::lock_guard lk(registryMutex());
  const uintptr_t prev = wins().capture;
  if (!lookup(hwnd)) return nullptr;
  wins().capture = reinterpret_cast<uintptr_t>(hwnd);
  wins().captureIsScrollBar = false;
  return toHandle(prev);
}

BOOL ReleaseCapture() {
  std::lock_guard lk(registryMutex());
  wins().capture = 0;
  wins().captureIsScrollBar = false;
  return TRUE;
}

HWND GetCapture() {
  std::lock_guard lk(registryMutex());
  return toHandle(wins().capture);
}

HWND GetParent(HWND hwnd) {
  std::lock_guard lk(registryMutex());
  auto w = lookup(hwnd);
  return w ? toHandle(w->parent) : nullptr;
}

HWND GetDlgItem(HWND parent, int id) {
  std::lock_guard lk(registryMutex());
  auto p = lookup(parent);
  if (!p) return nullptr;
  for (uintptr_t c : p->children)
    if (auto w = lookupId(c); w && w->ctrlId == id) return toHandle(c);
  return nullptr;
}

int GetDlgCtrlID(HWND hwnd) {
  std::lock_guard lk(registryMutex());
  auto w = lookup(hwnd);
  return w ? w->ctrlId : 0;
}

HWND FindWindow(const wchar_t* className, const wchar_t* windowName) {
  std::lock_guard lk(registryMutex());
  for (auto& [id, w] : wins().byId) {
    if (w->parent || w->destroying) continue;
    if (className && upper(w->cls->name) != upper(className)) continue;
    if (windowName && w->title != windowName) continue;
    return toHandle(id);
  }
  return nullptr;
}

DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* processId) {
  std::lock_guard lk(registryMutex());
  auto w = lookup(hwnd);
  if (!w) return 0;
  if (processId) *processId = static_cast<DWORD>(::getpid());
  return w->thread;
}

LONG_PTR GetWindowLongPtr(HWND hwnd, int index) {
  std::lock_guard lk(registryMutex());
  auto w = lookup(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  switch (index) {
    case GWLP_USERDATA: return w->userData;
    case GWLP_ID: return w->ctrlId;
    case GWL_STYLE: return static_cast<LONG_PTR>(w->style);
    case GWL_EXSTYLE: return static_cast<LONG_PTR>(w->exStyle);
    case GWLP_WNDPROC: return reinterpret_cast<LONG_PTR>(w->proc);
    default: SetLastError(ERROR_INVALID_PARAMETER); return 0;
  }
}

LONG_PTR SetWindowLongPtr(HWND hwnd, int index, LONG_PTR value) {
  std::lock_guard lk(registryMutex());
  auto w = lookup(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  LONG_PTR old = 0;
  switch (index) {
    case GWLP_USERDATA: old = w->userData; w->userData = value; break;
    case GWLP_ID: old = w->ctrlId; w->ctrlId = static_cast<int>(value); break;
    case GWL_STYLE: old = static_cast<LONG_PTR>(w->style); w->style = static_cast<DWORD>(value); break;
    case GWL_EXSTYLE: old = static_cast<LONG_PTR>(w->exStyle); w->exStyle = static_cast<DWORD>(value); break;
    case GWLP_WNDPROC: old = reinterpret_cast<LONG_PTR>(w->proc); w->proc = reinterpret_cast<WNDPROC>(value); break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return 0;
  }
  return old;
}

BOOL SetWindowText(HWND hwnd, const wchar_t* text) {
  if (!IsWindow(hwnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  return SendMessage(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)) ? TRUE : FALSE;
}

int GetWindowText(HWND hwnd, wchar_t* buffer, int maxCount) {
  if (!buffer || maxCount <= 0) return 0;
  const std::wstring t = GetWindowTextString(hwnd);
  const int n = std::min<int>(static_cast<int>(t.size()), maxCount - 1);
  std::copy_n(t.data(), n, buffer);
  buffer[n] = 0;
  return n;
}

int GetWindowTextLength(HWND hwnd) { return static_cast<int>(GetWindowTextString(hwnd).size()); }

std::wstring GetWindowTextString(HWND hwnd) {
  std::lock_guard lk(registryMutex());
  auto w = lookup(hwnd);
  return w ? w->title : std::wstring();
}

int GetClassName(HWND hwnd, wchar_t* buffer, int maxCount) {
  if (!buffer || maxCount <= 0) return 0;
  std::lock_guard lk(registryMutex());
  auto w = lookup(hwnd);
  if (!w) return 0;
  const int n = std::min<int>(static_cast<int>(w->cls->name.size()), maxCount - 1);
  std::copy_n(w->cls->name.data(), n, buffer);
  buffer[n] = 0;
  return n;
}

BOOL GetClientRect(HWND hwnd, RECT* rect) {
  std::lock_guard lk(registryMutex());
  auto w = lookup(hwnd);
  if (!w || !rect) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  const RECT c = clientRectOf(*w);
  *rect = RECT{0, 0, c.right - c.left, c.bottom - c.top};
  return TRUE;
}

BOOL GetWindowRect(HWND hwnd, RECT* rect) {
  std::lock_guard lk(registryMutex());
  auto w = lookup(hwnd);
  if (!w || !rect) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  const POINT o = windowScreenOrigin(*w);
  *rect = RECT{o.x, o.y, o.x + (w->rect.right - w->rect.left), o.y + (w->rect.bottom - w->rect.top)};
  return TRUE;
}

namespace {
bool clientOrigin(HWND hwnd, POINT* o) {
  auto w = lookup(hwnd);
  if (!w) return false;
  const POINT p = windowScreenOrigin(*w);
  const RECT c = clientRectOf(*w);
  *o = POINT{p.x + c.left, p.y + c.top};
  return true;
}
}  // namespace

BOOL ScreenToClient(HWND hwnd, POINT* point) {
  std::lock_guard lk(registryMutex());
  POINT o;
  if (!point || !clientOrigin(hwnd, &o)) return FALSE;
  point->x -= o.x;
  point->y -= o.y;
  return TRUE;
}

BOOL ClientToScreen(HWND hwnd, POINT* point) {
  std::lock_guard lk(registryMutex());
  POINT o;
  if (!point || !clientOrigin(hwnd, &o)) return FALSE;
  point->x += o.x;
  point->y += o.y;
  return TRUE;
}

int MapWindowPoints(HWND from, HWND to, POINT* points, UINT count) {
  std::lock_guard lk(registryMutex());
  POINT a{0, 0}, b{0, 0};
  if (from && !clientOrigin(from, &a)) return 0;
  if (to && !clientOrigin(to, &b)) return 0;
  for (UINT i = 0; i < count; ++i) {
    points[i].x += a.x - b.x;
    points[i].y += a.y - b.y;
  }
  const int dx = a.x - b.x, dy = a.y - b.y;
  return static_cast<int>(MAKELPARAM(static_cast<WORD>(dx), static_cast<WORD>(dy)));
}

BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase) {
  std::lock_guard lk(registryMutex());
  if (!hwnd) return FALSE;
  auto w = lookup(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  invalidateLocked(*w, rect, erase != 0);
  return TRUE;
}

BOOL ValidateRect(HWND hwnd, const RECT*) {
  std::lock_guard lk(registryMutex());
  auto w = lookup(hwnd);
  if (!w) return FALSE;
  w->invalid = false;
  w->erase = false;
  return TRUE;
}

BOOL UpdateWindow(HWND hwnd) {
  bool due = false;
  {
    std::lock_guard lk(registryMutex());
    auto w = lookup(hwnd);
    if (!w) return FALSE;
    due = w->invalid && visibleChain(*w);
  }
  if (due) {
    SendMessage(hwnd, WM_PAINT, 0, 0);
    ValidateRect(hwnd, nullptr);
  }
  return TRUE;
}

BOOL GetUpdateRect(HWND hwnd, RECT* rect, BOOL) {
  std::lock_guard lk(registryMutex());
  auto w = lookup(hwnd);
  if (!w) return FALSE;
  if (rect) *rect = w->invalid ? w->invalidRect : RECT{};
  return w->invalid ? TRUE : FALSE;
}

int ScrollWindowEx(HWND hwnd, int dx, int dy, const RECT*, const RECT*, void*, RECT* update, UINT flags) {
  std::vector<std::pair<HWND, bool>> movedChildren;
  {
    std::lock_guard lk(registryMutex());
    auto w = lookup(hwnd);
    if (!w) return 0;
    const RECT c = clientRectOf(*w);
    const int cw = c.right - c.left, ch = c.bottom - c.top;
    {
      std::lock_guard sl(surfaceMutex());
      if (w->surface) {
        cairo_surface_t* copy = cairo_surface_create_similar_image(w->surface, CAIRO_FORMAT_ARGB32,
                                                                  cairo_image_surface_get_width(w->surface),
                                                                  cairo_image_surface_get_height(w->surface));
        cairo_t* cr = cairo_create(copy);
        cairo_set_source_surface(cr, w->surface, 0, 0);
        cairo_paint(cr);
        cairo_destroy(cr);
        cr = cairo_create(w->surface);
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_surface(cr, copy, dx, dy);
        cairo_paint(cr);
        cairo_destroy(cr);
        cairo_surface_destroy(copy);
      }
    }
    RECT band{0, 0, cw, ch};
    if (dy > 0) band.bottom = std::min(dy, ch);
    if (dy < 0) band.top = std::max(0, ch + dy);
    if (dx > 0) band.right = std::min(dx, cw);
    if (dx < 0) band.left = std::max(0, cw + dx);
    if (dx == 0 && dy == 0) band = RECT{};
    if (update) *update = band;
    if (flags & SW_INVALIDATE) invalidateLocked(*w, &band, (flags & SW_ERASE) != 0);
    if (flags & SW_SCROLLCHILDREN) {
      for (uintptr_t cid : w->children) {
        auto cw2 = lookupId(cid);
        if (!cw2) continue;
        cw2->rect.left += dx;
        cw2->rect.right += dx;
        cw2->rect.top += dy;
        cw2->rect.bottom += dy;
        movedChildren.emplace_back(toHandle(cid), true);
      }
    }
  }
  for (auto& [c, _] : movedChildren) SendMessage(c, WM_MOVE, 0, 0);
  notifyPresenter(reinterpret_cast<uintptr_t>(hwnd));
  return 2;  // SIMPLEREGION
}

int SetScrollInfo(HWND hwnd, int bar, const SCROLLINFO* info, BOOL redraw) {
  int pos = 0;
  {
    std::lock_guard lk(registryMutex());
    auto w = lookup(hwnd);
    if (!w || !info || bar != SB_VERT) return 0;
    auto& s = w->vscroll;
    if (info->fMask & SIF_RANGE) {
      s.min = info->nMin;
      s.max = std::max(info->nMin, info->nMax);
    }
    if (info->fMask & SIF_PAGE) s.page = info->nPage;
    const int range = s.max - s.min + 1;
    if (static_cast<int>(s.page) > range) s.page = static_cast<UINT>(std::max(range, 0));
    if (info->fMask & SIF_POS) s.pos = info->nPos;
    const int maxPos = s.max - std::max(static_cast<int>(s.page) - 1, 0);
    s.pos = std::clamp(s.pos, s.min, std::max(s.min, maxPos));
    if (!s.tracking) s.trackPos = s.pos;
    pos = s.pos;
  }
  if (redraw) notifyPresenter(reinterpret_cast<uintptr_t>(hwnd));
  return pos;
}

BOOL GetScrollInfo(HWND hwnd, int bar, SCROLLINFO* info) {
  std::lock_guard lk(registryMutex());
  auto w = lookup(hwnd);
  if (!w || !info || bar != SB_VERT || !hasOwnVerticalBar(*w)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto& s = w->vscroll;
  if (info->fMask & SIF_RANGE) {
    info->nMin = s.min;
    info->nMax = s.max;
  }
  if (info->fMask & SIF_PAGE) info->nPage = s.page;
  if (info->fMask & SIF_POS) info->nPos = s.pos;
  if (info->fMask & SIF_TRACKPOS) info->nTrackPos = s.tracking ? s.trackPos : s.pos;
  return TRUE;
}

int GetScrollPos(HWND hwnd, int bar) {
  SCROLLINFO si;
  si.fMask = SIF_POS;
  return GetScrollInfo(hwnd, bar, &si) ? si.nPos : 0;
}

UINT GetDpiForWindow(HWND hwnd) {
  std::lock_guard lk(registryMutex());
  auto w = lookup(hwnd);
  return w ? w->dpi : 0;
}

void SetDefaultWindowDpi(UINT dpi) {
  std::lock_guard lk(registryMutex());
  wins().defaultDpi = dpi ? dpi : 96;
  wins().defaultDpiSet = true;
}

BOOL SetWindowDpi(HWND hwnd, UINT dpi) {
  std::lock_guard lk(registryMutex());
  auto w = lookup(hwnd);
  if (!w || !dpi) return FALSE;
  w->dpi = dpi;
  createSurface(*w);
  return TRUE;
}

int ScrollBarWidthForDpi(UINT dpi) { return MulDiv(17, static_cast<int>(dpi), 96); }

void FailNextWindowCreationsForTesting(int count, DWORD error) {
  std::lock_guard lk(registryMutex());
  wins().failCreations = count;
  wins().failError = error;
}

// --- mouse routing ---

namespace {

bool contains(const RECT& r, POINT p) { return PtInRect(r, p); }

// Deepest visible enabled window under a screen point (inside `onlyTop`
// when set: the display knows which window the pointer is in).
uintptr_t hitTest(POINT sp, uintptr_t onlyTop) {
  std::vector<std::shared_ptr<Window>> tops;
  for (auto& [id, w] : wins().byId)
    if (!w->parent && visibleChain(*w) && (!onlyTop || id == onlyTop)) tops.push_back(w);
  std::sort(tops.begin(), tops.end(), [](const auto& a, const auto& b) {
    const bool ta = a->exStyle & WS_EX_TOPMOST, tb = b->exStyle & WS_EX_TOPMOST;
    if (ta != tb) return ta;
    return a->showSerial > b->showSerial;
  });
  for (auto& t : tops) {
    if (!contains(t->rect, sp)) continue;
    std::shared_ptr<Window> cur = t;
    for (;;) {
      const POINT o = windowScreenOrigin(*cur);
      const RECT c = clientRectOf(*cur);
      const POINT local{sp.x - o.x - c.left, sp.y - o.y - c.top};
      std::shared_ptr<Window> next;
      for (auto it = cur->children.rbegin(); it != cur->children.rend(); ++it) {
        auto ch = lookupId(*it);
        if (ch && (ch->style & WS_VISIBLE) && !(ch->style & WS_DISABLED) && contains(ch->rect, local)) {
          next = ch;
          break;
        }
      }
      if (!next) return cur->id;
      cur = next;
    }
  }
  return 0;
}

void postTo(uintptr_t id, UINT msg, WPARAM wp, LPARAM lp) {
  auto w = lookupId(id);
  if (!w) return;
  if (auto q = queueOf(w->thread)) {
    MSG m;
    m.hwnd = toHandle(id);
    m.message = msg;
    m.wParam = wp;
    m.lParam = lp;
    postLocked(*q, m);
  }
}

bool deliverMouse(MouseAction action, POINT sp, int wheelDelta, uintptr_t onlyTop) {
  static WPARAM buttons = 0;
  auto& W = wins();
  if (action == MouseAction::LeftDown) buttons |= MK_LBUTTON;
  if (action == MouseAction::LeftUp) buttons &= ~MK_LBUTTON;
  if (action == MouseAction::RightDown) buttons |= MK_RBUTTON;
  if (action == MouseAction::RightUp) buttons &= ~MK_RBUTTON;
  const uintptr_t target = W.capture ? W.capture : hitTest(sp, onlyTop);
  auto w = lookupId(target);
  if (!w) return false;
  const POINT o = windowScreenOrigin(*w);
  const RECT c = clientRectOf(*w);
  const POINT wp{sp.x - o.x, sp.y - o.y};  // window coordinates
  const POINT cp{wp.x - c.left, wp.y - c.top};
  const int sbw = scrollBarWidth(*w);
  auto& s = w->vscroll;
  const int height = c.bottom - c.top;
  // The window's own scroll bar.
  const bool onBar = sbw > 0 && wp.x >= c.right && wp.x < c.right + sbw && wp.y >= c.top && wp.y < c.bottom;
  if ((W.capture == target && W.captureIsScrollBar) || (onBar && action == MouseAction::LeftDown)) {
    int thumbTop = 0, thumbLen = 0;
    thumbGeometry(s, height, sbw, &thumbTop, &thumbLen);
    const int y = wp.y - c.top;
    const int range = s.max - s.min + 1 - static_cast<int>(s.page);
    auto trackFrom = [&](int py) {
      const int trackLen = height - 2 * sbw - thumbLen;
      if (trackLen <= 0 || range <= 0) return s.min;
      const int t = std::clamp(py - s.dragOffset - sbw, 0, trackLen);
      return s.min + static_cast<int>((static_cast<int64_t>(t) * range + trackLen / 2) / trackLen);
    };
    if (action == MouseAction::LeftDown) {
      if (y < sbw) {
        postTo(target, WM_VSCROLL, SB_LINEUP, 0);
      } else if (y >= height - sbw) {
        postTo(target, WM_VSCROLL, SB_LINEDOWN, 0);
      } else if (y < thumbTop) {
        postTo(target, WM_VSCROLL, SB_PAGEUP, 0);
      } else if (y >= thumbTop + thumbLen) {
        postTo(target, WM_VSCROLL, SB_PAGEDOWN, 0);
      } else {
        s.tracking = true;
        s.trackPos = s.pos;
        s.dragOffset = y - thumbTop;
        W.capture = target;
        W.captureIsScrollBar = true;
      }
    } else if (action == MouseAction::Move && s.tracking) {
      s.trackPos = trackFrom(y);
      postTo(target, WM_VSCROLL, MAKEWPARAM(SB_THUMBTRACK, static_cast<WORD>(s.trackPos)), 0);
    } else if (action == MouseAction::LeftUp && s.tracking) {
      s.trackPos = trackFrom(y);
      postTo(target, WM_VSCROLL, MAKEWPARAM(SB_THUMBPOSITION, static_cast<WORD>(s.trackPos)), 0);
      postTo(target, WM_VSCROLL, SB_ENDSCROLL, 0);
      // Tracking ends once the window has seen the position.
      s.tracking = false;
      W.capture = 0;
      W.captureIsScrollBar = false;
    }
    return true;
  }
  const LPARAM clientLp = MAKELPARAM(static_cast<WORD>(cp.x), static_cast<WORD>(cp.y));
  switch (action) {
    case MouseAction::Move: postTo(target, WM_MOUSEMOVE, buttons, clientLp); break;
    case MouseAction::LeftDown: postTo(target, WM_LBUTTONDOWN, buttons, clientLp); break;
    case MouseAction::LeftUp: postTo(target, WM_LBUTTONUP, buttons, clientLp); break;
    case MouseAction::RightDown: postTo(target, WM_RBUTTONDOWN, buttons, clientLp); break;
    case MouseAction::RightUp: postTo(target, WM_RBUTTONUP, buttons, clientLp); break;
    case MouseAction::Wheel:
      postTo(target, WM_MOUSEWHEEL, MAKEWPARAM(static_cast<WORD>(buttons), static_cast<WORD>(wheelDelta)),
             MAKELPARAM(static_cast<WORD>(sp.x), static_cast<WORD>(sp.y)));
      break;
  }
  return true;
}

// The window that takes keys: the focus when it can, else the top-level.
uintptr_t keyTarget(uintptr_t top) {
  auto& W = wins();
  if (auto f = lookupId(W.focus); f && visibleChain(*f) && !(f->style & WS_DISABLED) &&
                                   (!top || topLevelOf(f->id) == top))
    return f->id;
  if (top) return top;
  return W.foreground;
}

bool deliverKey(uintptr_t target, UINT vk, bool down, bool alt, wchar_t ch) {
  if (!lookupId(target)) return false;
  const UINT msg = alt ? (down ? WM_SYSKEYDOWN : WM_SYSKEYUP) : (down ? WM_KEYDOWN : WM_KEYUP);
  LPARAM lp = 1;
  if (alt) lp |= LPARAM{1} << 29;
  if (!down) lp |= static_cast<LPARAM>(0xC0000000u);
  postTo(target, msg, vk, lp);
  if (down && ch && !alt) postTo(target, WM_CHAR, ch, lp);
  return true;
}

}  // namespace

bool DeliverMouseInput(MouseAction action, POINT sp, int wheelDelta) {
  std::lock_guard lk(registryMutex());
  return deliverMouse(action, sp, wheelDelta, 0);
}

bool DeliverKeyInput(UINT vk, bool down, bool alt, wchar_t ch) {
  std::lock_guard lk(registryMutex());
  return deliverKey(keyTarget(0), vk, down, alt, ch);
}

namespace detail {

bool deliverMouseAt(uintptr_t top, MouseAction action, POINT p, int wheelDelta) {
  std::lock_guard lk(registryMutex());
  auto w = lookupId(top);
  if (!w || w->parent) return false;
  return deliverMouse(action, POINT{w->rect.left + p.x, w->rect.top + p.y}, wheelDelta, top);
}

bool deliverKeyAt(uintptr_t top, UINT vk, bool down, bool alt, wchar_t ch) {
  std::lock_guard lk(registryMutex());
  auto w = lookupId(top);
  if (!w || w->parent) return false;
  return deliverKey(keyTarget(top), vk, down, alt, ch);
}

void displayGeometry(uintptr_t id, RECT r) {
  bool moved = false, sized = false;
  RECT client{};
  {
    std::lock_guard lk(registryMutex());
    auto w = lookupId(id);
    if (!w || w->parent || w->destroying) return;
    moved = r.left != w->rect.left || r.top != w->rect.top;
    sized = (r.right - r.left) != (w->rect.right - w->rect.left) || (r.bottom - r.top) != (w->rect.bottom - w->rect.top);
    w->rect = r;
    if (sized) {
      createSurface(*w);
      invalidateLocked(*w, nullptr, true);
    }
    client = clientRectOf(*w);
  }
  // Posted: the display's thread never waits for the window's.
  if (sized)
    PostMessage(toHandle(id), WM_SIZE, SIZE_RESTORED,
                MAKELPARAM(static_cast<WORD>(client.right - client.left), static_cast<WORD>(client.bottom - client.top)));
  if (moved) PostMessage(toHandle(id), WM_MOVE, 0, 0);
}

void displayIconic(uintptr_t id, bool iconic, uint64_t seenSerial) {
  std::lock_guard lk(registryMutex());
  auto w = lookupId(id);
  if (!w || w->parent || w->iconic == iconic || w->iconicSerial != seenSerial) return;
  w->iconic = iconic;
  if (!iconic) {
    std::vector<uintptr_t> sub;
    collectSubtree(id, &sub);
    for (uintptr_t c : sub)
      if (auto cw = lookupId(c)) invalidateLocked(*cw, nullptr, true);
  }
}

void displayCloseRequest(uintptr_t id) { PostMessage(toHandle(id), WM_CLOSE, 0, 0); }

}  // namespace detail

bool ClickWindow(HWND hwnd, int clientX, int clientY) {
  POINT p{clientX, clientY};
  if (!ClientToScreen(hwnd, &p)) return false;
  return DeliverMouseInput(MouseAction::LeftDown, p) && DeliverMouseInput(MouseAction::LeftUp, p);
}

}  // namespace tavora::win
