/*
 * Runs one body on a thread, with a flag and an eventfd that together tell it to stop.
 */
#include "host/platform/stoppable_thread.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "host/platform/thread_tuning.h"

namespace tavora::platform {

StoppableThread::~StoppableThread() { stop(); }

bool StoppableThread::start(std::string name, Body body) {
  if (running_.exchange(true)) return false;
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The thread gets its own copy, so it never reads stopFd_ while stop() changes it.
  const int fd = stopFd_;
  thread_ = std::thread([name = std::move(name), body = std::move(body), fd] {
    nameCurrentThread(name.c_str());
    body(fd);
  });
  return true;
}

void StoppableThread::stop() {
  // The flag drops before the write, so a body woken by the descriptor already sees stopping().
  if (!running_.exchange(false)) return;
  const uint64_t one = 1;
  if (stopFd_ >= 0) (void)!::write(stopFd_, &one, sizeof one);
  // Joining comes before the close, so the body cannot poll a closed or reused descriptor.
  if (thread_.joinable()) thread_.join();
  if (stopFd_ >= 0) ::close(stopFd_);
  stopFd_ = -1;
}

}  // namespace tavora::platform
