#pragma once
// The sign of a running installation: the installer layer holds this global
// lock while a package is being installed or removed.

#include <string>

namespace tavora::platform {

inline constexpr const char* kInstallerRunningMutexName = "Global\\_MSIExecute";

// True while some process holds the installer lock.
bool installerRunning();

}  // namespace tavora::platform
