#pragma once
// Scheduled tasks. The update task is, where systemd runs, the oneshot
// service "tavora-vedoze-updater.service" (users may start it when a polkit
// rule allows it); elsewhere a task record <data dir>/Tasks/<name>.json
// {"command", "args", "access"} that this layer runs directly, with the
// rights of whoever runs it. Results are Windows error numbers, so callers
// report them as the task service would.

#include <cstdint>
#include <string>
#include <vector>

namespace tavora::platform {

inline constexpr const char* kSystemctlPath = "/usr/bin/systemctl";
inline constexpr const char* kUpdaterTaskName = "TavoraVedozeUpdater";
inline constexpr const char* kUpdaterUnitName = "tavora-vedoze-updater.service";
inline constexpr const char* kUpdaterPolkitRuleName = "50-tavora-vedoze-updater.rules";
// What the rule grants, in the access-list form the task service speaks.
inline constexpr const char* kUsersMayRunGrant = "(A;;GRGX;;;BU)";

inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidData = 13;

std::string taskRecordPath(const std::string& name);
std::string updaterUnitPath();
std::string updaterPolkitRulePath();
// The command that starts the update service without waiting for it.
std::vector<std::string> systemctlStartCommand();
// The polkit rule that lets every local user start (only start) the service.
std::string updaterPolkitRule();

// Runs the task as schtasks /Run would: 0 when it was started, 1 when the
// task is missing or unusable, the service manager's code when it refused,
// -1 when nothing could be started.
int runTask(const std::string& name);

// The task's access list as text ("" when none). 0 or an error number.
uint32_t getTaskAccess(const std::string& name, std::string& sddl);
// Stores the access list. Under systemd only the users' grant can be
// expressed: the polkit rule is written when sddl holds it.
uint32_t setTaskAccess(const std::string& name, const std::string& sddl);

}  // namespace tavora::platform
