/*
 * Wraps POSIX file calls so that callers get whole writes, exact modes and clean replacement. New
 * content goes to a uniquely named temporary file, is flushed, and only then renamed over the
 * target, so a reader sees the old file or the new one. StagedFile spreads those steps over
 * create, write and commit, while replaceFileAtomically does them in one call. The classes own
 * their descriptor, with -1 meaning none, and release it in the destructor.
 */
#include "host/platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tavora::platform {

AppendFile::~AppendFile() { close(); }

bool AppendFile::open(const std::string& path, unsigned createMode) {
  close();
  // O_NONBLOCK: a FIFO planted under the name can't hold the open.
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  // An existing file is tried first so that its mode stays as it is. Only on ENOENT is one
  // created, and O_EXCL then proves that this call made it. EEXIST means another process got there
  // in between, so its file is opened instead.
  int fd = ::open(path.c_str(), kFlags);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, createMode);
    if (fd >= 0) {
      // The umask has already trimmed the mode given to open, so it is set again here.
      fchmod(fd, createMode);
    } else if (errno == EEXIST) {
      fd = ::open(path.c_str(), kFlags);
    }
  }
  if (fd < 0) {
    errno_ = errno;
    return false;
  }
  // Only a plain file of one name: a hard link would let lines land in a
  // file elsewhere, a device or FIFO is no log.
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    errno_ = S_ISREG(st.st_mode) ? EMLINK : EINVAL;
    ::close(fd);
    return false;
  }
  fd_ = fd;
  errno_ = 0;
  return true;
}

void AppendFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool AppendFile::append(const std::string& data) {
  if (fd_ < 0) return false;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      errno_ = errno;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool replaceFileAtomically(const std::string& path, const std::string& tmpPath, const std::string& content,
                           unsigned createMode, int* errnoOut) {
  auto fail = [&](int err) {
    if (errnoOut) *errnoOut = err;
    return false;
  };
  // mkostemp writes the chosen name back into this string, which the later unlink and rename rely
  // on. tmpPath must be on the same file system as path, or the rename fails.
  std::string tmp = tmpPath + ".XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return fail(errno);
  auto failAndRemove = [&](int err) {
    unlink(tmp.c_str());
    return fail(err);
  };
  if (fchmod(fd, static_cast<mode_t>(createMode)) != 0) {
    int err = errno;
    ::close(fd);
    return failAndRemove(err);
  }
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return failAndRemove(err);
    }
    done += static_cast<size_t>(n);
  }
  // Flushed before the rename; otherwise a crash could leave the new name pointing at data that
  // never reached the disk.
  if (fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return failAndRemove(err);
  }
  if (::close(fd) != 0) return failAndRemove(errno);
  if (rename(tmp.c_str(), path.c_str()) != 0) return failAndRemove(errno);
  // The rename itself reaches the disk only with its folder.
  const size_t slash = path.rfind('/');
  // "/a/b.json" gives "/a", "/b.json" gives "/" and a bare "b.json" gives ".".
  const std::string dir = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new content is already in place here, so failing to sync the folder does not turn the
  // result into false.
  if (dfd >= 0) {
    fsync(dfd);
    ::close(dfd);
  }
  return true;
}

std::optional<std::string> readWholeFile(const std::string& path, uint64_t maxBytes, bool noFollow) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (noFollow ? O_NOFOLLOW : 0));
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > maxBytes) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Checked again while reading, because the file may have grown since fstat reported its size.
    if (out.size() > maxBytes) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return out;
}

StagedFile::~StagedFile() { discard(); }

bool StagedFile::create(const std::string& folder, const std::string& prefix, unsigned mode) {
  // Drops an earlier uncommitted file first, so one object holds at most one temporary file.
  discard();
  std::string tmpl = folder + "/" + prefix + "XXXXXX";
  const int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return false;
  fd_ = fd;
  path_ = tmpl;
  if (fchmod(fd_, static_cast<mode_t>(mode)) != 0) {
    discard();
    return false;
  }
  return true;
}

bool StagedFile::write(const char* data, size_t length) {
  if (fd_ < 0) return false;
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::write(fd_, data + done, length - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Whatever the outcome, the object ends up empty: the descriptor is closed and path_ cleared, so
// the destructor has nothing left to remove. After a failure the data must be staged again from
// create.
bool StagedFile::commit(const std::string& finalPath) {
  if (fd_ < 0) return false;
  const bool flushed = fsync(fd_) == 0;
  const bool closed = ::close(fd_) == 0;
  fd_ = -1;
  if (!flushed || !closed || rename(path_.c_str(), finalPath.c_str()) != 0) {
    unlink(path_.c_str());
    path_.clear();
    return false;
  }
  path_.clear();
  return true;
}

void StagedFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!path_.empty()) unlink(path_.c_str());
  path_.clear();
}

FileLock::FileLock(const std::string& lockPath) {
  fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  // flock works on a read-only descriptor too, so a user without write access to an existing lock
  // file can still take part.
  if (fd_ < 0) fd_ = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd_ < 0) return;
  while (flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) return;
  }
  locked_ = true;
}

// Closing the descriptor gives up the lock. The lock file stays, so that later holders meet on the
// same inode.
FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::string errnoText(int err) {
  char buf[256];
  // The GNU strerror_r returns the text, which may be a static string rather than buf, so its
  // return value is the one to use.
  return std::string(strerror_r(err, buf, sizeof buf));
}

}  // namespace tavora::platform

namespace tavora::platform {
bool makeDirectoryWithMode(const std::string& path, unsigned mode, int* errnoOut) {
  if (mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    if (errnoOut) *errnoOut = errno;
    return false;
  }
  if (chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    if (errnoOut) *errnoOut = errno;
    return false;
  }
  return true;
}

bool setMode(const std::string& path, unsigned mode) { return chmod(path.c_str(), static_cast<mode_t>(mode)) == 0; }
}  // namespace tavora::platform

namespace tavora::platform {

bool ensurePrivateFolder(const std::string& path) {
  // The result is ignored because the folder usually exists already; the lstat below decides. A
  // mode of 0750 fails there, since 0750 & 077 is 050.
  makeDirectoryWithMode(path, 0700);
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace tavora::platform
