/*
 * Decides which window receives activation, capture, pointer and key input, and posts the messages
 * to the queue of that window's thread. Display events come in through deliverMouseAt and
 * deliverKeyAt, and screen points through DeliverMouseInput; they meet in deliverMouse and
 * deliverKey under registryMutex. A captured window comes before the hit test, and a window's own
 * scroll bar takes a left press before its client area does. Calls to the presenter are made after
 * the lock is released.
 */
#include <algorithm>

#include "host/platform/windowing/message_loop_internal.h"
#include "host/platform/windowing/window.h"
#include "host/platform/windowing/window_internal.h"

// Input routing: activation, focus and capture, and the pointer and keys
// the display reports, posted to the window they reach.

namespace tavora::win {

using namespace detail;

// A child's handle activates its top-level window. The window is raised even when it was in the
// foreground already.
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
  // Calling again for the same window posts nothing. Otherwise the old window hears first, and
  // each message names the other window in its lParam.
  if (before != after) {
    if (before) PostMessage(toHandle(before), WM_ACTIVATE, WA_INACTIVE, static_cast<LPARAM>(after));
    PostMessage(toHandle(after), WM_ACTIVATE, WA_ACTIVE, static_cast<LPARAM>(before));
  }
  notifyPresenter(after);
  // presentActivate does nothing for a window the display has not been given yet, so the presenter
  // is notified before it.
  if (displayActive()) presentActivate(after);
  return TRUE;
}

// Foreground, focus and capture are held once for all threads in the registry, so there is no
// separate state to join.
BOOL AttachThreadInput(DWORD, DWORD, BOOL) { return TRUE; }

HWND GetForegroundWindow() {
  std::lock_guard lk(registryMutex());
  return toHandle(wins().foreground);
}

// Null clears the focus. An unknown handle leaves it alone and returns null, which is also the
// answer when nothing had the focus before.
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
  uintptr_t prev = 0;
  bool held = false, holds = false;
  {
    std::lock_guard lk(registryMutex());
    auto& W = wins();
    prev = W.capture;
    auto w = lookup(hwnd);
    if (!w) return nullptr;
    held = W.captureHolds;
    W.capture = w->id;
    // Otherwise a capture taken during a thumb drag would still be routed to the scroll bar by
    // deliverMouse.
    W.captureIsScrollBar = false;
    // Shown without the window manager: nothing else would bring it the
    // clicks outside it or the keys.
    holds = !w->parent && ((w->style & WS_POPUP) || (w->exStyle & WS_EX_TOPMOST));
    W.captureHolds = holds;
  }
  // The display also has to hear when the earlier window held the input and this one does not; the
  // 0 ends that hold.
  if ((holds || held) && displayActive()) presentInputHold(holds ? reinterpret_cast<uintptr_t>(hwnd) : 0);
  return toHandle(prev);
}

// Clears the capture whichever window has it, and succeeds when there is none.
BOOL ReleaseCapture() {
  bool held = false;
  {
    std::lock_guard lk(registryMutex());
    held = wins().captureHolds;
    wins().capture = 0;
    wins().captureIsScrollBar = false;
    wins().captureHolds = false;
  }
  if (held && displayActive()) presentInputHold(0);
  return TRUE;
}

