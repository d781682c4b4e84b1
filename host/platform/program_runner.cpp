/*
 * Runs a program to its end and collects its standard output, within a time limit and a size
 * limit. The child gets a pipe as standard output and /dev/null for the other two streams. The
 * parent reads until the pipe closes or the deadline passes, kills the child in the latter case,
 * and then waits for it in both. The result tells apart a program that did not start, one that
 * timed out and one that exited.
 */
#include "host/platform/program_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "host/platform/signals.h"

extern char** environ;

namespace tavora::platform {

ProgramResult runProgram(const std::string& absolutePath, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout, size_t maxOutput) {
  ProgramResult result;
  if (absolutePath.empty() || absolutePath[0] != '/') return result;
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return result;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The duplicate does not inherit close-on-exec, so descriptor 1 survives into the program while
  // the original pipe ends close.
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Only the standard streams, whatever a caller left without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  std::vector<std::string> argvText;
  argvText.push_back(absolutePath);
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  resetSignalsForSpawn(attr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, absolutePath.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(pipeFds[1]);
  // The parent's write end had to be closed first: read reports the end of output only when no
  // writer is left.
  if (rc != 0) {
    ::close(pipeFds[0]);
    return result;
  }
  result.started = true;

  // One deadline covers all the reading, so a program that keeps printing cannot prolong it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      result.timedOut = true;
      break;
    }
    pollfd p{pipeFds[0], POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;  // the deadline check above ends it
    const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Output over the limit is still read but dropped, so the child does not block on a full pipe.
    // With maxOutput 100 and 90 bytes held, a read of 30 keeps 10 and sets outTruncated.
    const size_t room = maxOutput - std::min(maxOutput, result.out.size());
    const size_t take = std::min(room, static_cast<size_t>(n));
    result.out.append(buf, take);
    if (take < static_cast<size_t>(n)) result.outTruncated = true;
  }
  ::close(pipeFds[0]);
  // The kill must come before the wait below, which would otherwise last as long as the program.
  if (result.timedOut) kill(pid, SIGKILL);
  int status = 0;
  // Collects the child so that it does not remain a zombie; a signal only restarts the wait.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return result;
  }
  // After a timeout or a death by signal there is no exit status to report, so exitCode keeps its
  // initial value.
  if (!result.timedOut && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

}  // namespace tavora::platform
