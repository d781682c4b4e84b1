#pragma once
// What start-up asks of the update subsystem before choosing a mode.

#include <string>

namespace tavora {

// True when a verified update waits to be applied (version filled in).
bool readPendingUpdateForStart(std::string& version);
// Starts the update task; true when it started.
bool triggerUpdaterTaskForStart();

}  // namespace tavora
