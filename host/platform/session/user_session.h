#pragma once
// Starting a program in a user's graphical session, from a privileged
// process (the update applier) or from that user's own process.

#include <cstdint>
#include <string>
#include <vector>

namespace tavora::platform {

inline constexpr const char* kSystemdRunPath = "/usr/bin/systemd-run";

// True when systemd is the init system (it keeps /run/systemd/system).
// Tests may force the answer.
bool systemdRunning();
void setSystemdRunningForTesting(int value);  // 1 yes, 0 no, -1 ask the system

// The location variables of this process's environment that a program
// started for another user keeps, so it finds the same machine folders.
std::vector<std::string> inheritedLocationVariables();

// The console session's display and bus for a program started for uid:
// DISPLAY from logind's session of seat0 (else this process's), XAUTHORITY
// and WAYLAND_DISPLAY of this process, and the bus at
// /run/user/<uid>/bus (else this process's bus address).
std::vector<std::string> consoleDisplayVariables(uint32_t uid);

// A minimal environment for user: HOME, USER, LOGNAME, PATH and
// XDG_RUNTIME_DIR of that user, the console's display and bus, then
// inheritedLocationVariables().
std::vector<std::string> sessionEnvironment(uint32_t uid, const std::string& userName, const std::string& home);

// The command line that asks the user's own service manager to start
// program (root with systemd).
std::vector<std::string> systemdRunCommand(const std::string& userName, const std::string& program);

enum class SessionLaunchStep { User, Start };
struct SessionLaunch {
  bool started = false;
  SessionLaunchStep failedStep = SessionLaunchStep::User;
  int error = 0;  // errno, or the exit code of systemd-run
};

// Starts program for uid: as root with systemd through systemd-run; as root
// without it, directly as that user; otherwise detached as this user.
SessionLaunch startInUserSession(uint32_t uid, const std::string& program, const std::string& workingFolder);

}  // namespace tavora::platform
