// Logging commands; their rows are added here.

#include "host/server/logging_commands.h"

#include <cstdio>

#include "host/hostlog.h"
#include "host/logging_config.h"
#include "host/native_logger.h"
#include "host/server/json_readers.h"
#include "host/server/message_router.h"

namespace tavora {

using nlohmann::json;

// The handlers here answer JSON requests about log files and about four logging preferences held
// on the router. Each one that changes preferences updates the router's fields first, hands any
// native level it may have changed to NativeLogger, and then writes all four values from the
// router, so the stored file is a full snapshot rather than a single edit. A failed write is only
// logged as a warning and does not alter the reply. registerLoggingCommands ties command names to
// the handlers, which are otherwise private to this unit.
void saveLoggingPreferences(MessageRouter& router) {
  LoggingConfig config;
  config.nativeLogLevel = router.nativeLogLevel;
  config.jsLogLevel = router.jsLogLevel;
  config.enableConsole = router.consoleLogging;
  config.enableFile = router.fileLogging;
  if (!hostlog::writeLoggingConfig(config))
    NativeLogger::instance().log(LogLevel::Warn,
                                 "No se pudieron guardar las preferencias de logging en " + hostlog::logDirectory() +
                                     "/logging.json",
                                 "Logging");
}

int recentLogLineCount(const json& request) {
  auto it = request.find("lines");
  if (it == request.end()) return 100;
  int32_t n = 0;
  if (it->is_boolean()) {
    // true asks for one line; false becomes 0 and so falls through to the default of 100 below.
    n = it->get<bool>() ? 1 : 0;
  } else if (!jsonNumberToInt32(*it, n)) {
    // The result is discarded because the call is made only to throw: a string, null, array or
    // object ends the command here, while a number that the conversion refused goes on to the
    // default.
    if (!it->is_number()) (void)it->get<int>();  // the library's type error
    return 100;
  }
  if (n <= 0) return 100;
  // For example, -3 has already become 100, 250 stays as it is, and 5000 is cut to 2000.
  return n > 2000 ? 2000 : n;
}

namespace {

// These four keys are the ones saveLoggingConfig reads, so a client can send this object back as
// "config"; keep both in step.
json loggingConfigData(const MessageRouter& r) {
  return {{"jsLogLevel", r.jsLogLevel},
          {"nativeLogLevel", r.nativeLogLevel},
          {"consoleLogging", r.consoleLogging},
          {"fileLogging", r.fileLogging}};
}

json plainReply(const json& request, const char* type, json data) {
  json reply = json::object();
  copyRequestId(reply, request);
  reply["type"] = type;
  reply["data"] = std::move(data);
  return reply;
}

json getLogStats(MessageRouter&, const json& request) {
  const hostlog::LogStats stats = hostlog::getStats();
  char size[64];
  // The size goes out as text with two decimals, so 1.5 is sent as the string "1.50", not as a
  // number.
  std::snprintf(size, sizeof size, "%.2f", stats.totalSizeMB);
  return plainReply(request, "logStats",
                    {{"totalFiles", stats.totalFiles}, {"totalSizeMB", size}, {"directory", stats.directory}});
}

json getRecentLogs(MessageRouter&, const json& request) {
  const int n = recentLogLineCount(request);
  return plainReply(request, "recentLogs", {{"logs", hostlog::readRecentLines(n)}});
}

json cleanOldLogs(MessageRouter&, const json& request) {
  const int removed = hostlog::cleanOldFiles();
  return plainReply(request, "logsCleaned", {{"success", true}, {"removed", removed}});
}

json getLoggingConfig(MessageRouter& r, const json& request) {
  return plainReply(request, "loggingConfig", loggingConfigData(r));
}

json saveLoggingConfig(MessageRouter& r, const json& request) {
  auto config = request.find("config");
  // The members may sit under "config" or directly in the request; a "config" that is not an
  // object is passed over. Both choices are const references, so nothing is copied.
  const json& source = (config != request.end() && config->is_object()) ? *config : request;
  // Each member is stored as soon as it is read; a wrongly typed one ends
  // the command with the library's type error.
  if (auto it = source.find("jsLogLevel"); it != source.end()) r.jsLogLevel = it->get<std::string>();
  if (auto it = source.find("nativeLogLevel"); it != source.end()) r.nativeLogLevel = it->get<std::string>();
  if (auto it = source.find("consoleLogging"); it != source.end()) r.consoleLogging = it->get<bool>();
  if (auto it = source.find("fileLogging"); it != source.end()) r.fileLogging = it->get<bool>();
  // Runs even when nativeLogLevel was absent, which just applies the router's current level again.
  NativeLogger::instance().setLevel(r.nativeLogLevel);
  saveLoggingPreferences(r);
  return makeSuccessReply(request, "loggingConfigSaved", json::object());
}

json resetLoggingConfig(MessageRouter& r, const json& request) {
  r.jsLogLevel = "info";
  r.nativeLogLevel = "INFO";
  r.consoleLogging = true;
  r.fileLogging = true;
  NativeLogger::instance().setLevel("INFO");
  saveLoggingPreferences(r);
  // Replies as getLoggingConfig does, so the client receives the values now in force.
  return plainReply(request, "loggingConfig", loggingConfigData(r));
}

json setJSLogLevel(MessageRouter& r, const json& request) {
  // A missing "level" keeps the current one, though the file is still written; a "level" that is
  // not a string throws before anything changes.
  r.jsLogLevel = request.value("level", r.jsLogLevel);
  saveLoggingPreferences(r);
  return makeSuccessReply(request, "setJSLogLevelResponse", json::object());
}

json setNativeLogLevel(MessageRouter& r, const json& request) {
  r.nativeLogLevel = request.value("level", r.nativeLogLevel);
  // The router's string and the logger's level are set separately, so both must change together.
  NativeLogger::instance().setLevel(r.nativeLogLevel);
  saveLoggingPreferences(r);
  return makeSuccessReply(request, "setNativeLogLevelResponse", json::object());
}

json setModuleLogLevel(MessageRouter&, const json& request) {
  return makeSuccessReply(request, "setModuleLogLevelResponse", json::object());
}

json setLoggingOption(MessageRouter& r, const json& request) {
  const std::string option = request.value("option", std::string());
  // A request that leaves out "enabled" switches the option on: {"option":"file"} alone turns file
  // logging on.
  const bool enabled = request.value("enabled", true);
  if (option == "console") r.consoleLogging = enabled;
  if (option == "file") r.fileLogging = enabled;
  saveLoggingPreferences(r);
  return makeSuccessReply(request, "setLoggingOptionResponse", json::object());
}

}  // namespace

// The handlers take no lock themselves; each row names the router lock for its command, which
// matters because many of them read or write the router's fields.
void registerLoggingCommands(CommandTable& table) {
  table.add("setJSLogLevel", {CommandLock::router, false, setJSLogLevel});
  table.add("setNativeLogLevel", {CommandLock::router, false, setNativeLogLevel});
  table.add("setModuleLogLevel", {CommandLock::router, false, setModuleLogLevel});
  table.add("setLoggingOption", {CommandLock::router, false, setLoggingOption});
  table.add("getLogStats", {CommandLock::router, false, getLogStats});
  table.add("getRecentLogs", {CommandLock::router, false, getRecentLogs});
  table.add("cleanOldLogs", {CommandLock::router, false, cleanOldLogs});
  table.add("getLoggingConfig", {CommandLock::router, false, getLoggingConfig});
  table.add("saveLoggingConfig", {CommandLock::router, false, saveLoggingConfig});
  table.add("resetLoggingConfig", {CommandLock::router, false, resetLoggingConfig});
}

}  // namespace tavora
