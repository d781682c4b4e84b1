/*
 * Launches a program for a given uid and builds the environment it needs to reach the console's
 * display and bus. startInUserSession looks the user up, then picks one of two routes: root with
 * systemd hands the program to systemd-run, and every other case goes through startDetached with
 * an environment from sessionEnvironment. That environment joins fixed basics,
 * consoleDisplayVariables and inheritedLocationVariables, in that order. The result records how
 * far the launch got and the error met there.
 */
#include "host/platform/session/user_session.h"

#include <pwd.h>
#include <sys/stat.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "host/platform/detached_process.h"
#include "host/platform/program_runner.h"

namespace tavora::platform {

namespace {

// Negative asks the system; 1 forces yes and any other value from 0 up forces no.
std::atomic<int> systemdOverride{-1};

constexpr const char* kLocationVariables[] = {
    "ProgramData",           "TAVORA_VEDOZE_SETTINGS",  "TAVORA_MACHINE_REGISTRY",   "XDG_CONFIG_HOME",
    "XDG_DATA_HOME",         "TAVORA_GLOBAL_LOCK_DIR",  "NSS_DB_DIR",                "VELMORA_DEFAULT_MATERIAL",
    "TAVORA_EXTRA_CA_FILE",  "TAVORA_WINTAB_LIBRARY",   "TAVORA_INSTALL_DIR",        "TAVORA_PRIVILEGED_LOG_DIR",
    "TAVORA_POLKIT_RULES_DIR", "TAVORA_SYSTEMD_UNIT_DIR", "TAVORA_APPLIER_TMP",      "TAVORA_FAKE_SESSION_DIR",
};

constexpr const char* kDisplayVariables[] = {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};

// The X display of the active session of seat0, as logind knows it.
std::string logindConsoleDisplay() {
  const char* fake = std::getenv("TAVORA_FAKE_SESSION_DIR");
  // With a fake session folder set, logind is not asked, so tests see the DISPLAY of their own
  // environment.
  if (fake != nullptr && *fake != '\0') return {};
  char* session = nullptr;
  if (sd_seat_get_active("seat0", &session, nullptr) < 0 || session == nullptr) return {};
  char* display = nullptr;
  std::string out;
  // A session without an X display makes this call fail; the empty result lets the caller keep its
  // own DISPLAY.
  if (sd_session_get_display(session, &display) >= 0 && display != nullptr) out = display;
  std::free(display);
  std::free(session);
  return out;
}

bool isSocket(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a socket does not count.
  return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

std::vector<std::string> consoleDisplayVariables(uint32_t uid) {
  std::vector<std::string> out;
  // Without logind this process's session is the console's: its display
  // and bus are the ones the relaunched host needs.
  std::string display = logindConsoleDisplay();
  for (const char* name : kDisplayVariables) {
    const char* v = std::getenv(name);
    std::string value = v != nullptr ? v : "";
    if (std::string(name) == "DISPLAY" && !display.empty()) value = display;
    if (std::string(name) == "DBUS_SESSION_BUS_ADDRESS") {
      const std::string bus = "/run/user/" + std::to_string(uid) + "/bus";
      // For uid 1000 with a socket at /run/user/1000/bus this gives unix:path=/run/user/1000/bus,
      // replacing an inherited address that may belong to another user's bus.
      if (isSocket(bus)) value = "unix:path=" + bus;
    }
    // Empty variables are left out rather than passed on as "NAME=".
    if (!value.empty()) out.push_back(std::string(name) + "=" + value);
  }
  return out;
}

bool systemdRunning() {
  const int forced = systemdOverride.load();
  if (forced >= 0) return forced == 1;
  struct stat st {};
  return lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

void setSystemdRunningForTesting(int value) { systemdOverride.store(value); }

std::vector<std::string> inheritedLocationVariables() {
  std::vector<std::string> out;
  for (const char* name : kLocationVariables) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') out.push_back(std::string(name) + "=" + v);
  }
  return out;
}

std::vector<std::string> sessionEnvironment(uint32_t uid, const std::string& userName, const std::string& home) {
  std::vector<std::string> env = {
      "HOME=" + home,
      "USER=" + userName,
      "LOGNAME=" + userName,
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "XDG_RUNTIME_DIR=/run/user/" + std::to_string(uid),
  };
  for (auto& v : consoleDisplayVariables(uid)) env.push_back(std::move(v));
  for (auto& v : inheritedLocationVariables()) env.push_back(std::move(v));
  return env;
}

std::vector<std::string> systemdRunCommand(const std::string& userName, const std::string& program) {
  // The trailing @ with no host after it means that user on the local machine. --collect lets
  // systemd drop the unit even when the program failed, so failed units do not pile up.
  return {kSystemdRunPath, "--user", "--machine=" + userName + "@", "--collect", "--quiet", program};
}

SessionLaunch startInUserSession(uint32_t uid, const std::string& program, const std::string& workingFolder) {
  SessionLaunch out;
  // The strings that pw points to live in this buffer, so it must outlast every use of pw.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  const int rc = getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found);
  if (found == nullptr) {
    out.failedStep = SessionLaunchStep::User;
    // A uid with no entry is not an error to getpwuid_r: it returns 0 and leaves found null, so
    // ENOENT stands in.
    out.error = rc != 0 ? rc : ENOENT;
    return out;
  }
  const std::string name = pw.pw_name;
  const std::string home = pw.pw_dir != nullptr && *pw.pw_dir ? pw.pw_dir : "/";
  const gid_t gid = pw.pw_gid;
  // Set before the attempt and left in place on success, so callers should look at started first.
  out.failedStep = SessionLaunchStep::Start;
  if (geteuid() == 0 && systemdRunning()) {
    const auto cmd = systemdRunCommand(name, program);
    // systemd-run returns once the unit has been started, without waiting for the program to end.
    // The program takes its environment from the user's service manager; workingFolder and
    // sessionEnvironment play no part on this route.
    const auto r = runProgram(cmd[0], std::vector<std::string>(cmd.begin() + 1, cmd.end()),
                              std::chrono::seconds(60), 64 * 1024);
    out.started = r.exitCode == 0;
    // When systemd-run itself could not be started there is no exit code to pass on, so ENOENT is
    // reported.
    out.error = r.started ? r.exitCode : ENOENT;
    return out;
  }
  std::optional<DetachedUser> as;
  // Switching user needs root, and uid 0 needs no switch. In the other cases as stays empty and
  // the program keeps this process's user.
  if (geteuid() == 0 && uid != 0) as = DetachedUser{uid, static_cast<uint32_t>(gid), name};
  const uint32_t envUid = geteuid() == 0 ? uid : static_cast<uint32_t>(geteuid());
  std::vector<std::string> env;
  // Root always takes the first branch, as envUid is then uid. With an effective uid of 1000, a
  // request for 1000 does too, but one for 1001 goes to the else branch, because the program will
  // still run as 1000.
  if (as || envUid == uid) {
    env = sessionEnvironment(uid, name, home);
  } else {
    // Not root: the program runs as this user, so it gets this user's basics.
    passwd* self = nullptr;
    passwd spw{};
    std::vector<char> sbuf(16384);
    getpwuid_r(geteuid(), &spw, sbuf.data(), sbuf.size(), &self);
    // If this user has no entry either, the launch goes on with an empty name and "/" as home.
    env = sessionEnvironment(envUid, self ? self->pw_name : "", self && self->pw_dir ? self->pw_dir : "/");
  }
  out.error = startDetached(program, {}, env, workingFolder, as);
  out.started = out.error == 0;
  return out;
}

}  // namespace tavora::platform
