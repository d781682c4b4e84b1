#pragma once
// logging.json: the logging choices made through the logging commands, kept
// across restarts, in the Logs folder (also read, never written, from the
// data directory itself when the Logs copy cannot be opened).

#include <string>

namespace tavora {

struct LoggingConfig {
  std::string nativeLogLevel = "INFO";
  std::string jsLogLevel = "info";
  bool enableConsole = true;
  bool enableFile = true;
};

namespace hostlog {
// The stored choices; the defaults for whatever cannot be read.
LoggingConfig readLoggingConfig();
// Replaces the Logs copy atomically; true when it now holds config.
bool writeLoggingConfig(const LoggingConfig& config);
// Applies the stored native level, unless the command line fixed one.
void restoreNativeLevel();
// The exact file text for config (two-space indent, sorted keys, final LF).
std::string loggingConfigText(const LoggingConfig& config);
}  // namespace hostlog

}  // namespace tavora
