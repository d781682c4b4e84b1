#pragma once
// Login sessions and the console. The console session is the active session
// of seat0 as logind reports it; without logind this process's session owns
// the console. For tests, TAVORA_FAKE_SESSION_DIR names a folder whose file
// "console" holds the console session id and "console-uid" the console
// user's uid, and TAVORA_FAKE_SESSION_ID is this process's session id.

#include <cstdint>
#include <functional>

#include "host/platform/stoppable_thread.h"
#include "host/platform/windowing/win_types.h"

namespace tavora::platform {

// No session attached to the console.
inline constexpr uint32_t kNoConsoleSession = 0xFFFFFFFFu;

// WM_WTSSESSION_CHANGE codes.
inline constexpr win::WPARAM WTS_CONSOLE_CONNECT = 1;
inline constexpr win::WPARAM WTS_CONSOLE_DISCONNECT = 2;

uint32_t activeConsoleSessionId();
uint32_t currentSessionId();
// The console user's uid; this process's uid when it cannot be told.
uint32_t consoleUserUid();

// Posts WM_WTSSESSION_CHANGE to a window when this session gains the
// console (WTS_CONSOLE_CONNECT) or loses it (WTS_CONSOLE_DISCONNECT).
class SessionMonitor {
 public:
  SessionMonitor() = default;
  ~SessionMonitor();
  SessionMonitor(const SessionMonitor&) = delete;
  SessionMonitor& operator=(const SessionMonitor&) = delete;
  // The watch is armed, and the state it compares with read, before this
  // returns: a change made afterwards is told however late the thread runs.
  void start(win::HWND target);
  void stop();

  // For tests: runs on the watcher thread before its first look, so a test
  // can hold the thread back as a busy machine would. Empty to clear.
  static void setWatcherStartHookForTesting(std::function<void()> hook);

 private:
  StoppableThread worker_;
};

}  // namespace tavora::platform
