/*
 * Loads and saves the logging preferences as JSON and applies the stored native level to the
 * process logger. Reading starts from the defaults in LoggingConfig and overwrites a field when
 * the file holds a value of the right type, so a damaged file yields defaults rather than an
 * error. restoreNativeLevel() belongs after hostlog::init(), because the line it may write is lost
 * before the file is open.
 */
#include "host/logging_config.h"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "host/command_line.h"
#include "host/hostlog.h"
#include "host/native_logger.h"
#include "host/platform/files.h"

namespace tavora::hostlog {
namespace {

constexpr size_t kMaxConfigBytes = 1024 * 1024;

// False means the file could not be opened, which sends the caller on to the second location. An
// oversized file gives true with empty text, so the caller settles for defaults and does not look
// further.
bool readText(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  text.clear();
  char buf[8192];
  // The last short read fails but still leaves its bytes in gcount(): a 10000-byte file arrives as
  // 8192 and then 1808.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxConfigBytes) {
      text.clear();  // far too big for a preferences file: defaults
      break;
    }
  }
  return true;
}

}  // namespace

LoggingConfig readLoggingConfig() {
  LoggingConfig c;
  std::string text;
  if (!readText(loggingConfigPath(), text) && !readText(dataDirectory() + "/logging.json", text)) return c;
  if (text.empty()) return c;
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false, false);
  if (doc.is_discarded() || !doc.is_object()) return c;
  auto str = [&](const char* key, std::string& out) {
    auto it = doc.find(key);
    if (it != doc.end() && it->is_string()) out = it->get<std::string>();
  };
  // A key of the wrong type counts as missing: enableConsole "yes" beside consoleLogging false
  // gives false.
  auto flag = [&](const char* key, const char* alias, bool& out) {
    auto it = doc.find(key);
    if (it != doc.end() && it->is_boolean()) {
      out = it->get<bool>();
      return;
    }
    it = doc.find(alias);
    if (it != doc.end() && it->is_boolean()) out = it->get<bool>();
  };
  str("nativeLogLevel", c.nativeLogLevel);
  str("jsLogLevel", c.jsLogLevel);
  flag("enableConsole", "consoleLogging", c.enableConsole);
  flag("enableFile", "fileLogging", c.enableFile);
  return c;
}

std::string loggingConfigText(const LoggingConfig& config) {
  nlohmann::json doc = nlohmann::json::object();
  doc["nativeLogLevel"] = config.nativeLogLevel;
  doc["jsLogLevel"] = config.jsLogLevel;
  doc["enableConsole"] = config.enableConsole;
  doc["enableFile"] = config.enableFile;
  doc["description"] = {
      {"nativeLogLevel", "Nivel de log para modulos nativos (C++): DEBUG, INFO, WARN, ERROR"},
      {"jsLogLevel", "Nivel de log para JavaScript: debug, info, warn, error"},
      {"enableConsole", "Mostrar logs en consola"},
      {"enableFile", "Guardar logs en archivo"},
  };
  // Invalid UTF-8 in a level name must not throw out of a handler.
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

bool writeLoggingConfig(const LoggingConfig& config) {
  ensureDirectory(logDirectory());
  const std::string path = loggingConfigPath();
  return platform::replaceFileAtomically(path, path + ".tmp", loggingConfigText(config));
}

void restoreNativeLevel() {
  if (logLevelFromCommandLine) return;
  const LoggingConfig c = readLoggingConfig();
  NativeLogger& logger = NativeLogger::instance();
  const std::string before = logger.levelName();
  // An unknown stored name is refused and leaves the current level in place.
  if (!logger.setLevel(c.nativeLogLevel)) return;
  const std::string after = logger.levelName();
  if (after != before) write("INFO", "Logging", "Nivel de log nativo restaurado de logging.json: " + after);
}

}  // namespace tavora::hostlog
