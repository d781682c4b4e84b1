/*
 * Runs xdg-open directly, without a shell, and polls for its exit so that a quick failure reaches
 * the caller. An opener that outlasts the polling is handed to a detached thread, which collects
 * its exit status so no zombie stays behind.
 */
#include "host/platform/desktop_open.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "host/platform/signals.h"
#include "host/platform/thread_tuning.h"

extern char** environ;

namespace tavora::platform {

namespace {

bool hasDesktop() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  // A variable that is set but empty counts as no desktop.
  return (x && *x) || (w && *w);
}

}  // namespace

bool openWithDesktop(const std::string& target) {
  if (!hasDesktop()) return false;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return false;
  }
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  resetSignalsForSpawn(attr);
  char arg0[] = "xdg-open";
  // argv needs writable char pointers, hence the copy; target stays one argument even with spaces
  // in it.
  std::string arg1 = target;
  char* argv[] = {arg0, arg1.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "xdg-open", &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;

  // This reads the real clock: with steadyNow(), a replaced clock that stands still would keep the
  // loop going for as long as the opener runs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // The exit status can't be had, for instance because the child was already reaped elsewhere,
    // so this counts as a failure.
    if (done < 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Still running: the opener goes on by itself; someone must reap it.
  std::thread([pid] {
    nameCurrentThread("opener-reaper");
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
  return true;
}

}  // namespace tavora::platform
