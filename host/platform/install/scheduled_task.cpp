/*
 * Starts tasks and keeps their access lists in one of two ways, chosen anew on each call by
 * whether systemd runs. Under systemd the update task is the one task known, and its access list
 * is reduced to whether the polkit rule file exists. Elsewhere a JSON record names the program,
 * its arguments and the access list, and it passes through readRecord before anything in it is
 * used. Failures of the access calls come back as Windows error numbers, while runTask has its own
 * small set of codes.
 */
#include "host/platform/install/scheduled_task.h"

#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "host/platform/detached_process.h"
#include "host/platform/files.h"
#include "host/platform/locations.h"
#include "host/platform/program_runner.h"
#include "library/src/platform/trusted_file.h"
#include "host/platform/session/user_session.h"

extern char** environ;

namespace tavora::platform {

namespace {

constexpr size_t kMaxTaskArgs = 16;

uint32_t errnoToError(int err) {
  if (err == ENOENT || err == ENOTDIR) return kErrorFileNotFound;
  if (err == EACCES || err == EPERM || err == EROFS) return kErrorAccessDenied;
  return 31;  // ERROR_GEN_FAILURE
}

bool isUpdater(const std::string& name) { return name == kUpdaterTaskName; }

// Uses lstat, so a symbolic link does not count, even when it points to a regular file.
bool regularFileExists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The record is trusted only as an administrator left it: root-owned,
// writable by nobody else, never through a link.
uint32_t readRecord(const std::string& name, nlohmann::json& record) {
  const TrustedRead r = readTrustedJson(taskRecordPath(name), 64 * 1024);
  if (r.state == TrustState::Missing) return r.openErrno == EACCES ? kErrorAccessDenied : kErrorFileNotFound;
  if (r.state == TrustState::Untrusted) return kErrorAccessDenied;
  if (!r.parsed || !r.document.is_object()) return kErrorInvalidData;
  record = r.document;
  return 0;
}

}  // namespace

std::string taskRecordPath(const std::string& name) { return dataDirectory() + "/Tasks/" + name + ".json"; }
std::string updaterUnitPath() { return systemdUnitFolder() + "/" + kUpdaterUnitName; }
std::string updaterPolkitRulePath() { return polkitRulesFolder() + "/" + kUpdaterPolkitRuleName; }

std::vector<std::string> systemctlStartCommand() { return {kSystemctlPath, "start", "--no-block", kUpdaterUnitName}; }

std::string updaterPolkitRule() {
  return std::string(
             "// Every local user may start the update applier's service; it only\n"
             "// installs a verified update that is already waiting.\n"
             "polkit.addRule(function(action, subject) {\n"
             "    if (action.id == \"org.freedesktop.systemd1.manage-units\" &&\n"
             "        action.lookup(\"unit\") == \"") +
         kUpdaterUnitName +
         "\" &&\n"
         "        action.lookup(\"verb\") == \"start\") {\n"
         "        return polkit.Result.YES;\n"
         "    }\n"
         "});\n";
}

// The return value mixes two sources: under systemd it is systemctl's own exit code, or -1 if
// systemctl did not start; with a record, 1 stands for a missing or unusable record and -1 for a
// failed start.
int runTask(const std::string& name) {
  if (systemdRunning()) {
    if (!isUpdater(name)) return 1;
    const auto cmd = systemctlStartCommand();
    const auto r = runProgram(cmd[0], std::vector<std::string>(cmd.begin() + 1, cmd.end()), std::chrono::seconds(60),
                              64 * 1024);
    return r.started ? r.exitCode : -1;
  }
  nlohmann::json record;
  if (readRecord(name, record) != 0) return 1;
  const auto command = record.find("command");
  if (command == record.end() || !command->is_string()) return 1;
  const std::string program = command->get<std::string>();
  // The program must be an absolute path, so neither PATH nor the current folder decides what
  // runs.
  if (program.empty() || program[0] != '/') return 1;
  std::vector<std::string> args;
  // "args" may be absent, but if present it must be an array of at most 16 strings; one wrong
  // element refuses the whole task before anything is started.
  const auto a = record.find("args");
  if (a != record.end()) {
    if (!a->is_array() || a->size() > kMaxTaskArgs) return 1;
    for (const auto& v : *a) {
      if (!v.is_string()) return 1;
      args.push_back(v.get<std::string>());
    }
  }
  // The task gets a copy of this process's environment and starts in "/", so it doesn't depend on
  // the caller's current folder.
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return startDetached(program, args, env, "/") == 0 ? 0 : -1;
}

uint32_t getTaskAccess(const std::string& name, std::string& sddl) {
  sddl.clear();
  if (systemdRunning()) {
    if (!isUpdater(name) || !regularFileExists(updaterUnitPath())) return kErrorFileNotFound;
    struct stat st {};
    // The presence of the rule file alone stands for the grant, and its text is not read. The list
    // returned is then "D:(A;;GRGX;;;BU)"; without the file it is empty and the call still
    // succeeds.
    if (lstat(updaterPolkitRulePath().c_str(), &st) == 0) sddl = std::string("D:") + kUsersMayRunGrant;
    return 0;
  }
  nlohmann::json record;
  if (const uint32_t err = readRecord(name, record)) return err;
  const auto access = record.find("access");
  // A missing or null "access" means no list and is a success; a value of another type is invalid
  // data.
  if (access == record.end() || access->is_null()) return 0;
  if (!access->is_string()) return kErrorInvalidData;
  sddl = access->get<std::string>();
  return 0;
}

uint32_t setTaskAccess(const std::string& name, const std::string& sddl) {
  int err = 0;
  if (systemdRunning()) {
    if (!isUpdater(name)) return kErrorFileNotFound;
    // The grant is looked for as an exact piece of text, so a list that gives the same rights in
    // another spelling or order counts as not holding it and removes the rule.
    if (sddl.find(kUsersMayRunGrant) == std::string::npos) {
      // A rule that is already gone is the wanted state, hence ENOENT is no error.
      if (unlink(updaterPolkitRulePath().c_str()) != 0 && errno != ENOENT) return errnoToError(errno);
      return 0;
    }
    makeDirectoryWithMode(polkitRulesFolder(), 0755);
    const std::string path = updaterPolkitRulePath();
    if (!replaceFileAtomically(path, polkitRulesFolder() + "/.tavora-rule", updaterPolkitRule(), 0644, &err)) {
      return errnoToError(err);
    }
    return 0;
  }
  nlohmann::json record;
  if (const uint32_t e = readRecord(name, record)) return e;
  // Only "access" changes; the command and arguments just read are written back with it, so an
  // edit can't lose them.
  record["access"] = sddl;
  const std::string path = taskRecordPath(name);
  const std::string folder = path.substr(0, path.rfind('/'));
  if (!replaceFileAtomically(path, folder + "/." + name, record.dump(2) + "\n", 0644, &err)) return errnoToError(err);
  return 0;
}

}  // namespace tavora::platform
