#include "host/platform/signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <thread>

#include "host/platform/thread_tuning.h"

namespace tavora::platform {
namespace {

std::atomic<bool> g_stop{false};
int g_pipe[2] = {-1, -1};

std::mutex& handlerMutex() {
  static auto* m = new std::mutex;  // outlives every thread
  return *m;
}
std::function<void()>& handler() {
  static auto* h = new std::function<void()>;
  return *h;
}

// Held for the whole of a handler's call, so that setStopHandler can wait
// for a call of the handler it replaces.
std::mutex& callMutex() {
  static auto* m = new std::mutex;
  return *m;
}

void runHandler() {
  std::lock_guard<std::mutex> calling(callMutex());
  std::function<void()> h;
  {
    std::lock_guard<std::mutex> lock(handlerMutex());
    h = handler();
  }
  if (h) h();
}

extern "C" void onStopSignal(int) {
  int saved = errno;
  g_stop.store(true);
  if (g_pipe[1] >= 0) {
    char c = 1;
    ssize_t ignored = write(g_pipe[1], &c, 1);
    (void)ignored;
  }
  errno = saved;
}

}  // namespace

void ignoreSigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

void installStopSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (pipe2(g_pipe, O_CLOEXEC) != 0) g_pipe[0] = g_pipe[1] = -1;
    // The watcher turns the signal into an ordinary call. It is detached and
    // never joined: it lives as long as the process. It is the one thread
    // that takes the stop signals: the caller and every thread it starts
    // later block them, so a signal never lands on a thread that sleeps in a
    // wait it does not expect to be cut short.
    if (g_pipe[0] >= 0) {
      const sigset_t stops = stopSignals();
      pthread_sigmask(SIG_BLOCK, &stops, nullptr);
      std::thread([] {
        nameCurrentThread("stop-signals");
        const sigset_t mine = stopSignals();
        pthread_sigmask(SIG_UNBLOCK, &mine, nullptr);
        char c;
        for (;;) {
          ssize_t r = read(g_pipe[0], &c, 1);
          if (r == 1) {
            runHandler();
            return;
          }
          if (r < 0 && errno == EINTR) continue;
          return;
        }
      }).detach();
    }
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: blocking calls see EINTR
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
  });
}

void alsoStopOnHangup() {
  installStopSignals();
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  sigaction(SIGHUP, &sa, nullptr);
}

void setStopHandler(std::function<void()> h) {
  {
    std::lock_guard<std::mutex> lock(handlerMutex());
    handler() = std::move(h);
  }
  // A call of the previous handler under way on the watcher ends first:
  // once this returns, what that handler refers to may go away.
  { std::lock_guard<std::mutex> waitForCall(callMutex()); }
  if (g_stop.load()) runHandler();
}

bool stopRequested() { return g_stop.load(); }

void requestStop() {
  if (g_stop.exchange(true)) return;
  runHandler();
}

void resetSignalsForExec() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(sig, SIG_DFL);
}

void resetSignalsForSpawn(posix_spawnattr_t& attr) {
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults = stopSignals();
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = 0;
  posix_spawnattr_getflags(&attr, &flags);
  posix_spawnattr_setflags(&attr, flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

void makeConsoleLineBuffered() {
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
}

}  // namespace tavora::platform
