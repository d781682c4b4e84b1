// The update subsystem is not part of this build yet: nothing can have been
// downloaded, so no update is ever pending and there is no task to start.
#include "host/startup_services.h"

namespace tavora {

bool readPendingUpdateForStart(std::string& version) {
  version.clear();
  return false;
}

bool triggerUpdaterTaskForStart() { return false; }

}  // namespace tavora
