#include "host/platform/session/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "host/platform/locations.h"
#include "host/platform/signals.h"

namespace tavora::platform {
namespace {

// Opens an existing lock file first (one made by another user must be
// shared, not refused), creating it only when it is missing. Links are
// never followed: the global folder is writable by everyone.
int openLockFile(const std::string& path, int& err) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == EACCES) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) return fd;
    if (errno != ENOENT) {
      err = errno;
      return -1;
    }
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) {
      fchmod(fd, 0666);  // "access for everyone", whatever the umask
      return fd;
    }
    if (errno != EEXIST) {
      err = errno;
      return -1;
    }
  }
  err = EEXIST;
  return -1;
}

std::string fileNameFor(const std::string& name) {
  std::string out;
  for (char c : name) out += (c == '/' || c == '\\' || c == '\0') ? '_' : c;
  return out;
}

}  // namespace

std::string namedMutexPath(const std::string& name) {
  std::string folder;
  std::string base = name;
  if (name.rfind("Global\\", 0) == 0) {
    folder = globalLockFolder();
    base = name.substr(7);
  } else {
    if (name.rfind("Local\\", 0) == 0) base = name.substr(6);
    folder = runtimeFolder();
  }
  if (folder.empty() || base.empty()) return std::string();
  return folder + "/" + fileNameFor(base) + ".lock";
}

NamedMutex::NamedMutex(std::string name) : name_(std::move(name)) {
  path_ = namedMutexPath(name_);
  if (path_.empty()) {
    createError_ = ENOENT;
    return;
  }
  int err = 0;
  fd_ = openLockFile(path_, err);
  if (fd_ < 0) {
    createError_ = static_cast<uint32_t>(err);
    return;
  }
  // Every open holder keeps a shared lock on a companion file; an opener
  // that cannot get it exclusively knows another holder exists.
  handleFd_ = openLockFile(path_ + ".open", err);
  if (handleFd_ >= 0) {
    if (flock(handleFd_, LOCK_EX | LOCK_NB) != 0) createError_ = kErrorAlreadyExists;
    flock(handleFd_, LOCK_SH);
  }
}

NamedMutex::~NamedMutex() {
  release();
  if (fd_ >= 0) close(fd_);
  if (handleFd_ >= 0) close(handleFd_);
}

NamedMutex::WaitResult NamedMutex::wait(uint32_t timeoutMs) {
  if (fd_ < 0) return WaitResult::Failed;
  if (owned_) return WaitResult::Acquired;
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
      owned_ = true;
      return WaitResult::Acquired;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return WaitResult::Failed;
    if (timeoutMs == 0) return WaitResult::Timeout;
    if (timeoutMs == kInfinite) {
      if (stopRequested()) return WaitResult::Failed;
    } else if (clock::now() >= deadline) {
      return WaitResult::Timeout;
    }
    // Polling keeps a sleeping holder stoppable by signals; 50 ms is far
    // below anything a person notices when taking over.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void NamedMutex::release() {
  if (owned_ && fd_ >= 0) flock(fd_, LOCK_UN);
  owned_ = false;
}

}  // namespace tavora::platform
