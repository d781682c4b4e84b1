#pragma once
// The logging commands: log files, and the logging preferences the router
// keeps and logging.json stores.

#include <nlohmann/json.hpp>

namespace tavora {

class MessageRouter;

// Writes the router's four preferences to logging.json; a failure is logged.
void saveLoggingPreferences(MessageRouter& router);

// getRecentLogs' line count: 100 when missing, not above 0 or out of range,
// at most 2000. A member that is no number or boolean throws the JSON
// library's type error.
int recentLogLineCount(const nlohmann::json& request);

}  // namespace tavora
