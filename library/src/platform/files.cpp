/*
 * Wraps POSIX descriptors, mappings and temporary files in movable or shared owners that release
 * them in their destructors. Output takes one path: TempFile::create makes a new file, write and
 * copy_from fill it, and commit_to closes it and renames it over the target, so a reader of the
 * target never meets a half-written file. InputFile and MappedFile supply the input, and failures
 * come back as io errors with the system's text.
 */
#include "platform/files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace vpc::platform {
namespace {

constexpr size_t kWriteBuffer = 8192;
constexpr int kCreateAttempts = 32;

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

LibraryError io_error(const std::string& what, int err) {
  return LibraryError::io(what + ": " + os_error_text(err));
}

// One write call may take only part of the data, so the loop advances by what was taken. A call
// interrupted by a signal is repeated; on other failures the errno goes out through `err`.
bool write_all(int fd, const uint8_t* p, size_t n, int& err) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::string random_suffix() {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char raw[6];
  size_t got = 0;
  while (got < sizeof raw) {
    ssize_t r = ::getrandom(raw + got, sizeof raw - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(r);
  }
  std::string out;
  for (unsigned char c : raw) out.push_back(kAlphabet[c % 62]);
  return out;
}

Result<CountedBytes> read_fd(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return LibraryError::io(os_error_text(errno));
  // One byte more than the file holds, so that the read reaching its end
  // needs no growth.
  size_t cap = 1 << 20;
  if (S_ISREG(st.st_mode) && st.st_size > 0) cap = static_cast<size_t>(st.st_size) + 1;
  CountedBytes out(cap);
  size_t used = 0;
  for (;;) {
    // Reached when the file grew after fstat or when the input, such as a pipe, has no known size.
    // Doubling keeps the number of copies low; the unused tail is cut off after the loop.
    if (used == out.size()) out.resize(out.size() * 2);
    ssize_t r = ::read(fd, out.data() + used, out.size() - used);
    if (r < 0) {
      if (errno == EINTR) continue;
      return LibraryError::io(os_error_text(errno));
    }
    if (r == 0) break;
    used += static_cast<size_t>(r);
  }
  out.resize(used);
  return out;
}

}  // namespace

uint64_t file_size_or_zero(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

Result<InputFile> InputFile::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return LibraryError::io(os_error_text(errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may change errno.
    int err = errno;
    ::close(fd);
    return LibraryError::io(os_error_text(err));
  }
  InputFile f;
  f.fd_ = fd;
  // The size is fixed at this moment; read_all doesn't rely on it and reads to the actual end.
  f.size_ = S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return f;
}

// Leaves -1 in the source, so that only one object closes the descriptor.
InputFile::InputFile(InputFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), size_(std::exchange(o.size_, 0)) {}

InputFile& InputFile::operator=(InputFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<CountedBytes> InputFile::read_all() { return read_fd(fd_); }

Result<std::shared_ptr<const MappedFile>> MappedFile::map(const std::string& path, uint64_t size) {
  // mmap refuses a length of zero, so an empty file becomes an object with a null address, which
  // the destructor knows not to unmap.
  if (size == 0) return std::shared_ptr<const MappedFile>(new MappedFile(nullptr, 0));
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return io_error("mapping " + path, errno);
  void* addr = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
  int err = errno;
  ::close(fd);
  if (addr == MAP_FAILED) return io_error("mapping " + path, err);
  return std::shared_ptr<const MappedFile>(new MappedFile(addr, static_cast<size_t>(size)));
}

MappedFile::~MappedFile() {
  if (addr_) ::munmap(addr_, size_);
}

// Examples: "a/b.pdf" gives "a" and "b.pdf", "/b.pdf" gives "/" and "b.pdf", and "a/" gives "a"
// and "out". Keeping temporary files in the target's folder lets the later rename stay within one
// file system.
PathParts split_output_path(const std::string& target) {
  PathParts p;
  auto slash = target.rfind('/');
  if (slash == std::string::npos) {
    p.folder = ".";
    p.name = target;
  } else {
    p.folder = slash == 0 ? "/" : target.substr(0, slash);
    p.name = target.substr(slash + 1);
  }
  if (p.name.empty() || p.name == "." || p.name == "..") p.name = "out";
  return p;
}

Result<TempFile> TempFile::create(const std::string& folder, const std::string& stem) {
  std::string base = folder == "/" ? "/" : folder + "/";
  int last = EEXIST;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    std::string path = base + stem + random_suffix();
    // O_EXCL makes the call fail if the name is taken, so an existing file is never opened. Only
    // that case is worth another suffix; other errors, such as a missing folder, end the loop at
    // once.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      TempFile t;
      t.fd_ = fd;
      t.path_ = std::move(path);
      t.buf_.resize(kWriteBuffer);
      return t;
    }
    last = errno;
    if (last != EEXIST) break;
  }
  return io_error("creating temporary file in " + folder, last);
}

TempFile::TempFile(TempFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)), buf_(std::move(o.buf_)), used_(std::exchange(o.used_, 0)) {
  // A moved-from string has no promised content. A path left here would make the source's
  // destructor delete the file that now belongs to this object.
  o.path_.clear();
}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    // The file held so far is closed and removed, not committed, before the other one is taken
    // over.
    discard();
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
    o.path_.clear();
    buf_ = std::move(o.buf_);
    used_ = std::exchange(o.used_, 0);
  }
  return *this;
}

