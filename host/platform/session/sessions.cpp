/*
 * Answers which login session holds the console and tells a window when this process's session
 * gains or loses it. Each query tries the fake folder first, then logind, then the process itself,
 * so a test's folder hides the real system. Session ids are reduced to 32-bit numbers so that they
 * can be compared and sent in a message. SessionMonitor takes a baseline on the caller's thread,
 * then its worker reads the console session again after each wake-up and posts a message only when
 * the answer has flipped.
 */
#include "host/platform/session/sessions.h"

#include <poll.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "host/platform/windowing/message_loop.h"

namespace tavora::platform {

namespace {

const char* fakeDir() {
  const char* d = std::getenv("TAVORA_FAKE_SESSION_DIR");
  return (d && *d) ? d : nullptr;
}

bool logindRunning() { return sd_booted() > 0 && ::access("/run/systemd/seats/", F_OK) == 0; }

// logind's ids are texts; numeric ones keep their number, others get a
// stable number of their own outside the usual range.
uint32_t sessionNumber(const char* id) {
  if (!id || !*id) return kNoConsoleSession;
  char* end = nullptr;
  const unsigned long v = std::strtoul(id, &end, 10);
  // The whole text must be digits: "42" gives 42, while "c2" stops at the c and goes on to the
  // hash. 4294967295 is refused too, since it would read as kNoConsoleSession.
  if (*end == '\0' && v < kNoConsoleSession) return static_cast<uint32_t>(v);
  uint32_t h = 2166136261u;
  for (const char* p = id; *p; ++p) h = (h ^ static_cast<unsigned char>(*p)) * 16777619u;
  // The top bit is set and the lowest cleared, so the result lies between 0x80000000 and
  // 0xFFFFFFFE and cannot equal kNoConsoleSession.
  return 0x80000000u | (h & 0x7FFFFFFEu);
}

// Reads the first word of the file, so a trailing newline does no harm: "3\n" gives 3, "3x" fails.
// On failure out keeps its value.
bool readNumberFile(const std::string& path, uint32_t& out) {
  std::ifstream in(path);
  std::string text;
  if (!(in >> text)) return false;
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, 10);
  if (*end != '\0') return false;
  out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

uint32_t currentSessionId() {
  if (fakeDir()) {
    const char* id = std::getenv("TAVORA_FAKE_SESSION_ID");
    return sessionNumber(id ? id : "1");
  }
  if (logindRunning()) {
    char* id = nullptr;
    // Pid 0 means the calling process. The call fails for a process outside any login session,
    // which then falls through to the kernel's session id. The id is allocated by the library and
    // freed here.
    if (sd_pid_get_session(0, &id) >= 0) {
      const uint32_t n = sessionNumber(id);
      std::free(id);
      return n;
    }
  }
  return static_cast<uint32_t>(::getsid(0));
}

uint32_t activeConsoleSessionId() {
  if (const char* dir = fakeDir()) {
    uint32_t v = kNoConsoleSession;
    return readNumberFile(std::string(dir) + "/console", v) ? v : kNoConsoleSession;
  }
  if (logindRunning()) {
    char* id = nullptr;
    if (sd_seat_get_active("seat0", &id, nullptr) >= 0) {
      const uint32_t n = sessionNumber(id);
      std::free(id);
      return n;
    }
    // With logind running, a seat without an active session means that nobody has the console.
    // Falling back to our own session here would claim it wrongly.
    return kNoConsoleSession;
  }
  return currentSessionId();
}

uint32_t consoleUserUid() {
  if (const char* dir = fakeDir()) {
    uint32_t v = 0;
    return readNumberFile(std::string(dir) + "/console-uid", v) ? v : static_cast<uint32_t>(::geteuid());
  }
  if (logindRunning()) {
    uid_t uid = 0;
    if (sd_seat_get_active("seat0", nullptr, &uid) >= 0) return static_cast<uint32_t>(uid);
  }
  return static_cast<uint32_t>(::geteuid());
}

namespace {

std::mutex gHookMutex;
std::function<void()> gWatcherStartHook;

void runWatcherStartHook() {
  std::function<void()> hook;
  {
    std::lock_guard lock(gHookMutex);
    // Copied under the lock and called outside it, so a hook that blocks does not hold up
    // setWatcherStartHookForTesting.
    hook = gWatcherStartHook;
  }
  if (hook) hook();
}

}  // namespace

void SessionMonitor::setWatcherStartHookForTesting(std::function<void()> hook) {
  std::lock_guard lock(gHookMutex);
  gWatcherStartHook = std::move(hook);
}

SessionMonitor::~SessionMonitor() { stop(); }

void SessionMonitor::start(win::HWND target) {
  // A second start while the watch runs is ignored, and the first target stays.
  if (worker_.running()) return;
  // The fake folder is polled every 200 ms; logind wakes us through its
  // monitor, with a slow poll besides in case a change slips by. Both are
  // set up here, on the caller's thread: read first and watched later, a
  // change in between would never be told.
  sd_login_monitor* raw = nullptr;
  int timeoutMs = 200;
  if (!fakeDir()) {
    if (!logindRunning() || sd_login_monitor_new("session", &raw) < 0) return;  // nothing ever changes
    timeoutMs = 5000;
  }
  // Null in fake mode, and shared_ptr calls the deleter even then, hence the check. It is shared
  // because the thread body is a std::function, which needs copyable captures.
  const std::shared_ptr<sd_login_monitor> monitor(raw, [](sd_login_monitor* m) {
    if (m) sd_login_monitor_unref(m);
  });
  const uint32_t own = currentSessionId();
  bool hadConsole = activeConsoleSessionId() == own;
  worker_.start("session-watch", [this, target, monitor, timeoutMs, own, hadConsole](int stopFd) mutable {
    runWatcherStartHook();
    while (!worker_.stopping()) {
      // Without a monitor just the stop descriptor is polled. poll skips a negative descriptor, so
      // if no stop descriptor could be made the time-out still brings the loop back to stopping().
      pollfd fds[2] = {{stopFd, POLLIN, 0}, {monitor ? sd_login_monitor_get_fd(monitor.get()) : -1, POLLIN, 0}};
      const int n = ::poll(fds, monitor ? 2 : 1, timeoutMs);
      if (n > 0 && (fds[0].revents & POLLIN)) break;
      // Unless the monitor is flushed, its descriptor stays readable and poll would return at once
      // on every turn.
      if (monitor && n > 0 && (fds[1].revents & POLLIN)) sd_login_monitor_flush(monitor.get());
      // Read after any wake-up, time-outs included. A console that leaves and returns between two
      // looks posts nothing, because only the two ends are compared.
      const bool hasConsole = activeConsoleSessionId() == own;
      if (hasConsole != hadConsole) {
        hadConsole = hasConsole;
        win::PostMessage(target, win::WM_WTSSESSION_CHANGE, hasConsole ? WTS_CONSOLE_CONNECT : WTS_CONSOLE_DISCONNECT,
                         static_cast<win::LPARAM>(own));
      }
    }
  });
}

void SessionMonitor::stop() { worker_.stop(); }

}  // namespace tavora::platform
