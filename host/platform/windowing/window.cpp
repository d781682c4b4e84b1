/*
 * Keeps the process-wide registry of window classes and windows, and carries windows through
 * creation, messages and destruction. Handles are ids looked up in the registry under
 * registryMutex, which is not recursive, so window procedures and presenter calls run with it
 * released. State may change during those calls, which is why code looks the window up again
 * afterwards. Creation registers the window before sending it any message; destruction marks the
 * whole subtree, sends its messages, and only then removes the records.
 */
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

Windows& wins() {
  static Windows* w = new Windows;  // lives as long as the process
  return *w;
}

namespace {

// The caller holds registryMutex. An unknown id does nothing, so an id that a window procedure has
// already caused to be removed can be passed again.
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
  // Timers and posted messages go with the record, so none stay behind for a dead id.
  dropTimersOf(id);
  dropPostedFor(id, w->thread);
  if (W.capture == id) {
    // The presenter lets the display's input go with the window.
    W.capture = 0;
    W.captureHolds = false;
  }
  if (W.focus == id) W.focus = 0;
  if (W.foreground == id) W.foreground = 0;
  {
    // Takes surfaceMutex while registryMutex is held. Code needing both must keep this order, or
    // two threads can deadlock.
    std::lock_guard sl(surfaceMutex());
    if (w->surface) cairo_surface_destroy(w->surface);
    // Someone may still hold the shared record after it leaves the map; null keeps them from
    // reaching the destroyed surface.
    w->surface = nullptr;
  }
  W.byId.erase(it);
}

}  // namespace

// Needs registryMutex held. Parents come before their children: A with children B and C, where B
// has child D, gives A, B, D, C. Walking the list backwards therefore visits children first.
void collectSubtree(uintptr_t id, std::vector<uintptr_t>* out) {
  out->push_back(id);
  if (auto w = lookupId(id))
    for (uintptr_t c : w->children) collectSubtree(c, out);
}

// Takes registryMutex itself, so it must not be called with the lock held. The presenter works on
// whole top-level windows; a child id is first resolved to its root.
void notifyPresenter(uintptr_t id) {
  if (!displayActive()) return;
  uintptr_t top = 0;
  {
    std::lock_guard lk(registryMutex());
    top = topLevelOf(id);
  }
  if (top) presentWindow(top);
}

// Allocated once and not freed, so threads still running at process exit can lock it.
std::mutex& registryMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::mutex& surfaceMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

// Call with registryMutex held. The shared pointer keeps the record alive after the lock is gone,
// but its fields still need the lock.
std::shared_ptr<Window> lookupId(uintptr_t id) {
  auto& m = wins().byId;
  auto it = m.find(id);
  return it == m.end() ? nullptr : it->second;
}
std::shared_ptr<Window> lookup(HWND hwnd) { return lookupId(reinterpret_cast<uintptr_t>(hwnd)); }

// Returns 0 when the id or one of its ancestors is no longer registered.
uintptr_t topLevelOf(uintptr_t id) {
  auto w = lookupId(id);
  while (w && w->parent) w = lookupId(w->parent);
  return w ? w->id : 0;
}

// A window shows only if it and every ancestor have WS_VISIBLE; a missing ancestor counts as
// hidden, and so does a message-only window.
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

// Hidden windows are passed over but stay marked invalid, so their paint comes up once they are
// visible.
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

// Sends no WM_DESTROY or WM_NCDESTROY; the records simply go. Ids are gathered first because
// removal changes the map being walked.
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
    // Only the procedure pointer is taken under the lock. The call comes after release, because
    // procedures call back into functions that lock the registry.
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
    // Each wchar_t is taken as a whole code point. Surrogates and values past 0x10FFFF become the
    // replacement character U+FFFD, so a surrogate pair turns into two of them.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      // The three-byte form: U+20AC becomes E2 82 AC.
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

}  // namespace detail

using namespace detail;

// Loads nothing: the name pointer itself is the handle, so equal cursors mean equal pointers.
HCURSOR LoadCursor(HINSTANCE, const wchar_t* name) {
  return reinterpret_cast<HCURSOR>(const_cast<wchar_t*>(name));
}

