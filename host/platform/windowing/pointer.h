#pragma once
// The pointer model: the mouse position, the low-level mouse hook that sees
// each move before it happens and may swallow it, and keep-out rectangles
// the pointer cannot enter. Without a display the position is the layer's
// own; with one it is the X server's, and keep-out rectangles become XFixes
// pointer barriers on their edges (a pointer already inside can still leave).

#include <vector>

#include "host/platform/windowing/win_types.h"

namespace tavora::win {

BOOL GetCursorPos(POINT* point);
// Moves the pointer; the move is seen by the hooks as injected.
BOOL SetCursorPos(int x, int y);

inline constexpr int WH_MOUSE_LL = 14;
inline constexpr int HC_ACTION = 0;
inline constexpr DWORD LLMHF_INJECTED = 0x00000001;
inline constexpr DWORD LLMHF_LOWER_IL_INJECTED = 0x00000002;
struct MSLLHOOKSTRUCT {
  POINT pt;
  DWORD mouseData = 0;
  DWORD flags = 0;
  DWORD time = 0;
  uintptr_t dwExtraInfo = 0;
};
// The hook runs on the thread that installed it, inside its message loop,
// with (HC_ACTION, WM_MOUSEMOVE or a button message, MSLLHOOKSTRUCT*); a
// non-zero result swallows the event. Only WH_MOUSE_LL and thread id 0.
HHOOK SetWindowsHookEx(int idHook, HOOKPROC proc, HINSTANCE instance, DWORD threadId);
BOOL UnhookWindowsHookEx(HHOOK hook);
LRESULT CallNextHookEx(HHOOK hook, int code, WPARAM wParam, LPARAM lParam);

// A pointer move from a device: the hooks see it (with these flags and extra
// info) and may swallow it; a move into a keep-out rectangle stops at the
// last point outside. Returns whether the pointer moved.
bool MovePointer(POINT to, DWORD flags = 0, uintptr_t extraInfo = 0);

// Rectangles (right and bottom exclusive) the pointer may not enter.
void SetPointerKeepOut(const std::vector<RECT>& rects);

}  // namespace tavora::win
