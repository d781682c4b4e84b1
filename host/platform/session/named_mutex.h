#pragma once
// A named, machine- or session-wide mutex. "Global\Name" lives in the global
// lock folder and is shared by every user; "Local\Name" (or a bare name)
// lives in this user's runtime folder. Acquiring is an exclusive flock on
// the lock file, so a holder that dies releases it, like an abandoned mutex.

#include <cstdint>
#include <string>

namespace tavora::platform {

class NamedMutex {
 public:
  enum class WaitResult { Acquired, Abandoned, Timeout, Failed };
  static constexpr uint32_t kInfinite = 0xFFFFFFFFu;
  // createError when another holder already had this mutex open.
  static constexpr uint32_t kErrorAlreadyExists = 183;

  // Opens (does not acquire) the mutex.
  explicit NamedMutex(std::string name);
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  const std::string& name() const { return name_; }
  // False when the lock file could not be opened.
  bool valid() const { return fd_ >= 0; }
  bool owned() const { return owned_; }
  // 0, kErrorAlreadyExists, or the errno of the failed open.
  uint32_t createError() const { return createError_; }
  bool alreadyExisted() const { return createError_ == kErrorAlreadyExists; }
  // The lock file used (empty when none could be chosen).
  const std::string& path() const { return path_; }

  // Waits up to timeoutMs (kInfinite: no limit). A wait without limit also
  // ends, with Failed, once stop signals have been requested (see signals.h),
  // so a sleeping host can still be stopped.
  WaitResult wait(uint32_t timeoutMs);
  // Releases the mutex when owned.
  void release();

 private:
  std::string name_;
  std::string path_;
  int fd_ = -1;        // the lock itself
  int handleFd_ = -1;  // shared lock while open: tells later openers we exist
  bool owned_ = false;
  uint32_t createError_ = 0;
};

// The lock file path for a mutex name; empty when its folder is unusable.
std::string namedMutexPath(const std::string& name);

}  // namespace tavora::platform