HINSTANCE GetModuleHandle(const wchar_t*) { return reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(0x400000)); }

ATOM RegisterClassEx(const WNDCLASSEX* wc) {
  if (!wc || !wc->lpszClassName || !*wc->lpszClassName || !wc->lpfnWndProc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Classes are keyed by the upper-case name, so "Main" and "MAIN" collide; the original spelling
  // is kept in the record.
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

HWND CreateWindowEx(DWORD exStyle, const wchar_t* className, const wchar_t* windowName, DWORD style, int x,
                    int y, int width, int height, HWND parent, HMENU menu, HINSTANCE instance, void* param) {
  // The thread needs its queue before the window can receive messages.
  currentQueue();
  if (!className) {
    SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
    return nullptr;
  }
  const std::wstring key = upper(className);
  // Comes before the class lookup below and outside the lock, which RegisterClassEx takes.
  if (isControlClassName(key)) EnsureControlClasses();
  // A window meant for the user's eyes is drawn at the screen's DPI.
  const UINT screenDpi = !parent && (style & WS_CAPTION) && displayActive() ? displayDpi() : 0;
  HWND hwnd = nullptr;
  {
    std::lock_guard lk(registryMutex());
    auto& W = wins();
    // Checked before the class lookup, so a forced failure is used up even by an unknown class
    // name.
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
    // HWND_MESSAGE leaves p empty, so a child style with it is refused too.
    if ((style & WS_CHILD) && !p) {
      SetLastError(ERROR_TLW_WITH_WSCHILD);
      return nullptr;
    }
    // A default x discards the given y, and a default width discards the given height.
    if (x == CW_USEDEFAULT) x = y = 0;
    if (width == CW_USEDEFAULT) {
      width = 640;
      height = 480;
    }
    w->id = W.nextId++;
    w->cls = cit->second;
    // Copied per window, so replacing it through SetWindowLongPtr leaves other windows of the
    // class alone.
    w->proc = w->cls->proc;
    w->style = style;
    w->exStyle = exStyle;
    w->rect = RECT{x, y, x + std::max(width, 0), y + std::max(height, 0)};
    w->title = windowName ? windowName : L"";
    w->thread = GetCurrentThreadId();
    // A parent's DPI comes first. Otherwise the screen's DPI applies to captioned windows on a
    // live display, unless a default was set explicitly; the default covers the rest.
    w->dpi = p ? p->dpi : (screenDpi && !W.defaultDpiSet ? screenDpi : W.defaultDpi);
    // Only children are owned by a parent here; an owner window is not modelled.
    if (p && (style & WS_CHILD)) {
      w->parent = p->id;
      // For a child the menu argument carries the control id.
      w->ctrlId = static_cast<int>(reinterpret_cast<intptr_t>(menu));
      p->children.push_back(w->id);
    }
    if (style & WS_VISIBLE) w->showSerial = ++W.showSerial;
    createSurface(*w);
    // Has to be registered before the first SendMessage below, which finds the window by its
    // handle.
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
  // Remembered so that a failure can tell whether the procedure set its own error; if the value is
  // unchanged, a general one is filled in.
  const DWORD before = GetLastError();
  if (!SendMessage(hwnd, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs))) {
    // A window refused at this stage gets WM_NCDESTROY but no WM_DESTROY, as it never saw
    // WM_CREATE.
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
    // Looked up again because the procedure ran in between and may have destroyed the window. The
    // surface is remade for the new height.
    if (auto w = lookup(hwnd)) {
      w->rect.bottom = w->rect.top + std::max(h, 0);
      createSurface(*w);
    }
  }
  if (SendMessage(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
    // Unlike a refused WM_NCCREATE, this goes through the full destruction with both messages.
    DestroyWindow(hwnd);
    if (GetLastError() == before) SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  RECT c{};
  GetClientRect(hwnd, &c);
  // Carries the client size, not the outer one: 640 x 480 packs to 0x01E00280.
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
    // Only the thread that created a window may destroy it.
    if (w->thread != GetCurrentThreadId()) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    // A procedure that calls DestroyWindow again while handling WM_DESTROY ends here instead of
    // recursing.
    if (w->destroying) return TRUE;
    collectSubtree(w->id, &subtree);
    // The whole subtree is marked before any message goes out, so painting, FindWindow and the
    // top-level list already pass over it.
    for (uintptr_t id : subtree)
      if (auto x = lookupId(id)) x->destroying = true;
  }
  // Read now, because after removal nothing is left to ask.
  const bool wasShown = IsWindowVisible(hwnd);
  // Parent first, then its children, as the desktop code expects.
  for (uintptr_t id : subtree) SendMessage(toHandle(id), WM_DESTROY, 0, 0);
  for (auto it = subtree.rbegin(); it != subtree.rend(); ++it) SendMessage(toHandle(*it), WM_NCDESTROY, 0, 0);
  uintptr_t parent = 0;
  {
    std::lock_guard lk(registryMutex());
    if (auto w = lookup(hwnd)) parent = w->parent;
    // Children are removed before their parents. The parent id was read just above, while the
    // record still existed.
    for (auto it = subtree.rbegin(); it != subtree.rend(); ++it) removeWindowLocked(*it);
  }
  for (uintptr_t id : subtree) presentDestroyed(id);
  // The area a visible child covered must be shown again by the parent's top-level window.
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
    // pendingPaintFor offers a window for as long as it is marked invalid, so even a paint that
    // draws nothing goes through BeginPaint and EndPaint.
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
      // Without a class brush the result 0 says the background was not erased.
      if (!brush) return 0;
      RECT r;
      GetClientRect(hwnd, &r);
      FillRect(reinterpret_cast<HDC>(wParam), &r, brush);
      return 1;
    }
    // An unhandled wheel message climbs from parent to parent until a procedure handles it or a
    // window without a parent returns 0.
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
        // Null text clears the title.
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

// Calls the procedure directly on the current thread, without the switch to the owning thread that
// SendMessage makes. A replacement procedure can use it to pass messages to the one it replaced.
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

// Returns whether the window was disabled before, not whether the call worked.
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
    // True exactly when the state changes: disabled and being enabled, or enabled and being
    // disabled. The cast matters because any non-zero enable counts as true. The message below
    // follows the same test, after the lock is released.
    if (wasDisabled == static_cast<bool>(enable)) invalidateLocked(*w, nullptr, true);
  }
  if (wasDisabled == static_cast<bool>(enable)) SendMessage(hwnd, WM_ENABLE, enable, 0);
  return wasDisabled ? TRUE : FALSE;
}

// A window created with a parent but without WS_CHILD has none recorded, so this returns null for
// it.
HWND GetParent(HWND hwnd) {
  std::lock_guard lk(registryMutex());
  auto w = lookup(hwnd);
  return w ? toHandle(w->parent) : nullptr;
}


int GetDlgCtrlID(HWND hwnd) {
  std::lock_guard lk(registryMutex());
  auto w = lookup(hwnd);
  return w ? w->ctrlId : 0;
}

// A null class or title matches anything. Class names ignore letter case, titles do not, and the
// first match in registry order is returned.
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

// Zero can be a stored value or a failure, and success leaves the last error alone; a caller that
// must tell them apart clears the error first.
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

// Only stores the value and returns the old one: a style change sends no message and repaints
// nothing by itself.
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
    // Takes effect with the next message, since callWindowProcChecked reads the procedure each
    // time.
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
  // Goes through the window's procedure, so a control can react to new text, and runs on the
  // owning thread.
  return SendMessage(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)) ? TRUE : FALSE;
}

int GetWindowText(HWND hwnd, wchar_t* buffer, int maxCount) {
  if (!buffer || maxCount <= 0) return 0;
  const std::wstring t = GetWindowTextString(hwnd);
  // maxCount includes the terminator: "Settings" with a count of 4 copies "Set" and returns 3.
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

// Each later CreateWindowEx that gets as far as the registry uses up one count and fails with this
// error; a count of 0 ends the failures.
void FailNextWindowCreationsForTesting(int count, DWORD error) {
  std::lock_guard lk(registryMutex());
  wins().failCreations = count;
  wins().failError = error;
}

}  // namespace tavora::win
