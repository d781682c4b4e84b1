#pragma once
// Copying a file out of a folder that others can write, judged on the
// opened file itself: what was checked is what is copied, whatever is
// renamed or linked into its place meanwhile.

#include <cstdint>
#include <string>

namespace tavora::platform {

enum class SafeCopyFailure {
  None,
  Open,         // could not be opened (error holds errno)
  Stat,         // its information could not be read
  NotPlain,     // a link, a folder, or anything but a plain file
  Links,        // more than one name
  TooLarge,     // above maxBytes
  RealPath,     // its real path could not be read
  Outside,      // its real path is not inside the folder
  Create,       // the copy could not be created (error holds errno)
  Read,
  Write,
};

struct SafeCopyResult {
  SafeCopyFailure failure = SafeCopyFailure::None;
  int error = 0;
  bool ok() const { return failure == SafeCopyFailure::None; }
};

// Copies source to destination (created exclusively, mode 0600) when
// source is a plain file with one name, at most maxBytes long, whose real
// path lies inside folder (letter case significant, followed by "/").
// Nothing is left at destination on failure.
SafeCopyResult copyFileSafely(const std::string& source, const std::string& folder, const std::string& destination,
                              uint64_t maxBytes);

// A fresh folder parent + "/" + prefix + six random characters, mode 0700;
// empty on failure (errnoOut set).
std::string makePrivateTempFolder(const std::string& parent, const std::string& prefix, int* errnoOut = nullptr);

}  // namespace tavora::platform
