#pragma once
// File access of the file exports: whole-file read, exclusive creation of
// temporary files beside a target, a buffered writer, rename into place.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "counting_alloc.h"
#include "library_error.h"

namespace vpc::platform {

// Error texts carry the system's own message. read_whole_file's detail is
// the bare system text, so that the export can put its own words around it.
// The bytes land in the counting heap, so the memory figures see them.
Result<CountedBytes> read_whole_file(const std::string& path);
uint64_t file_size_or_zero(const std::string& path);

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
