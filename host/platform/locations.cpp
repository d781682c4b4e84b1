/*
 * Works out the host's paths from environment variables with fixed fallbacks. Most functions only
 * build a string, and several build on one another: changing ProgramData moves the data directory
 * and the default signing material, and changing HOME moves the per-user folders that have no XDG
 * variable set. The runtime and global lock folders are also created on demand and checked, and an
 * empty string tells the caller that the folder can't be used.
 */
#include "host/platform/locations.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace tavora::platform {
namespace {

// A variable that is set but empty counts as unset. The fallback is computed before the call, so
// homeFolder() runs even when the XDG variable wins.
std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return v;
}

// A folder is usable as a private runtime folder only when it is a real
// directory (not a link) owned by us with nothing granted to others.
bool isPrivateDirectory(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return false;
  // The mask 07777 takes in the setuid, setgid and sticky bits, so 01700 is refused just like
  // 0755.
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 07777) == 0700;
}

}  // namespace

std::string homeFolder() {
  const char* h = std::getenv("HOME");
  if (h != nullptr && *h != '\0') return h;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* out = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &out) == 0 && out != nullptr &&
      out->pw_dir != nullptr && *out->pw_dir != '\0') {
    // pw_dir points into buf, so it must be copied into the returned string before buf goes out of
    // scope.
    return out->pw_dir;
  }
  return "/";
}

std::string programDataFolder() { return envOr("ProgramData", "/var/lib"); }
std::string dataDirectory() { return programDataFolder() + "/TavoraVedoze"; }
std::string settingsFilePath() {
  return envOr("TAVORA_VEDOZE_SETTINGS", "/var/lib/TavoraVedoze/settings.json");
}
std::string machineRegistryPath() {
  return envOr("TAVORA_MACHINE_REGISTRY", "/etc/TavoraVedoze/registry.json");
}
std::string userConfigHome() { return envOr("XDG_CONFIG_HOME", homeFolder() + "/.config"); }
std::string userRegistryPath() { return userConfigHome() + "/TavoraVedoze/registry.json"; }
std::string autostartFolder() { return userConfigHome() + "/autostart"; }
std::string userDataHome() { return envOr("XDG_DATA_HOME", homeFolder() + "/.local/share"); }
std::string userKeysFolder() { return userDataHome() + "/TavoraVedoze/Keys"; }

std::string runtimeFolder() {
  const char* base = std::getenv("XDG_RUNTIME_DIR");
  std::string dir = (base != nullptr && *base != '\0')
                        ? std::string(base) + "/TavoraVedoze"
                        : "/tmp/TavoraVedoze-" + std::to_string(geteuid());
  // A failed mkdir is normal here, since the folder usually exists already. Mode is set only on a
  // folder this call made; the check at the end judges both cases, and a failed creation too.
  if (mkdir(dir.c_str(), 0700) == 0) {
    chmod(dir.c_str(), 0700);  // whatever the umask
  }
  return isPrivateDirectory(dir) ? dir : std::string();
}

std::string globalLockFolder() {
  std::string dir = envOr("TAVORA_GLOBAL_LOCK_DIR", "/tmp/TavoraVedoze-global");
  // With a umask of 022, mkdir alone would leave 01755, and other users could not create their
  // lock files. The sticky bit keeps users from deleting one another's files.
  if (mkdir(dir.c_str(), 01777) == 0) {
    // Hosts of every user share this folder; the umask must not narrow it.
    chmod(dir.c_str(), 01777);
  }
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::string();
  return dir;
}

// The "sql:" prefix tells NSS to use its SQLite database format. It is added to the fallback only,
// so a value in NSS_DB_DIR is passed on as it stands.
std::string nssDatabaseDir() { return envOr("NSS_DB_DIR", "sql:" + homeFolder() + "/.pki/nssdb"); }
std::string defaultSigningMaterialPath() {
  return envOr("VELMORA_DEFAULT_MATERIAL", dataDirectory() + "/default-signing-material.json");
}
std::string extraCaFile() { return envOr("TAVORA_EXTRA_CA_FILE", ""); }
std::string wintabLibraryPath() { return envOr("TAVORA_WINTAB_LIBRARY", ""); }
std::string installDirectory() { return envOr("TAVORA_INSTALL_DIR", "/opt/TavoraVedoze"); }
std::string privilegedLogFolder() { return envOr("TAVORA_PRIVILEGED_LOG_DIR", "/var/log/TavoraVedoze"); }
std::string polkitRulesFolder() { return envOr("TAVORA_POLKIT_RULES_DIR", "/etc/polkit-1/rules.d"); }
std::string systemdUnitFolder() { return envOr("TAVORA_SYSTEMD_UNIT_DIR", "/etc/systemd/system"); }
std::string applierTempFolder() { return envOr("TAVORA_APPLIER_TMP", "/var/tmp"); }

}  // namespace tavora::platform
