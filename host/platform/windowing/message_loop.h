#pragma once
// Message queues, one per UI thread. A thread gets its queue the first time
// it calls any function here or creates a window. Posted messages wait in
// the queue; sent messages run the window procedure on the thread that owns
// the window, and a sender on another thread waits for the result while it
// keeps answering messages sent to itself. Timers and WM_PAINT are made when
// the queue has nothing else, as the desktop code expects; timers read the
// layer's steady clock (host/platform/clock.h), so tests can run a fake one.

#include <chrono>
#include <cstddef>

#include "host/platform/windowing/win_types.h"

namespace tavora::win {

// Special targets of PostMessage.
inline HWND const HWND_BROADCAST = reinterpret_cast<HWND>(static_cast<uintptr_t>(0xFFFF));

// PeekMessage flags.
inline constexpr UINT PM_NOREMOVE = 0x0000;
inline constexpr UINT PM_REMOVE = 0x0001;

// The calling thread's last error (every call below sets it on failure).
DWORD GetLastError();
void SetLastError(DWORD error);

// A number for this thread, stable for its life (the kernel's thread id).
DWORD GetCurrentThreadId();
// Milliseconds of the layer's steady clock, wrapping at 2^32.
DWORD GetTickCount();

// Waits for the next message of this thread. Returns 0 for WM_QUIT (its
// code in msg->wParam), -1 on bad arguments, otherwise non-zero. hwnd and
// the filter are accepted for shape; only null and 0, 0 are supported.
BOOL GetMessage(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax);
// Like GetMessage without waiting; FALSE when nothing is there.
BOOL PeekMessage(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags);
// Keyboard translation: nothing to do here, kept for the loop's shape.
BOOL TranslateMessage(const MSG* msg);
// Calls the procedure of msg->hwnd (or the timer procedure of a WM_TIMER
// that carries one); 0 for thread messages.
LRESULT DispatchMessage(const MSG* msg);

// Queues a message for the window's thread. FALSE (ERROR_INVALID_WINDOW_HANDLE)
// for a window that does not exist. HWND_BROADCAST posts to every top-level
// window of the process.
BOOL PostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Runs the window procedure and returns its result; waits when the window
// belongs to another thread. 0 with ERROR_INVALID_WINDOW_HANDLE for a window
// that does not exist or is destroyed before its thread answers.
LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Queues a message without a window for the thread; FALSE
// (ERROR_INVALID_THREAD_ID) when the thread has no queue.
BOOL PostThreadMessage(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam);
// Asks this thread's loop to end with `exitCode`: GetMessage returns 0 once
// the posted messages before it are taken.
void PostQuitMessage(int exitCode);

// A message number in 0xC000..0xFFFF for the name, the same for the same
// name (letter case ignored) for the life of the process; 0 for an empty name.
UINT RegisterWindowMessage(const wchar_t* name);

// Timers by id per window: setting an id again restarts it with the new
// period. With a null window a fresh id is returned and the WM_TIMER is a
// thread message. Returns the id, or 0 (invalid window, window of another
// thread). Periods below 10 ms are raised to 10 ms.
UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapseMs, TIMERPROC proc);
BOOL KillTimer(HWND hwnd, UINT_PTR id);

// Wakes every waiting loop so that it looks at its timers again; tests call
// it after moving a fake steady clock forward.
void WakeAllMessageLoops();

// --- Test view: states a test waits on instead of sleeping ---
// Whether the thread is waiting inside GetMessage.
bool WaitsInGetMessageForTesting(DWORD threadId);
// Waits until the thread's GetMessage has taken everything queued for it
// before the call (posted and sent messages, paints, timers due on the
// steady clock as it reads now), the loop has handled it, and GetMessage
// waits again. False when the thread has no queue, ends meanwhile, or does
// not get there within the time-out.
bool WaitForIdleLoopForTesting(DWORD threadId, std::chrono::milliseconds timeout);
// How many messages sent to the thread wait for it to take them.
size_t SentMessagesWaitingForTesting(DWORD threadId);

}  // namespace tavora::win
