#pragma once
// File primitives the host needs beyond the standard library: appends of
// whole lines in one system call, and atomic replacement of a file.

#include <cstdint>
#include <optional>
#include <string>

namespace tavora::platform {

// A file opened for appending (created when missing). Each append is one
// write call, so lines from several processes sharing the file never mix.
class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Opens path; a file this call creates gets exactly createMode (whatever
  // the umask). Links are not followed. On failure errno() tells why.
  bool open(const std::string& path, unsigned createMode);
  void close();
  bool isOpen() const { return fd_ >= 0; }
  bool append(const std::string& data);
  int lastErrno() const { return errno_; }

 private:
  int fd_ = -1;
  int errno_ = 0;
};

// Writes content to a fresh temporary file named tmpPath + ".XXXXXX"
// (created exclusively, so nothing planted under that name is ever opened),
// flushes it to disk and renames it over path. On any failure path keeps
// its old content, the temporary file is gone and false is returned
// (errnoOut set when given).
bool replaceFileAtomically(const std::string& path, const std::string& tmpPath, const std::string& content,
                           unsigned createMode = 0644, int* errnoOut = nullptr);

// Whole regular file, or nullopt when it cannot be read or exceeds
// maxBytes. Never blocks on a FIFO; with noFollow a link is not followed.
std::optional<std::string> readWholeFile(const std::string& path, uint64_t maxBytes, bool noFollow = false);

// A file written under a unique temporary name in a folder (created
// exclusively, links never followed) and then renamed to its final name.
// Removed again unless it was renamed.
class StagedFile {
 public:
  StagedFile() = default;
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // Creates folder + "/" + prefix + six random characters, with exactly mode.
  bool create(const std::string& folder, const std::string& prefix, unsigned mode);
  bool write(const char* data, size_t length);
  // Flushes to disk and renames onto finalPath (in the same folder).
  bool commit(const std::string& finalPath);
  // Unlinks the temporary file (nothing once committed).
  void discard();
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// Holds an exclusive flock on a lock file (created 0666 when missing) for
// its lifetime; used to serialise read-modify-write cycles across processes.
class FileLock {
 public:
  explicit FileLock(const std::string& lockPath);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool locked() const { return locked_; }

 private:
  int fd_ = -1;
  bool locked_ = false;
};

// errno text.
std::string errnoText(int err);

}  // namespace tavora::platform

namespace tavora::platform {
// mkdir, then the exact mode whatever the umask. False with errnoOut set
// when the folder could not be made (EEXIST when something is already there).
bool makeDirectoryWithMode(const std::string& path, unsigned mode, int* errnoOut = nullptr);
// Makes the folder 0700 when missing; true only when it is a real directory
// (not a link) of this user that grants nothing to others.
bool ensurePrivateFolder(const std::string& path);
// Sets the exact mode of an existing path.
bool setMode(const std::string& path, unsigned mode);
}  // namespace tavora::platform
