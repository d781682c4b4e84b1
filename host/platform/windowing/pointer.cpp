/*
 * Takes each pointer move through one sequence: the hooks may swallow it, keep-out rectangles may
 * cut it short, the new position is stored or sent to the X server, and a move that reaches its
 * target is delivered as mouse input. SetCursorPos enters the same path with the injected flag.
 * Hooks, rectangles and the displayless position share one process-wide record behind a mutex,
 * which is released before hook procedures or input delivery run.
 */
#include "host/platform/windowing/pointer.h"

#include <algorithm>
#include <mutex>

#include "host/platform/windowing/message_loop.h"
#include "host/platform/windowing/message_loop_internal.h"
#include "host/platform/windowing/window.h"
#include "host/platform/windowing/x11_display.h"

namespace tavora::win {
namespace {

struct Hook {
  uintptr_t id = 0;
  HOOKPROC proc = nullptr;
  DWORD thread = 0;
};

struct PointerState {
  std::mutex mu;
  POINT pos{960, 540};
  std::vector<Hook> hooks;  // most recent first
  std::vector<RECT> keepOut;
  uintptr_t nextHook = 1;
};

PointerState& st() {
  static auto* s = new PointerState;  // lives as long as the process
  return *s;
}

bool inKeepOut(const std::vector<RECT>& rects, POINT p) {
  return std::any_of(rects.begin(), rects.end(), [&](const RECT& r) { return PtInRect(r, p); });
}

// The hooks in order, each on its own thread; true when one swallowed the event.
bool runHooks(UINT msg, const MSLLHOOKSTRUCT& ev) {
  std::vector<Hook> hooks;
  {
    // Copied so that the lock is free while hook threads run; a hook that installs another hook or
    // moves the pointer takes the same lock.
    std::lock_guard lk(st().mu);
    hooks = st().hooks;
  }
  for (const Hook& h : hooks) {
    // Each hook gets a fresh copy, so changes one makes to the event do not reach the next.
    MSLLHOOKSTRUCT copy = ev;
    LRESULT r = 0;
    const bool ran = detail::runOnThread(
        h.thread, [&] { return h.proc(HC_ACTION, msg, reinterpret_cast<LPARAM>(&copy)); }, &r);
    if (ran && r != 0) return true;
  }
  return false;
}

}  // namespace

BOOL GetCursorPos(POINT* point) {
  if (!point) return FALSE;
  if (platform::x11::available()) return platform::x11::pointerPosition(point) ? TRUE : FALSE;
  std::lock_guard lk(st().mu);
  *point = st().pos;
  return TRUE;
}

BOOL SetCursorPos(int x, int y) {
  return MovePointer(POINT{x, y}, LLMHF_INJECTED, 0) ? TRUE : FALSE;
}

HHOOK SetWindowsHookEx(int idHook, HOOKPROC proc, HINSTANCE, DWORD threadId) {
  if (idHook != WH_MOUSE_LL || !proc || threadId != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Makes this thread's queue before the hook is listed, because runHooks skips a hook whose
  // thread has none.
  detail::currentQueue();
  std::lock_guard lk(st().mu);
  Hook h{st().nextHook++, proc, GetCurrentThreadId()};
  st().hooks.insert(st().hooks.begin(), h);
  return reinterpret_cast<HHOOK>(h.id);
}

BOOL UnhookWindowsHookEx(HHOOK hook) {
  std::lock_guard lk(st().mu);
  auto& v = st().hooks;
  auto it = std::find_if(v.begin(), v.end(), [&](const Hook& h) { return h.id == reinterpret_cast<uintptr_t>(hook); });
  if (it == v.end()) {
    SetLastError(ERROR_INVALID_HOOK_HANDLE);
    return FALSE;
  }
  v.erase(it);
  return TRUE;
}

// The layer runs every hook itself, so passing on needs nothing here.
LRESULT CallNextHookEx(HHOOK, int, WPARAM, LPARAM) { return 0; }

bool MovePointer(POINT to, DWORD flags, uintptr_t extraInfo) {
  MSLLHOOKSTRUCT ev;
  ev.pt = to;
  ev.flags = flags;
  ev.dwExtraInfo = extraInfo;
  ev.time = GetTickCount();
  if (runHooks(WM_MOUSEMOVE, ev)) return false;
  POINT from{};
  GetCursorPos(&from);
  std::vector<RECT> keepOut;
  {
    std::lock_guard lk(st().mu);
    keepOut = st().keepOut;
  }
  POINT target = to;
  // A pointer that starts inside a rectangle is not held back, so it can still leave.
  if (inKeepOut(keepOut, to) && !inKeepOut(keepOut, from)) {
    // Stop at the last point outside, walking the straight line.
    const int steps = std::max(std::abs(to.x - from.x), std::abs(to.y - from.y));
    target = from;
    // One step is one pixel on the longer axis. From (0,0) to (10,4) there are 10 steps, and step
    // 5 is (5,2); a rectangle whose left edge is 6 stops the walk there. The 64-bit product keeps
    // long distances from overflowing, and steps is not zero because one end is inside and the
    // other outside.
    for (int i = 1; i <= steps; ++i) {
      POINT p{from.x + static_cast<LONG>((static_cast<int64_t>(to.x - from.x) * i) / steps),
              from.y + static_cast<LONG>((static_cast<int64_t>(to.y - from.y) * i) / steps)};
      if (inKeepOut(keepOut, p)) break;
      target = p;
    }
  }
  if (platform::x11::available()) {
    if (!platform::x11::warpPointer(target.x, target.y)) return false;
  } else {
    std::lock_guard lk(st().mu);
    st().pos = target;
  }
  if (target.x != to.x || target.y != to.y) return target.x != from.x || target.y != from.y;
  DeliverMouseInput(MouseAction::Move, target);
  return true;
}

void SetPointerKeepOut(const std::vector<RECT>& rects) {
  {
    std::lock_guard lk(st().mu);
    st().keepOut = rects;
  }
  if (platform::x11::available()) platform::x11::setBarriers(rects);
}

}  // namespace tavora::win
