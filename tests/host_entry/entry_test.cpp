// The host program started as users start it, with every location in a
// temporary folder; what it prints and logs is checked from outside.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/test_env.h"

namespace fs = std::filesystem;
using testsupport::ChildProcess;
using testsupport::IsolatedEnv;
using testsupport::runProcess;

namespace {

constexpr const char* kBanner = "Tavora Vedoze (host nativo) v2.0.21\n";
constexpr const char* kWaiting = "[serve] Otra instancia es la duena de consola; EN ESPERA (dormida) hasta que libere...";
constexpr const char* kAcquired = "[serve] Propiedad de consola adquirida.";

std::string allLogs(const IsolatedEnv& env) {
  std::string text;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(env.dataDir() / "Logs", ec)) {
    if (e.path().filename().string().rfind("tavora-native-", 0) == 0) text += testsupport::readFile(e.path());
  }
  return text;
}

// A foreign holder of the console-owner lock: one process with an
// exclusive flock on the lock file, as any host holding it would have.
std::vector<std::string> lockHolder(const IsolatedEnv& env) {
  const std::string path = (env.root() / "global" / "TavoraVedozeNativeHostConsoleOwner.lock").string();
  return {"/usr/bin/python3", "-c",
          "import fcntl,os,sys,time\n"
          "fd=os.open(sys.argv[1],os.O_RDWR|os.O_CREAT,0o666)\n"
          "fcntl.flock(fd,fcntl.LOCK_EX)\n"
          "print('holding',flush=True)\n"
          "time.sleep(60)\n",
          path};
}

int freeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

}  // namespace

TEST(HostEntry, ModesNotInThisBuildSayItOnStandardError) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--app"},
      {"--serve", "--app"},
      {"--startup"},
      {"--selftest-certs"},
      {"--selftest-stu"},
      {"--selftest-autostartup"},
      {"--selftest-datadir", "/tmp/x"},
      {"--selftest-logging"},
      {"--selftest-eventsink"},
      {"--apply-update"},
      {"--remove-legacy-electron"},
      {"--startup", "--selftest-stu", "--serve"},  // acts at once: no serve mode
  };
  for (const auto& args : cases) {
    IsolatedEnv env;
    std::vector<std::string> argv = {TEST_HOST_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = runProcess(argv, env.vars(), std::chrono::seconds(30));
    const std::string label = args.empty() ? "(no arguments)" : args[0];
    EXPECT_EQ(1, r.exitCode) << label;
    EXPECT_EQ(kBanner, r.out) << label;
    EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << label << ": " << r.err;
    EXPECT_NE(std::string::npos, r.err.find("no está disponible en esta compilación")) << label;
    EXPECT_FALSE(fs::exists(env.dataDir() / "Logs")) << label << ": nothing logged before a mode starts";
  }
}

// Up to the server: banner first, console ownership taken at once, the
// start-up lines logged. What the server does next is its own concern.
TEST(HostEntry, ServeModeStartsUpToTheServer) {
  IsolatedEnv env;
  const std::string port = std::to_string(freeLoopbackPort());
  ChildProcess host({TEST_HOST_EXE, "--serve", "--port", port, "--startup", "--force-gdi", "stray"}, env.vars());
  ASSERT_TRUE(host.waitForOutput(kAcquired, std::chrono::seconds(20))) << host.outSoFar() << host.errSoFar();
  const auto r = host.stop(SIGTERM);
  EXPECT_EQ(0u, r.out.rfind(std::string(kBanner) + kAcquired + "\n", 0)) << r.out;
  const std::string failed = "[serve] No se pudo iniciar el servidor en el puerto " + port + "\n";
  if (r.err.find(failed) == std::string::npos) {
    EXPECT_NE(std::string::npos, r.out.find("[serve] Host nativo escuchando en ws://127.0.0.1:")) << r.out << r.err;
  }
  const std::string log = allLogs(env);
  const size_t start = log.find("] [INFO] [Host] Arranque del Host_Nativo (--serve)\n");
  const size_t owned = log.find("] [INFO] [Host] Propiedad de consola adquirida\n");
  EXPECT_NE(std::string::npos, start) << log;
  EXPECT_NE(std::string::npos, owned) << log;
  EXPECT_LT(start, owned);
  EXPECT_EQ(std::string::npos, log.find("En espera")) << log;
}

TEST(HostEntry, SecondServeWaitsAndTakesOverWhenTheOwnerDies) {
  IsolatedEnv env;
  ChildProcess holder(lockHolder(env));
  ASSERT_TRUE(holder.waitForOutput("holding", std::chrono::seconds(10)));
  ChildProcess host({TEST_HOST_EXE, "--serve", "--port", std::to_string(freeLoopbackPort())}, env.vars());
  // The line reaches a pipe while the host sleeps: standard output is
  // line-buffered.
  ASSERT_TRUE(host.waitForOutput(kWaiting, std::chrono::seconds(20))) << host.outSoFar() << host.errSoFar();
  EXPECT_EQ(std::string::npos, host.outSoFar().find(kAcquired));
  holder.stop(SIGKILL);
  ASSERT_TRUE(host.waitForOutput(kAcquired, std::chrono::seconds(20))) << host.outSoFar();
  host.stop(SIGTERM);
  const std::string log = allLogs(env);
  const size_t waited = log.find("] [INFO] [Host] En espera de propiedad de consola (dormida)\n");
  EXPECT_NE(std::string::npos, waited) << log;
  EXPECT_NE(std::string::npos, log.find("] [INFO] [Host] Propiedad de consola adquirida\n", waited)) << log;
}

