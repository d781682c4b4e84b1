// The stop handler: what it refers to may be destroyed as soon as it has
// been replaced, even while a signal's call of it is still running.
#include "host/platform/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "host/platform/program_runner.h"

using namespace std::chrono_literals;
namespace platform = tavora::platform;

TEST(StopHandler, ReplacingItWaitsForACallUnderWayThenRunsTheNewOneAtOnce) {
  std::atomic<bool> started{false}, finished{false};
  platform::setStopHandler([&] {
    started = true;
    std::this_thread::sleep_for(300ms);
    finished = true;
  });
  std::thread stopper([] { platform::requestStop(); });
  for (int i = 0; i < 10000 && !started; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(started);
  platform::setStopHandler([] {});
  EXPECT_TRUE(finished) << "replaced while its call was still running";
  stopper.join();
  EXPECT_TRUE(platform::stopRequested());

  // Once a stop was asked for, a new handler runs on the caller at once.
  bool ran = false;
  platform::setStopHandler([&] { ran = true; });
  EXPECT_TRUE(ran);
  platform::setStopHandler([] {});
}

// Once the stop signals are installed only their watcher takes them: the
// installing thread blocks them (so a signal can't land on a thread parked
// in some other wait), yet a signal still stops, and a program the process
// starts begins with nothing blocked or ignored. Run in a child process, as
// it changes the process's signal state for good.
TEST(StopSignals, OnlyTheWatcherTakesThemAndProgramsStartClean) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    platform::installStopSignals();
    sigset_t mine;
    pthread_sigmask(SIG_BLOCK, nullptr, &mine);
    if (!sigismember(&mine, SIGTERM) || !sigismember(&mine, SIGINT)) _exit(10);
    platform::ignoreSigpipe();
    const auto r = platform::runProgram("/bin/grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"},
                                        std::chrono::seconds(10), 4096);
    if (r.exitCode != 0) _exit(11);
    // Bits of the glibc's own real-time signals may show; only ours count.
    unsigned long long blocked = ~0ull, ignored = ~0ull;
    if (sscanf(r.out.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored) != 2) _exit(11);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
      if ((blocked | ignored) & (1ull << (sig - 1))) _exit(12);
    }
    kill(getpid(), SIGTERM);
    for (int i = 0; i < 5000 && !platform::stopRequested(); ++i) std::this_thread::sleep_for(1ms);
    _exit(platform::stopRequested() ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(0, WEXITSTATUS(status)) << "10 mask, 11/12 started program, 13 no stop";
}
