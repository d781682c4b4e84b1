/*
 * Waits for a process by its pid with a time limit, and launches programs that run on in a session
 * of their own. The wait polls a pidfd, which becomes readable when the process ends, so the
 * target need not be a child of this one. The launch goes through posix_spawn, with streams,
 * folder and signals prepared before the program starts.
 */
#include "host/platform/process_control.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

#include "host/platform/signals.h"

extern char** environ;

namespace tavora::platform {

ProcessWaitResult waitForProcessExit(uint32_t pid, uint32_t timeoutMs) {
  if (pid == 0) return ProcessWaitResult::NotFound;
  // The descriptor stays tied to this process even if its number is reused later, which repeated
  // checks by pid could not promise.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return errno == ESRCH ? ProcessWaitResult::NotFound : ProcessWaitResult::Failed;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  ProcessWaitResult r = ProcessWaitResult::TimedOut;
  for (;;) {
    // Recomputed on each pass, so a signal that interrupts poll does not extend the wait. With a
    // timeout of 0 the fraction already elapsed truncates to 0, and poll still checks once.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) break;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) {
      r = ProcessWaitResult::Ended;
      break;
    }
    if (n < 0 && errno != EINTR) {
      r = ProcessWaitResult::Failed;
      break;
    }
    if (n == 0) break;
  }
  ::close(fd);
  return r;
}

bool startDetached(const std::string& path, const std::vector<std::string>& args, const std::string& workingFolder,
                   uint32_t& pid, int& error) {
  pid = 0;
  error = 0;
  std::vector<std::string> all = {path};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of all, which must stay unchanged until posix_spawn returns. The
  // first entry is the path, as programs expect.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  if (!workingFolder.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
  // Only the standard streams, whatever a caller left without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  resetSignalsForSpawn(attr);
  pid_t child = 0;
  const int rc = ::posix_spawn(&child, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) {
    error = rc;
    return false;
  }
  pid = static_cast<uint32_t>(child);
  return true;
}

uint32_t currentProcessId() { return static_cast<uint32_t>(::getpid()); }

}  // namespace tavora::platform
