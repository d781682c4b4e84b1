#pragma once
// The data directory (machine-wide files) and the trust rule for the
// administrator's settings.json.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace tavora {

enum class DataDirResult : int32_t { AlreadyExists = 1, Created = 2, Failed = 3 };

// "AlreadyExists", "Created" or "Failed".
const char* dataDirResultName(DataDirResult r);

// Makes dir as the installer does: mode 0755, with Logs and Updates of mode
// 1777. Something already at dir is left untouched. message receives a
// sentence for the log.
DataDirResult ensureDataDirectory(const std::wstring& dir, std::string& message);

// There is no packaged (store) build on this platform.
bool isPackaged();

// The settings file path (from the environment; see the platform locations).
std::string settingsFilePath();

// One trusted read of settings.json. trusted is false when the file is
// missing, unreadable or not owned by root / writable by others; then no
// value may be taken from it. An untrusted file is warned about once per
// version of the file (category "Settings").
struct SettingsRead {
  bool exists = false;   // a file (or link) is there, trusted or not
  bool trusted = false;
  // Untrusted as a link or as writable by others: why, with the command
  // that mends it. Empty for another owner (whose text names the owner).
  std::string untrustedDetail;
  bool readOk = false;   // trusted and read whole
  std::string content;   // raw bytes (trusted only)
  bool parsed = false;   // content is valid JSON
  nlohmann::json document;
};
SettingsRead readSettings();
bool isSettingsTrusted();

}  // namespace tavora
