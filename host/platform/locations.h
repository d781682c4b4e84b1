#pragma once
// Where the host keeps things. Every location comes from the environment so
// that tests and a checkout-local run never touch system folders; each
// function reads the environment on every call.

#include <string>

namespace tavora::platform {

// The machine data root: $ProgramData, else "/var/lib".
std::string programDataFolder();
// programDataFolder() + "/TavoraVedoze".
std::string dataDirectory();
// $TAVORA_VEDOZE_SETTINGS, else "/var/lib/TavoraVedoze/settings.json"
// (deliberately not under programDataFolder()).
std::string settingsFilePath();
// $TAVORA_MACHINE_REGISTRY, else "/etc/TavoraVedoze/registry.json".
std::string machineRegistryPath();
// $XDG_CONFIG_HOME, else $HOME/.config.
std::string userConfigHome();
// userConfigHome() + "/TavoraVedoze/registry.json".
std::string userRegistryPath();
// userConfigHome() + "/autostart".
std::string autostartFolder();
// $XDG_DATA_HOME, else $HOME/.local/share.
std::string userDataHome();
// userDataHome() + "/TavoraVedoze/Keys".
std::string userKeysFolder();
// Folder of per-user named objects (Local mutexes, instance sockets):
// $XDG_RUNTIME_DIR + "/TavoraVedoze" when set, else /tmp/TavoraVedoze-<uid>.
// Made 0700 when missing. Empty when the folder is not a real directory of
// this user with mode 0700 (someone else may have planted it).
std::string runtimeFolder();
// Folder of machine-wide named objects: $TAVORA_GLOBAL_LOCK_DIR, else
// /tmp/TavoraVedoze-global. Made with mode 1777 when missing. Empty when it
// cannot be made or is not a directory.
std::string globalLockFolder();
// $NSS_DB_DIR, else "sql:" + $HOME/.pki/nssdb.
std::string nssDatabaseDir();
// $VELMORA_DEFAULT_MATERIAL, else dataDirectory() + "/default-signing-material.json".
std::string defaultSigningMaterialPath();
// $TAVORA_EXTRA_CA_FILE, else empty.
std::string extraCaFile();
// $TAVORA_WINTAB_LIBRARY, else empty (WinTab not available).
std::string wintabLibraryPath();
// $TAVORA_INSTALL_DIR, else "/opt/TavoraVedoze".
std::string installDirectory();

// Locations of the update task and its privileged applier:
// $TAVORA_PRIVILEGED_LOG_DIR, else "/var/log/TavoraVedoze".
std::string privilegedLogFolder();
// $TAVORA_POLKIT_RULES_DIR, else "/etc/polkit-1/rules.d".
std::string polkitRulesFolder();
// $TAVORA_SYSTEMD_UNIT_DIR, else "/etc/systemd/system".
std::string systemdUnitFolder();
// $TAVORA_APPLIER_TMP, else "/var/tmp".
std::string applierTempFolder();

// The user's home folder ($HOME, else the password database, else "/").
std::string homeFolder();

}  // namespace tavora::platform
