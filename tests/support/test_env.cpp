/*
 * Gives tests a throwaway directory tree, an environment that points into it, and child processes
 * whose output is captured. Children are spawned with both output streams on pipes, and the parent
 * must keep pumping those pipes, because a child blocks once a pipe is full. The waiting calls
 * therefore pump between checks, adding to buffers that live as long as the child object. stop()
 * ends or awaits the child, reads the rest of its output and builds the result; runProcess and the
 * X server wrapper are both built on it.
 */
#include "support/test_env.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testsupport {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "tavora-test-XXXXXX").string();
  // mkdtemp overwrites the XXXXXX in place, so it needs the string's own writable buffer; path_ is
  // taken only afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  fs::remove_all(path_, ec);
}

IsolatedEnv::IsolatedEnv() {
  const fs::path r = dir_.path();
  for (const char* d : {"ProgramData", "etc", "config", "data", "runtime", "global", "install", "nssdb", "session", "polkit", "systemd", "applier-tmp"}) {
    fs::create_directories(r / d);
  }
  // The XDG base directory specification wants the runtime directory open to its owner alone
  // (0700), whatever the umask gave it.
  fs::permissions(r / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  // The JSON files and privileged-log are only named here; the loop above does not create them.
  vars_ = {
      {"ProgramData", (r / "ProgramData").string()},
      {"TAVORA_VEDOZE_SETTINGS", (r / "settings.json").string()},
      {"TAVORA_MACHINE_REGISTRY", (r / "etc" / "registry.json").string()},
      {"XDG_CONFIG_HOME", (r / "config").string()},
      {"XDG_DATA_HOME", (r / "data").string()},
      {"XDG_RUNTIME_DIR", (r / "runtime").string()},
      {"TAVORA_GLOBAL_LOCK_DIR", (r / "global").string()},
      {"NSS_DB_DIR", "sql:" + (r / "nssdb").string()},
      {"VELMORA_DEFAULT_MATERIAL", (r / "default-signing-material.json").string()},
      {"TAVORA_INSTALL_DIR", (r / "install").string()},
      {"HOME", r.string()},
      // The update task's locations; an empty session folder: nobody at the console.
      {"TAVORA_FAKE_SESSION_DIR", (r / "session").string()},
      {"TAVORA_PRIVILEGED_LOG_DIR", (r / "privileged-log").string()},
      {"TAVORA_POLKIT_RULES_DIR", (r / "polkit").string()},
      {"TAVORA_SYSTEMD_UNIT_DIR", (r / "systemd").string()},
      {"TAVORA_APPLIER_TMP", (r / "applier-tmp").string()},
  };
}

void IsolatedEnv::apply() const {
  // Changes the test process itself, overwriting existing values; children spawned later inherit
  // these through mergedEnv.
  for (const auto& [k, v] : vars_) setenv(k.c_str(), v.c_str(), 1);
}

namespace {

// Later steps win: the inherited environment, less childUnsetVars(), plus extra. A caller can thus
// hand DISPLAY back to one child by passing it in extra.
std::vector<std::string> mergedEnv(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> all;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    // Splits at the first '=' only, so "A=b=c" gives the name A and the value "b=c".
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& k : childUnsetVars()) all.erase(k);
  for (const auto& [k, v] : extra) all[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

int spawnChild(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               int& outFd, int& errFd) {
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps these descriptors out of every spawned program; the dup2 copies on 1 and 2
  // do not carry the flag.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  // envs owns the strings that cenv points into, so it has to outlive the spawn call.
  std::vector<std::string> envs = mergedEnv(env);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its write ends, or reading would never reach end of file after the child
  // exits.
  close(outPipe[1]);
  close(errPipe[1]);
  // posix_spawnp returns the error number itself, hence strerror(rc) and not errno.
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    throw std::runtime_error("posix_spawn failed for " + argv[0] + ": " + std::strerror(rc));
  }
  outFd = outPipe[0];
  errFd = errPipe[0];
  return pid;
}

// Reads what is available on the two pipes, waiting at most `wait`.
void drain(int& outFd, int& errFd, std::string& out, std::string& err, std::chrono::milliseconds wait) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  int n = poll(fds, 2, static_cast<int>(wait.count()));
  // A time-out or an interrupted poll leaves both pipes as they are for the next call.
  if (n <= 0) return;
  char buf[65536];
  for (int i = 0; i < 2; ++i) {
    int& fd = i == 0 ? outFd : errFd;
    // A hang-up can come with data still buffered, so it is read like input; the close follows
    // when read returns 0.
    if (fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t r = read(fd, buf, sizeof buf);
    if (r > 0) {
      (i == 0 ? out : err).append(buf, static_cast<size_t>(r));
    } else if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) {
      // fd refers to the caller's variable: -1 there marks the pipe as finished.
      close(fd);
      fd = -1;
    }
  }
}

}  // namespace