// The DTU cursor self-test: the setting, then one line per monitor (none
// without a display).
TEST(HostEntry, DtuCursorSelfTestPrintsTheSetting) {
  const struct {
    const char* settings;
    const char* line;
  } cases[] = {
      {nullptr, "[selftest-dtucursor] Dtu.BlockMouseOutsideSigning=true\n"},
      {R"({"Dtu":{"BlockMouseOutsideSigning":false}})", "[selftest-dtucursor] Dtu.BlockMouseOutsideSigning=false\n"},
  };
  for (const auto& c : cases) {
    IsolatedEnv env;
    if (c.settings) {
      testsupport::writeFile(env.settingsFile(), c.settings);
      fs::permissions(env.settingsFile(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                              fs::perms::others_read);
    }
    const auto r = runProcess({TEST_HOST_EXE, "--selftest-dtucursor", "--serve"}, env.vars(), std::chrono::seconds(30));
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ(std::string(kBanner) + c.line, r.out);
  }
}

TEST(HostEntry, SignalWhileWaitingEndsCleanly) {
  for (int sig : {SIGTERM, SIGINT}) {
    IsolatedEnv env;
    ChildProcess holder(lockHolder(env));
    ASSERT_TRUE(holder.waitForOutput("holding", std::chrono::seconds(10)));
    ChildProcess host({TEST_HOST_EXE, "--serve"}, env.vars());
    ASSERT_TRUE(host.waitForOutput(kWaiting, std::chrono::seconds(20)));
    const auto r = host.stop(sig, std::chrono::seconds(10));
    EXPECT_FALSE(r.timedOut) << sig;
    EXPECT_EQ(0, r.exitCode) << sig << r.err;
    EXPECT_EQ(std::string::npos, r.out.find(kAcquired));
  }
}

TEST(HostEntry, DescriptorsAreCloseOnExec) {
  IsolatedEnv env;
  ChildProcess holder(lockHolder(env));
  ASSERT_TRUE(holder.waitForOutput("holding", std::chrono::seconds(10)));
  ChildProcess host({TEST_HOST_EXE, "--serve"}, env.vars());
  ASSERT_TRUE(host.waitForOutput(kWaiting, std::chrono::seconds(20)));
  const fs::path fdinfo = fs::path("/proc") / std::to_string(host.pid()) / "fdinfo";
  int checked = 0;
  for (const auto& e : fs::directory_iterator(fdinfo)) {
    const int fd = std::stoi(e.path().filename().string());
    if (fd <= 2) continue;
    std::ifstream in(e.path());
    std::string key, value;
    unsigned long flags = 0;
    while (in >> key >> value) {
      if (key == "flags:") flags = std::stoul(value, nullptr, 8);
    }
    std::error_code ec;
    const std::string target =
        fs::read_symlink(fs::path("/proc") / std::to_string(host.pid()) / "fd" / e.path().filename(), ec).string();
    // Descriptors the test runner itself passed down are not the host's.
    if (target.rfind(env.root().string(), 0) != 0) continue;
    EXPECT_NE(0u, flags & 02000000) << "fd " << fd << " -> " << target << " is inherited by children";
    ++checked;
  }
  EXPECT_GE(checked, 3) << "the log file and the lock files at least";
  host.stop(SIGTERM);
}

TEST(HostEntry, LoggingJsonLevelUnlessTheCommandLineSetsOne) {
  const struct {
    std::vector<std::string> extra;
    bool restored;
  } cases[] = {{{}, true}, {{"--log-level", "ERROR"}, false}, {{"--log-level", "nonsense"}, false}};
  for (const auto& c : cases) {
    IsolatedEnv env;
    fs::create_directories(env.dataDir() / "Logs");
    testsupport::writeFile(env.dataDir() / "Logs" / "logging.json", R"({"nativeLogLevel": "debug"})");
    std::vector<std::string> argv = {TEST_HOST_EXE, "--serve", "--port", std::to_string(freeLoopbackPort())};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    ChildProcess host(argv, env.vars());
    ASSERT_TRUE(host.waitForOutput(kAcquired, std::chrono::seconds(20)));
    host.stop(SIGTERM);
    const bool found = allLogs(env).find("] [INFO] [Logging] Nivel de log nativo restaurado de logging.json: DEBUG\n") !=
                       std::string::npos;
    EXPECT_EQ(c.restored, found) << (c.extra.empty() ? "" : c.extra[1]);
  }
}

TEST(HostEntry, UnwritableLogFolderIsSaidOnceAndServeGoesOn) {
  IsolatedEnv env;
  auto vars = env.vars();
  vars["ProgramData"] = (env.root() / "no" / "such" / "folder").string();
  ChildProcess host({TEST_HOST_EXE, "--serve", "--port", std::to_string(freeLoopbackPort())}, vars);
  ASSERT_TRUE(host.waitForOutput(kAcquired, std::chrono::seconds(20)));
  const auto r = host.stop(SIGTERM);
  const size_t first = r.err.find("No se pudo abrir el archivo de log");
  EXPECT_NE(std::string::npos, first) << r.err;
  EXPECT_EQ(first, r.err.rfind("No se pudo abrir el archivo de log")) << r.err;
}

TEST(HostEntry, ClosedOutputPipeDoesNotKillTheHost) {
  IsolatedEnv env;
  const auto r = runProcess({"/usr/bin/python3", "-c",
                             "import os,subprocess,sys\n"
                             "r,w=os.pipe()\n"
                             "os.close(r)\n"
                             "p=subprocess.run([sys.argv[1],'--selftest-stu'],stdout=w)\n"
                             "print(p.returncode)\n",
                             TEST_HOST_EXE},
                            env.vars(), std::chrono::seconds(30));
  EXPECT_EQ("1\n", r.out) << "a negative code is death by signal: " << r.err;
}
