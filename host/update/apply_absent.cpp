// The apply side is not part of this build yet: there is no update task to
// start, nothing to install and no older installation to remove.
#include <mutex>

#include "host/hostlog.h"
#include "host/update/updatecoord.h"

namespace tavora {
namespace updatecoord {

namespace {
std::mutex triggerMutex;
std::function<bool()> triggerOverride;
}  // namespace

void setUpdaterTaskTriggerForTesting(std::function<bool()> trigger) {
  std::lock_guard<std::mutex> hold(triggerMutex);
  triggerOverride = std::move(trigger);
}

bool triggerUpdaterTask() {
  {
    std::lock_guard<std::mutex> hold(triggerMutex);
    if (triggerOverride) return triggerOverride();
  }
  return false;
}

int applyPendingUpdate() { return 0; }

}  // namespace updatecoord

LegacyCleanupResult removeLegacyElectronHost() { return {}; }

void removeLegacyElectronThread(std::function<void()>) {}

}  // namespace tavora
