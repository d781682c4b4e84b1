#pragma once
// File access of the file exports: whole-file read, exclusive creation of
// temporary files beside a target, a buffered writer, rename into place.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/library_error.h"
#include "platform/counting_alloc.h"

namespace vpc::platform {

// Error texts carry the system's own message. An open or read failure's
// detail is the bare system text, so that the export can put its own words
// around it.
uint64_t file_size_or_zero(const std::string& path);

// The caller's input file, opened once for reading.
class InputFile {
 public:
  static Result<InputFile> open(const std::string& path);
  InputFile(InputFile&& o) noexcept;
  InputFile& operator=(InputFile&& o) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();
  // Size when opened (0 for what is not a regular file).
  uint64_t size() const { return size_; }
  int fd() const { return fd_; }
  // The rest of the file, into the counting heap.
  Result<CountedBytes> read_all();

 private:
  InputFile() = default;
  int fd_ = -1;
  uint64_t size_ = 0;
};

// A read-only shared mapping of a file's first `size` bytes, faulted in at
// once. The mapping keeps no descriptor open.
class MappedFile {
 public:
  static Result<std::shared_ptr<const MappedFile>> map(const std::string& path, uint64_t size);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  std::span<const uint8_t> bytes() const { return {static_cast<const uint8_t*>(addr_), size_}; }

 private:
  MappedFile(void* addr, size_t size) : addr_(addr), size_(size) {}
  void* addr_ = nullptr;
  size_t size_ = 0;
};

// The folder and the file name that temporary files beside `target` use:
// the folder is "." when the path has none; the name is "out" when the
// path ends without one.
struct PathParts {
  std::string folder;
  std::string name;
};
PathParts split_output_path(const std::string& target);

// A file created exclusively, without following a link, with mode 0666
// less the umask, at folder + "/" + stem + six random characters. Writes go
// through an 8192-byte buffer. Unless committed, the file is removed when
// the object goes away, so a failed flow leaves nothing behind.
class TempFile {
 public:
  static Result<TempFile> create(const std::string& folder, const std::string& stem);
  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&& o) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const std::string& path() const { return path_; }
  Status write(std::span<const uint8_t> bytes);
  Status flush();
  // Reads the whole file back (after flush).
  Result<CountedBytes> read_back();
  // Appends everything left in `input`, copied by the kernel where it can;
  // gives the number of bytes copied.
  Result<uint64_t> copy_from(InputFile& input);

  // Closes the file and renames it over `target`. An existing target's
  // permission bits carry over, so replacing a file never changes its mode.
  Status commit_to(const std::string& target);
  // Closes and removes the file (failures ignored).
  void discard();

 private:
  TempFile() = default;
  Status close_fd();
  int fd_ = -1;
  std::string path_;
  std::vector<uint8_t> buf_;
  size_t used_ = 0;
};

}  // namespace vpc::platform
