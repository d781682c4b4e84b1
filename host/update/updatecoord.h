#pragma once
// The update subsystem as the rest of the host sees it: the update cycle,
// pending updates, the update task, the apply routine and the removal of
// older installations.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "host/update/http_client.h"
#include "host/update/update_store.h"

namespace tavora {
namespace updatecoord {

enum class State : int {
  Checking = 0,
  NoUpdate = 1,
  Available = 2,
  Downloading = 3,
  Downloaded = 4,
  Error = 5,
  Disabled = 6,
};

struct CycleResult {
  State state = State::NoUpdate;
  std::string version;  // the feed's version once known to be newer
  std::string message;
};

// (state, version, message) at each step; may be empty.
using StateCallback = std::function<void(State, const std::string&, const std::string&)>;

// One whole check against the feed; with download, a newer installer is
// fetched, verified and recorded in pending.json. Blocks; never throws.
// stop (may be null) ends the transfer in flight, as the host quits.
CycleResult runUpdateCycle(bool download, const StateCallback& callback, const std::atomic<bool>* stop = nullptr);
// "checking", "available", "error" or "no-update".
const char* stateText(State state);

// Starts the update task; true when it started. Logs a failure as WARN.
bool triggerUpdaterTask();
// Tests replace the task start (an empty function restores it).
void setUpdaterTaskTriggerForTesting(std::function<bool()> trigger);

// The --apply-update routine; its result is the process exit code.
int applyPendingUpdate();

}  // namespace updatecoord

// The user's AutoUpdateEnabled choice: true unless the value is a DWORD 0.
bool readAutoUpdateEnabled();

struct LegacyCleanupResult {
  int32_t found = 0;
  int32_t removed = 0;
  int32_t failed = 0;
};
// Removes every installation of the older host generation.
LegacyCleanupResult removeLegacyElectronHost();
// Body of the detached clean-up thread of app mode; stillInstalled runs
// (on that thread) when some removal failed, to warn the user.
void removeLegacyElectronThread(std::function<void()> stillInstalled);

}  // namespace tavora
