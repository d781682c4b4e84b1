#pragma once
// Start at logon: the user's Run value "TavoraVedoze" (mirrored to the
// autostart desktop file), the machine-wide Run value that only an
// administrator writes, and the machine policy DisableAutoStartup.

#include <cstdint>
#include <string>

namespace tavora {

inline constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* kRunValueName = "TavoraVedoze";
inline constexpr const char* kAutostartDesktopFile = "tavora-vedoze.desktop";
inline constexpr const char* kAutoStartManagedMessage = "El inicio automático lo gestiona la configuración del equipo";

struct AutoStartDecision {
  int32_t action = 2;  // 0 add the user's value, 1 delete it, 2 leave it
  std::string reason;  // "user-opt-out", "policy-disabled", "hklm-managed", "already-present", "default"
};

AutoStartDecision decideAutoStart(bool userOptedOut, bool policyDisabled, bool machineRunPresent,
                                  bool userRunPresent);
// "added-hkcu", "removed-hkcu", "skip" or "unknown".
const char* autoStartActionWord(int32_t action);

bool isAutoStartDisabledByPolicy();
bool isMachineRunValuePresent();
bool isUserRunValuePresent();
// What getAutoStartupEnabled reports: either Run value exists.
bool isAutoStartEnabled();

// Reads the three facts, decides, and adds or deletes the user's value
// (and its desktop file) accordingly. Failures to write are not reported.
AutoStartDecision applyAutoStart(bool userOptedOut, const std::string& exePath);
// Deletes the user's value and its desktop file.
void removeUserAutoStart();

// The desktop entry that starts exePath with --startup at logon.
std::string autostartDesktopEntry(const std::string& exePath);
std::string autostartDesktopPath();

}  // namespace tavora