// Returns the list itself, so a test can change what later children do not inherit.
std::vector<std::string>& childUnsetVars() {
  static std::vector<std::string> vars{"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
  return vars;
}

XvfbServer::XvfbServer() {
  // The test's own X clients may write to a server that has just gone
  // (torn down at the end of a test): an error to them, not a signal that
  // ends the test program.
  signal(SIGPIPE, SIG_IGN);
  // -displayfd 1: the server picks a free display and prints its number.
  // -noreset: an X server resets when its last client leaves, and while it
  // does it refuses connections and forgets its monitors and resources; a
  // test's clients come and go one after another.
  child_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      "Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0", "1920x1080x24"});
  // The newline shows that the whole number has arrived: "99\n" becomes display ":99".
  if (!child_->waitForOutput("\n", std::chrono::seconds(20)))
    throw std::runtime_error("Xvfb did not start: " + child_->errSoFar());
  std::string out = child_->outSoFar();
  out = out.substr(0, out.find('\n'));
  display_ = ":" + out;
}

XvfbServer::~XvfbServer() {
  // SIGTERM lets the server remove its socket and lock file; stop() falls back to SIGKILL after
  // ten seconds.
  if (child_) child_->stop(SIGTERM, std::chrono::seconds(10));
}

ProcessResult runProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                         std::chrono::milliseconds timeout) {
  ChildProcess child(argv, env);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  ProcessResult res;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(child.pid(), &status, WNOHANG);
    if (r == child.pid()) {
      // The waitpid above has already collected the child, so stop() gets ECHILD and the exit
      // state must come from the local status.
      res = child.stop(0);  // already exited: collects the rest of the output
      if (WIFEXITED(status)) {
        res.exitCode = WEXITSTATUS(status);
      } else if (WIFSIGNALED(status)) {
        res.signal = WTERMSIG(status);
      }
      return res;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      res = child.stop(SIGKILL);
      res.timedOut = true;
      res.exitCode = -1;
      return res;
    }
    // Called for its side effect: it empties the pipes and paces the loop, waiting up to 20 ms for
    // output.
    child.outSoFar();
  }
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  pid_ = spawnChild(argv, env, outFd_, errFd_);
}

ChildProcess::~ChildProcess() {
  if (!reaped_) stop(SIGKILL, std::chrono::seconds(5));
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

void ChildProcess::pump(std::chrono::milliseconds wait) {
  if (outFd_ < 0 && errFd_ < 0) return;
  if (outFd_ < 0 || errFd_ < 0) {
    // One pipe left: poll on it alone.
    int& fd = outFd_ >= 0 ? outFd_ : errFd_;
    std::string& sink = outFd_ >= 0 ? out_ : err_;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return;
    char buf[65536];
    ssize_t r = read(fd, buf, sizeof buf);
    if (r > 0) {
      sink.append(buf, static_cast<size_t>(r));
    } else if (r == 0 || errno != EINTR) {
      close(fd);
      fd = -1;
    }
    return;
  }
  drain(outFd_, errFd_, out_, err_, wait);
}

std::string ChildProcess::outSoFar() {
  pump(std::chrono::milliseconds(20));
  return out_;
}

std::string ChildProcess::errSoFar() {
  pump(std::chrono::milliseconds(20));
  return err_;
}

// Searches everything captured on standard output so far, so text that came before the call counts
// too. Gives up early once both pipes are closed.
bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (out_.find(text) != std::string::npos) return true;
    if (outFd_ < 0 && errFd_ < 0) return false;
    pump(std::chrono::milliseconds(50));
  }
  // The last pump may have brought the text just as the deadline passed.
  return out_.find(text) != std::string::npos;
}

// Signal 0 sends nothing and just waits for the exit. Once the child is reaped, a further call
// only gathers output and rebuilds the result.
ProcessResult ChildProcess::stop(int sig, std::chrono::milliseconds timeout) {
  ProcessResult res;
  if (!reaped_) {
    if (sig != 0) kill(pid_, sig);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      pid_t r = waitpid(pid_, &status_, WNOHANG);
      if (r == pid_ || (r < 0 && errno == ECHILD)) {
        reaped_ = true;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        // This wait may block, since SIGKILL cannot be caught or ignored.
        waitpid(pid_, &status_, 0);
        reaped_ = true;
        res.timedOut = true;
        break;
      }
      pump(std::chrono::milliseconds(20));
    }
  }
  // A grandchild may still hold the pipes open, so the wait for end of file is bounded: 200 rounds
  // of at most 20 ms, about 4 seconds.
  for (int i = 0; i < 200 && (outFd_ >= 0 || errFd_ >= 0); ++i) pump(std::chrono::milliseconds(20));
  if (WIFEXITED(status_)) res.exitCode = WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) res.signal = WTERMSIG(status_);
  res.out = out_;
  res.err = err_;
  return res;
}

// A file that cannot be opened reads as an empty string.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces any earlier content; the parent directory must already exist.
void writeFile(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

bool runningAsRoot() { return geteuid() == 0; }

}  // namespace testsupport