TempFile::~TempFile() { discard(); }

Status TempFile::write(std::span<const uint8_t> bytes) {
  if (fd_ < 0) return LibraryError::io("write to closed file " + path_);
  // With 8000 bytes waiting, a piece of 100 joins them. A piece of 500 would pass 8192, so the
  // buffer is flushed and then holds the 500; a piece of 9000 goes to the file directly after the
  // flush, which keeps the bytes in order.
  if (used_ + bytes.size() <= buf_.size()) {
    std::memcpy(buf_.data() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return okStatus();
  }
  VPC_CHECK(flush());
  int err = 0;
  if (bytes.size() >= buf_.size()) {
    // Large pieces (the base document) go straight to the file.
    if (!write_all(fd_, bytes.data(), bytes.size(), err)) return io_error("writing " + path_, err);
    return okStatus();
  }
  std::memcpy(buf_.data(), bytes.data(), bytes.size());
  used_ = bytes.size();
  return okStatus();
}

Status TempFile::flush() {
  if (fd_ < 0) return LibraryError::io("flush of closed file " + path_);
  int err = 0;
  if (used_ && !write_all(fd_, buf_.data(), used_, err)) return io_error("writing " + path_, err);
  used_ = 0;
  return okStatus();
}

Result<CountedBytes> TempFile::read_back() {
  VPC_CHECK(flush());
  // fd_ is open for writing only, so reading needs a second descriptor, which also starts at the
  // beginning of the file.
  int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return io_error("reading back " + path_, errno);
  auto r = read_fd(fd);
  ::close(fd);
  if (!r.ok()) return LibraryError::io("reading back " + path_ + ": " + r.error().detail);
  return r;
}

Result<uint64_t> TempFile::copy_from(InputFile& input) {
  // Buffered bytes must reach the file before the copied ones. It also empties buf_, which the
  // fallback below uses as its scratch space.
  VPC_CHECK(flush());
  uint64_t copied = 0;
  bool kernel = true;
  for (;;) {
    ssize_t n = 0;
    if (kernel) {
      // Null offsets make the kernel use and advance both descriptors' own positions, so each
      // round, of at most 1 GiB, continues where the last ended.
      n = ::copy_file_range(input.fd(), nullptr, fd_, nullptr, size_t{1} << 30, 0);
      // Switching is allowed only before the first byte has been copied; the same error later on
      // is reported.
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) && copied == 0) {
        kernel = false;  // another file system or an old kernel: copy through a buffer
        continue;
      }
    } else {
      n = ::read(input.fd(), buf_.data(), buf_.size());
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error("copying the input into " + path_, errno);
    }
    if (n == 0) break;
    int err = 0;
    if (!kernel && !write_all(fd_, buf_.data(), static_cast<size_t>(n), err)) return io_error("writing " + path_, err);
    copied += static_cast<uint64_t>(n);
  }
  return copied;
}

Status TempFile::close_fd() {
  if (fd_ < 0) return okStatus();
  auto flushed = flush();
  // The descriptor is closed even if the flush failed, and fd_ is reset so that discard won't
  // close it again. The flush error, being the earlier one, is returned first.
  int rc = ::close(fd_);
  int err = errno;
  fd_ = -1;
  if (!flushed.ok()) return flushed;
  if (rc != 0) return io_error("closing " + path_, err);
  return okStatus();
}

Status TempFile::commit_to(const std::string& target) {
  // Order matters: all bytes are written and the mode is set before the rename makes the file
  // visible as the target. If a step fails, path_ is still set and the destructor removes the
  // temporary file.
  VPC_CHECK(close_fd());
  struct stat st{};
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // Replacing a target of mode 0640 gives the new file 0640 too; without a regular file there,
    // the mode from creation stays.
    if (::chmod(path_.c_str(), st.st_mode & 07777) != 0) return io_error("setting mode of " + path_, errno);
  }
  if (::rename(path_.c_str(), target.c_str()) != 0) return io_error("renaming " + path_ + " to " + target, errno);
  // The file now lives under the target's name, so discard must find nothing to unlink.
  path_.clear();
  return okStatus();
}

// Can be called repeatedly: after a commit, a move or an earlier discard both members are already
// reset and nothing happens.
void TempFile::discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!path_.empty()) {
    ::unlink(path_.c_str());
    path_.clear();
  }
}

}  // namespace vpc::platform
