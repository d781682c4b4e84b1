#pragma once
// What the host remembers of an executable file: its stamp (time and size)
// and the version the build wrote into its ".note.tavora.version" note,
// read from the file in place without running it.

#include <cstdint>
#include <string>

namespace tavora::platform {

struct FileStamp {
  uint64_t lastWriteTime = 0;  // nanoseconds since the epoch
  uint64_t size = 0;
  bool valid = false;
};
FileStamp readFileStamp(const std::string& path);
// Both valid and equal in time and size.
bool sameStamp(const FileStamp& a, const FileStamp& b);

// The version text of the note ("2.0.21"); false when the file is not an
// ELF file of this machine's class or holds no such note.
bool readExecutableVersion(const std::string& path, std::string& version);

// The note's section name and layout, shared with the build's note source.
inline constexpr const char* kVersionNoteSection = ".note.tavora.version";
inline constexpr const char* kVersionNoteOwner = "Tavora";
inline constexpr uint32_t kVersionNoteType = 1;
inline constexpr uint32_t kVersionNoteTextSize = 32;

}  // namespace tavora::platform
