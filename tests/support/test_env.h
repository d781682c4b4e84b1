#pragma once
// Isolated locations and child processes for tests. Every location the
// programs read comes from the environment, so each test points them at a
// temporary folder of its own.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// A fresh folder under the system temp dir, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Every location variable of the platform layer pointed below one TempDir.
class IsolatedEnv {
 public:
  IsolatedEnv();
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path dataDir() const { return root() / "ProgramData" / "TavoraVedoze"; }
  std::filesystem::path settingsFile() const { return root() / "settings.json"; }
  // The variables as name -> value, for a child process or for setenv.
  const std::map<std::string, std::string>& vars() const { return vars_; }
  void set(const std::string& name, const std::string& value) { vars_[name] = value; }
  // Applies the variables to this process (for in-process tests).
  void apply() const;

 private:
  TempDir dir_;
  std::map<std::string, std::string> vars_;
};

struct ProcessResult {
  int exitCode = -1;   // -1 when killed by a signal or timed out
  int signal = 0;
  bool timedOut = false;
  std::string out;
  std::string err;
};

// Runs argv with the current environment plus `env`, stdin on /dev/null,
// and waits at most `timeout`; a child still running then is killed.
ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A child left running for the test to talk to; killed in the destructor.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  int pid() const { return pid_; }
  // Waits until stdout has a line containing `text` (true) or the time runs out.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  // Sends `sig` and waits for the exit; returns the result with all output.
  ProcessResult stop(int sig, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::string outSoFar();
  std::string errSoFar();

 private:
  void pump(std::chrono::milliseconds wait);
  int pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
  bool reaped_ = false;
  int status_ = 0;
};

// Variables taken out of every child's environment unless `env` sets them,
// so a test's child never reaches the session's display or bus by accident.
std::vector<std::string>& childUnsetVars();

// An X server of the test's own (Xvfb, 1920x1080x24, no TCP), stopped in the
// destructor. Throws when Xvfb cannot be started: tests that need it fail.
class XvfbServer {
 public:
  XvfbServer();
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;
  // ":N", for DISPLAY.
  const std::string& display() const { return display_; }

 private:
  std::unique_ptr<ChildProcess> child_;
  std::string display_;
};

std::string readFile(const std::filesystem::path& p);
void writeFile(const std::filesystem::path& p, const std::string& content);
bool runningAsRoot();

}  // namespace testsupport
