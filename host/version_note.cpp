// The version note of the host's programs: the version text of the build,
// which a running host reads from the file on disk to tell whether an update
// has replaced it.
#include <cstdint>

#include "host/build_version.h"
#include "host/platform/install/executable_file.h"

namespace {

struct VersionNote {
  uint32_t nameSize;
  uint32_t textSize;
  uint32_t type;
  char name[8];
  char text[tavora::platform::kVersionNoteTextSize];
};

[[gnu::used, gnu::section(".note.tavora.version"), gnu::aligned(4)]] const VersionNote kVersionNote = {
    7, tavora::platform::kVersionNoteTextSize, tavora::platform::kVersionNoteType, "Tavora", TAVORA_BUILD_VERSION};

}  // namespace