HWND GetCapture() {
  std::lock_guard lk(registryMutex());
  return toHandle(wins().capture);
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
  // Topmost windows come first, and within each group the one shown or raised last.
  std::sort(tops.begin(), tops.end(), [](const auto& a, const auto& b) {
    const bool ta = a->exStyle & WS_EX_TOPMOST, tb = b->exStyle & WS_EX_TOPMOST;
    if (ta != tb) return ta;
    return a->showSerial > b->showSerial;
  });
  for (auto& t : tops) {
    // A top-level rectangle is in screen coordinates, so the point needs no conversion here.
    if (!contains(t->rect, sp)) continue;
    std::shared_ptr<Window> cur = t;
    for (;;) {
      const POINT o = windowScreenOrigin(*cur);
      const RECT c = clientRectOf(*cur);
      // Children's rectangles are relative to the parent's client area, so the point is worked out
      // again at each level down.
      const POINT local{sp.x - o.x - c.left, sp.y - o.y - c.top};
      std::shared_ptr<Window> next;
      // Searched backwards because the last child is drawn on top. A hidden or disabled child is
      // passed over, and the point falls to a sibling below it or to the parent.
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

// For callers that hold registryMutex. A window that is gone, or whose thread has no queue, loses
// the message without an error.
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
  // Shared by all windows and guarded by registryMutex, which both callers hold. It is updated
  // before a target is sought, so a button pressed outside every window is still remembered.
  static WPARAM buttons = 0;
  auto& W = wins();
  if (action == MouseAction::LeftDown) buttons |= MK_LBUTTON;
  if (action == MouseAction::LeftUp) buttons &= ~MK_LBUTTON;
  if (action == MouseAction::RightDown) buttons |= MK_RBUTTON;
  if (action == MouseAction::RightUp) buttons &= ~MK_RBUTTON;
  // With a capture the point may lie outside the window, which makes client coordinates negative,
  // and onlyTop has no effect.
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
  // A thumb drag takes all pointer input wherever the pointer goes; otherwise only a left press on
  // the bar belongs here, and the rest goes on as client messages.
  if ((W.capture == target && W.captureIsScrollBar) || (onBar && action == MouseAction::LeftDown)) {
    int thumbTop = 0, thumbLen = 0;
    thumbGeometry(s, height, sbw, &thumbTop, &thumbLen);
    const int y = wp.y - c.top;
    // The largest distance from the minimum: 0 to 99 with a page of 10 gives 90.
    const int range = s.max - s.min + 1 - static_cast<int>(s.page);
    auto trackFrom = [&](int py) {
      // A square arrow button at each end and the thumb itself leave the travel. A height of 234
      // with buttons of 17 and a thumb of 20 leaves 180 pixels.
      const int trackLen = height - 2 * sbw - thumbLen;
      // With no travel or nothing to scroll the answer is the minimum, which also avoids dividing
      // by zero.
      if (trackLen <= 0 || range <= 0) return s.min;
      const int t = std::clamp(py - s.dragOffset - sbw, 0, trackLen);
      // Half the track length is added to round to the nearest position: at pixel 61 of 180 with a
      // range of 90, (5490 + 90) / 180 gives 31. The product is 64 bits wide so that long ranges
      // do not overflow.
      return s.min + static_cast<int>((static_cast<int64_t>(t) * range + trackLen / 2) / trackLen);
    };
    if (action == MouseAction::LeftDown) {
      // The areas are tested from the outside in: the arrows, then the track above and below the
      // thumb, and what remains is the thumb.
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
        // Remembering where the thumb was gripped keeps it from jumping to the pointer on the
        // first move.
        s.dragOffset = y - thumbTop;
        W.capture = target;
        W.captureIsScrollBar = true;
      }
    } else if (action == MouseAction::Move && s.tracking) {
      s.trackPos = trackFrom(y);
      // The message holds the low 16 bits of the position; the full number is in trackPos, which
      // GetScrollInfo returns while tracking. s.pos is left for the window to set.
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
    // Input for the bar counts as handled even when no message was posted, such as a right click
    // during a drag.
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
      // Unlike the other mouse messages, the wheel carries screen coordinates. The delta goes in
      // the high word, so -120 is stored there as 0xFF88.
      postTo(target, WM_MOUSEWHEEL, MAKEWPARAM(static_cast<WORD>(buttons), static_cast<WORD>(wheelDelta)),
             MAKELPARAM(static_cast<WORD>(sp.x), static_cast<WORD>(sp.y)));
      break;
  }
  return true;
}

// The window that takes keys: the focus when it can, else the top-level.
uintptr_t keyTarget(uintptr_t top) {
  // The focus can be in another top-level window than the one the display reports keys for; then
  // the reported window gets them itself.
  if (auto f = lookupId(wins().focus); f && visibleChain(*f) && !(f->style & WS_DISABLED) && topLevelOf(f->id) == top)
    return f->id;
  return top;
}

bool deliverKey(uintptr_t target, UINT vk, bool down, bool alt, wchar_t ch) {
  if (!lookupId(target)) return false;
  const UINT msg = alt ? (down ? WM_SYSKEYDOWN : WM_SYSKEYUP) : (down ? WM_KEYDOWN : WM_KEYUP);
  // Repeat count 1. Bit 29 marks Alt, and bits 30 and 31 a release, so a plain key-up has
  // 0xC0000001.
  LPARAM lp = 1;
  if (alt) lp |= LPARAM{1} << 29;
  if (!down) lp |= static_cast<LPARAM>(0xC0000000u);
  postTo(target, msg, vk, lp);
  // The character is queued directly behind its key-down; releases and Alt combinations bring
  // none.
  if (down && ch && !alt) postTo(target, WM_CHAR, ch, lp);
  return true;
}

}  // namespace

bool DeliverMouseInput(MouseAction action, POINT sp, int wheelDelta) {
  std::lock_guard lk(registryMutex());
  return deliverMouse(action, sp, wheelDelta, 0);
}

namespace detail {

bool deliverMouseAt(uintptr_t top, MouseAction action, POINT p, int wheelDelta) {
  std::lock_guard lk(registryMutex());
  auto w = lookupId(top);
  if (!w || w->parent) return false;
  // The point counts from the window's outer corner, so adding the top-level rectangle's corner
  // makes it a screen point.
  return deliverMouse(action, POINT{w->rect.left + p.x, w->rect.top + p.y}, wheelDelta, top);
}

bool deliverKeyAt(uintptr_t top, UINT vk, bool down, bool alt, wchar_t ch) {
  std::lock_guard lk(registryMutex());
  auto w = lookupId(top);
  if (!w || w->parent) return false;
  return deliverKey(keyTarget(top), vk, down, alt, ch);
}

// Posted, so that closing runs on the window's own thread and not on the display's.
void displayCloseRequest(uintptr_t id) { PostMessage(toHandle(id), WM_CLOSE, 0, 0); }

}  // namespace detail

// The click is routed like a real one, so a capture or a window lying above can receive it. If the
// press finds no window, no release follows.
bool ClickWindow(HWND hwnd, int clientX, int clientY) {
  POINT p{clientX, clientY};
  if (!ClientToScreen(hwnd, &p)) return false;
  return DeliverMouseInput(MouseAction::LeftDown, p) && DeliverMouseInput(MouseAction::LeftUp, p);
}

}  // namespace tavora::win
