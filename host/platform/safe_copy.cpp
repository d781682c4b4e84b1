/*
 * Opens the source once, checks it through that descriptor, compares its resolved path with the
 * folder, and only then creates the destination and copies block by block. A failed check returns
 * before the destination exists; a failure after that leaves the loop and reaches the unlink at
 * the end. The temporary folder function stands apart from the copy.
 */
#include "host/platform/safe_copy.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tavora::platform {

namespace {

constexpr size_t kCopyBuffer = 1 << 20;

// Owns one descriptor and closes it on every return path; a negative one is allowed and ignored.
// Copying is deleted because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool writeAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, data, length);
    // One write may take only part of the data: if 4 of 10 bytes go out, the next round sends the
    // other 6. An interrupted call is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

SafeCopyResult copyFileSafely(const std::string& source, const std::string& folder, const std::string& destination,
                              uint64_t maxBytes) {
  // O_NOFOLLOW: a link is refused, never followed; O_NONBLOCK: a FIFO
  // can't hold us.
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (in.get() < 0) {
    if (errno == ELOOP) return {SafeCopyFailure::NotPlain, 0};
    return {SafeCopyFailure::Open, errno};
  }
  struct stat st {};
  if (fstat(in.get(), &st) != 0) return {SafeCopyFailure::Stat, errno};
  if (!S_ISREG(st.st_mode)) return {SafeCopyFailure::NotPlain, 0};
  // A second hard link could give a file from elsewhere a name in this folder, which the path
  // check below could not notice.
  if (st.st_nlink != 1) return {SafeCopyFailure::Links, 0};
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > maxBytes) return {SafeCopyFailure::TooLarge, 0};

  char real[PATH_MAX + 1];
  // The kernel's link for the open descriptor gives the path of the file actually opened, with
  // links in its parent folders already resolved.
  const std::string self = "/proc/self/fd/" + std::to_string(in.get());
  const ssize_t len = readlink(self.c_str(), real, PATH_MAX);
  if (len <= 0) return {SafeCopyFailure::RealPath, errno};
  const std::string realPath(real, static_cast<size_t>(len));
  char* folderReal = realpath(folder.c_str(), nullptr);
  if (folderReal == nullptr) return {SafeCopyFailure::RealPath, errno};
  // The final slash keeps "/srv/in" from matching "/srv/input/a".
  const std::string prefix = std::string(folderReal) + "/";
  free(folderReal);
  if (realPath.size() <= prefix.size() || realPath.compare(0, prefix.size(), prefix) != 0) {
    return {SafeCopyFailure::Outside, 0};
  }

  // O_EXCL makes an existing destination fail here, before the unlink below could remove it.
  Fd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return {SafeCopyFailure::Create, errno};
  std::vector<char> buf(kCopyBuffer);
  uint64_t total = 0;
  SafeCopyResult result;
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = {SafeCopyFailure::Read, errno};
      break;
    }
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    // Tested before the block is written, so the copy never exceeds maxBytes.
    if (total > maxBytes) {  // grew while we copied
      result = {SafeCopyFailure::TooLarge, 0};
      break;
    }
    if (!writeAll(out.get(), buf.data(), static_cast<size_t>(n))) {
      result = {SafeCopyFailure::Write, errno};
      break;
    }
  }
  // Flushing brings out write errors that the system reports late, while the copy can still be
  // removed.
  if (result.ok() && fsync(out.get()) != 0) result = {SafeCopyFailure::Write, errno};
  if (!result.ok()) ::unlink(destination.c_str());
  return result;
}

std::string makePrivateTempFolder(const std::string& parent, const std::string& prefix, int* errnoOut) {
  std::string tmpl = parent + "/" + prefix + "XXXXXX";
  // mkdtemp fills in the six X characters in place, so tmpl then holds the real name.
  if (mkdtemp(tmpl.data()) == nullptr) {
    if (errnoOut) *errnoOut = errno;
    return {};
  }
  chmod(tmpl.c_str(), 0700);
  return tmpl;
}

}  // namespace tavora::platform
