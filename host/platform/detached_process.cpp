/*
 * Starts a program as a daemon through two forks and returns 0 or an errno value. The caller
 * prepares all strings and groups, the first child opens a new session and forks again, and the
 * grandchild sets up streams, user, folder and descriptors before execve. A close-on-exec pipe
 * ties them together: an errno in it means a step failed, while end of file without one lets the
 * first child's exit status decide.
 */
#include "host/platform/detached_process.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "host/platform/signals.h"

namespace tavora::platform {

namespace {

[[noreturn]] void failChild(int reportFd, int err) {
  ssize_t ignored = ::write(reportFd, &err, sizeof err);
  (void)ignored;
  // _exit skips the exit handlers and stdio buffers copied from the parent, which would otherwise
  // run or be flushed twice.
  _exit(127);
}

// Every descriptor from 3 up except keep, which is close-on-exec itself: a
// root starter's files must never reach the program. Async-signal-safe.
void closeDescriptorsFrom3(int keep, long limit) {
  auto closeRange = [limit](unsigned first, unsigned last) {
    if (first > last) return;
    // Where close_range fails, descriptors are closed one by one below limit: with limit 1024 and
    // last ~0U the loop ends at 1023.
    if (::syscall(SYS_close_range, first, last, 0) == 0) return;
    const long end = last < static_cast<unsigned>(limit) ? static_cast<long>(last) : limit - 1;
    for (long fd = first; fd <= end; ++fd) ::close(static_cast<int>(fd));
  };
  // With keep 5 this closes 3 and 4, then 6 and up; with keep 3 the first range is empty and is
  // skipped.
  closeRange(3, static_cast<unsigned>(keep) - 1);
  closeRange(static_cast<unsigned>(keep) + 1, ~0U);
}

}  // namespace

int startDetached(const std::string& program, const std::vector<std::string>& args,
                  const std::vector<std::string>& environment, const std::string& workingFolder,
                  const std::optional<DetachedUser>& asUser) {
  if (program.empty() || program[0] != '/') return ENOENT;
  // Everything the child needs is prepared here: after fork only
  // async-signal-safe calls are made.
  std::vector<std::string> argText{program};
  argText.insert(argText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into argText, which must not change or go away before execve.
  for (auto& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText = environment;
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<gid_t> groups;
  if (asUser) {
    int count = 32;
    groups.resize(static_cast<size_t>(count));
    // When the buffer is too small, count comes back as the needed size: a user in 40 groups fails
    // at 32, then succeeds at 40. A second failure leaves just the primary group.
    if (getgrouplist(asUser->name.c_str(), asUser->gid, groups.data(), &count) < 0) {
      groups.resize(static_cast<size_t>(count));
      if (getgrouplist(asUser->name.c_str(), asUser->gid, groups.data(), &count) < 0) count = 0;
    }
    groups.resize(static_cast<size_t>(count));
    if (groups.empty()) groups.push_back(asUser->gid);
  }
  const std::string folder = workingFolder.empty() ? std::string("/") : workingFolder;
  rlimit files{};
  const long fdLimit = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                           ? static_cast<long>(std::min<rlim_t>(files.rlim_cur, 1 << 20))
                           : 65536;

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return errno;
  const pid_t first = fork();
  if (first < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return err;
  }
  if (first == 0) {
    ::close(report[0]);
    resetSignalsForExec();
    if (setsid() < 0) failChild(report[1], errno);
    const pid_t second = fork();
    if (second < 0) failChild(report[1], errno);
    // The grandchild is not a session leader, so it can't acquire a controlling terminal by
    // opening one.
    if (second > 0) _exit(0);  // the program is reparented to init
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) failChild(report[1], errno);
    for (int fd = 0; fd < 3; ++fd) {
      if (dup2(null, fd) < 0) failChild(report[1], errno);
    }
    // If /dev/null itself landed on 0, 1 or 2, closing it would take away a standard stream.
    if (null > 2) ::close(null);
    if (asUser) {
      // Groups and gid go first, since after setuid to an ordinary user the process may no longer
      // change them.
      if (setgroups(groups.size(), groups.data()) != 0) failChild(report[1], errno);
      if (setgid(asUser->gid) != 0) failChild(report[1], errno);
      if (setuid(asUser->uid) != 0) failChild(report[1], errno);
    }
    // Entered after the user switch, so access to the folder is checked with that user's rights.
    if (chdir(folder.c_str()) != 0 && chdir("/") != 0) failChild(report[1], errno);
    closeDescriptorsFrom3(report[1], fdLimit);
    execve(program.c_str(), argv.data(), envp.data());
    failChild(report[1], errno);
  }
  ::close(report[1]);
  int status = 0;
  // The first child exits right after its fork, so this wait does not last as long as the program.
  while (waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  do {
    // Blocks until execve closes the last write end or an error arrives; the parent's own write
    // end must be closed by now, or end of file would never come.
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) return err != 0 ? err : ECHILD;
  // Covers a first child that died without reporting, such as by a signal.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return ECHILD;
  return 0;
}

}  // namespace tavora::platform
