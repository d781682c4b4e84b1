/*
 * Keeps the user's Run value and its autostart desktop file in line with opt-out, policy and the
 * machine-wide value. applyAutoStart reads the facts, hands them to decideAutoStart, which touches
 * nothing itself, and carries out the returned action. The desktop file follows the registry
 * value: it is written after the value was stored and removed together with it. No state is kept
 * in memory, so each call reads the registry anew.
 */
#include "host/update/auto_start.h"

#include <filesystem>

#include "host/host_settings.h"
#include "host/platform/files.h"
#include "host/platform/locations.h"
#include "host/platform/registry.h"

namespace tavora {

using platform::Registry;

namespace {

// A desktop-entry Exec argument: quoted, with the characters that the
// format reserves inside quotes escaped, and "%" doubled (no field codes).
std::string execArgument(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  // The value itself is a desktop-entry string, where "\" is escaped again.
  std::string escaped;
  // This must be a second pass over the finished argument: a "$" in the path is "\$" after the
  // first and "\\$" here, and a backslash ends up as four.
  for (char c : out) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

void writeDesktopMirror(const std::string& exePath) {
  const std::string folder = platform::autostartFolder();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  platform::replaceFileAtomically(autostartDesktopPath(), folder + "/." + kAutostartDesktopFile,
                                  autostartDesktopEntry(exePath), 0644);
}

}  // namespace

AutoStartDecision decideAutoStart(bool userOptedOut, bool policyDisabled, bool machineRunPresent,
                                  bool userRunPresent) {
  // Checked first, so an opted-out user's existing value is left as it is; removeUserAutoStart is
  // what deletes it.
  if (userOptedOut) return {2, "user-opt-out"};
  // Deletes only what exists: with a user value the action is 1, without one 2.
  if (policyDisabled) return {userRunPresent ? 1 : 2, "policy-disabled"};
  if (machineRunPresent) return {userRunPresent ? 1 : 2, "hklm-managed"};
  if (userRunPresent) return {2, "already-present"};
  return {0, "default"};
}

const char* autoStartActionWord(int32_t action) {
  switch (action) {
    case 0: return "added-hkcu";
    case 1: return "removed-hkcu";
    case 2: return "skip";
    default: return "unknown";
  }
}

bool isAutoStartDisabledByPolicy() {
  // A missing value counts as not disabled; any nonzero number disables.
  const auto v = Registry::readDword(Registry::Hive::Machine, kHostRegistryKey, "DisableAutoStartup");
  return v && *v != 0;
}

bool isMachineRunValuePresent() {
  return Registry::readString(Registry::Hive::Machine, kRunKey, kRunValueName).has_value();
}

bool isUserRunValuePresent() {
  return Registry::readString(Registry::Hive::User, kRunKey, kRunValueName).has_value();
}

bool isAutoStartEnabled() { return isUserRunValuePresent() || isMachineRunValuePresent(); }

std::string autostartDesktopPath() { return platform::autostartFolder() + "/" + kAutostartDesktopFile; }

std::string autostartDesktopEntry(const std::string& exePath) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Tavora Vedoze\n"
         "Exec=" + execArgument(exePath) + " --startup\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

void removeUserAutoStart() {
  Registry::deleteValue(Registry::Hive::User, kRunKey, kRunValueName);
  // The error_code overload keeps a missing file from throwing.
  std::error_code ec;
  std::filesystem::remove(autostartDesktopPath(), ec);  // the name only; a link is not followed
}

AutoStartDecision applyAutoStart(bool userOptedOut, const std::string& exePath) {
  const AutoStartDecision d =
      decideAutoStart(userOptedOut, isAutoStartDisabledByPolicy(), isMachineRunValuePresent(), isUserRunValuePresent());
  if (d.action == 0) {
    // The quotes keep a path with spaces one argument. If the value can't be stored, no desktop
    // file is written either.
    if (Registry::setValue(Registry::Hive::User, kRunKey, kRunValueName,
                           platform::RegValue::string("\"" + exePath + "\" --startup"))) {
      writeDesktopMirror(exePath);
    }
  } else if (d.action == 1) {
    removeUserAutoStart();
  }
  return d;
}

}  // namespace tavora
