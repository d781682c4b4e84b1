/*
 * Opens a file once, judges its type, owner and mode on the descriptor, and reads and parses JSON
 * only if those checks pass. The verdict, the file's identity and the content travel together in a
 * TrustedRead. TrustedFileCache runs the same read on every call and remembers only path and
 * identity, under its mutex, to say whether the version is new.
 */
#include "trusted_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tavora::platform {
namespace {

FileIdentity identityOf(const struct stat& st) {
  FileIdentity id;
  id.device = static_cast<uint64_t>(st.st_dev);
  id.inode = static_cast<uint64_t>(st.st_ino);
  id.mtimeSec = st.st_mtim.tv_sec;
  id.mtimeNsec = st.st_mtim.tv_nsec;
  id.ctimeSec = st.st_ctim.tv_sec;
  id.ctimeNsec = st.st_ctim.tv_nsec;
  id.size = static_cast<uint64_t>(st.st_size);
  return id;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string userNameForUid(uint32_t uid) {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* out = nullptr;
  // getpwuid_r also returns 0 when the uid has no entry, leaving out null. That case, and an entry
  // too big for the buffer, end in the decimal uid.
  if (getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &out) == 0 && out != nullptr &&
      out->pw_name != nullptr && *out->pw_name != '\0') {
    return out->pw_name;
  }
  return std::to_string(uid);
}

TrustedRead readTrustedJson(const std::string& path, uint64_t maxBytes) {
  TrustedRead r;
  // O_NONBLOCK: a FIFO planted in place of the file must not hang the reader.
  Fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    // Saved at once, since the lstat below may overwrite errno.
    const int err = errno;
    if (err == ELOOP) {
      // A link is never followed; judge the link itself.
      struct stat lst {};
      if (lstat(path.c_str(), &lst) == 0) {
        r.state = TrustState::Untrusted;
        r.identity = identityOf(lst);
        r.ownerUid = lst.st_uid;
        r.ownerName = userNameForUid(lst.st_uid);
        r.why = UntrustedWhy::Link;
        r.mode = lst.st_mode & 07777;
        r.reason = "symbolic link";
        return r;
      }
    }
    r.state = TrustState::Missing;
    r.openErrno = err;
    return r;
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) {
    r.state = TrustState::Missing;
    r.openErrno = errno;
    return r;
  }
  r.identity = identityOf(st);
  r.ownerUid = st.st_uid;
  r.ownerName = userNameForUid(st.st_uid);
  r.mode = st.st_mode & 07777;
  if (!S_ISREG(st.st_mode)) {
    r.state = TrustState::Untrusted;
    r.why = UntrustedWhy::NotRegular;
    r.reason = "not a regular file";
    return r;
  }
  if (st.st_uid != 0) {
    r.state = TrustState::Untrusted;
    r.why = UntrustedWhy::Owner;
    r.reason = "not owned by root";
    return r;
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    r.state = TrustState::Untrusted;
    r.why = UntrustedWhy::Writable;
    r.reason = "writable by group or others";
    return r;
  }
  // Trusted speaks of type, owner and mode only. A file that is too large or fails to read still
  // returns Trusted, with readOk false and content empty, so callers must check readOk and parsed
  // too.
  r.state = TrustState::Trusted;
  if (static_cast<uint64_t>(st.st_size) > maxBytes) return r;
  std::string content;
  content.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return r;
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
    // The file may have grown since fstat, so the bound is checked again on the bytes really read.
    if (content.size() > maxBytes) return r;
  }
  r.content = std::move(content);
  r.readOk = true;
  // The two false arguments turn off exceptions and comments: bad JSON gives a discarded value,
  // and readOk stays true while parsed stays false.
  nlohmann::json doc = nlohmann::json::parse(r.content, nullptr, false, false);
  if (!doc.is_discarded()) {
    r.parsed = true;
    r.document = std::move(doc);
  }
  return r;
}

TrustedFileCache::Answer TrustedFileCache::examine(const std::string& path, uint64_t maxBytes) {
  Answer a;
  // Read before locking, so a slow disk doesn't hold up other threads.
  a.read = readTrustedJson(path, maxBytes);
  std::lock_guard<std::mutex> lock(mutex_);
  if (a.read.state == TrustState::Missing) {
    valid_ = false;
    a.newVersion = false;
    return a;
  }
  // Untrusted files are remembered as well. Only one path is kept, so calls that alternate between
  // two files report a new version each time.
  a.newVersion = !(valid_ && path_ == path && identity_ == a.read.identity);
  valid_ = true;
  path_ = path;
  identity_ = a.read.identity;
  return a;
}

}  // namespace tavora::platform
