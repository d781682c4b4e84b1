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
#include <thread>

#include <nlohmann/json.hpp>

#include "host/host_version.h"
#include "host/platform/install/executable_file.h"
#include "host/update/update_store.h"
#include "support/free_port.h"
#include "support/http_stub.h"
#include "support/pdf_builder.h"
#include "support/pki_builder.h"
#include "support/day_log.h"
#include "support/test_env.h"

namespace fs = std::filesystem;
using testsupport::ChildProcess;
using testsupport::IsolatedEnv;
using testsupport::runProcess;

namespace {

// Has to change together with the version in CMakeLists.txt, because the host prints the project's
// version here. OneVersionThroughout reads that version from the project instead of using this
// constant.
constexpr const char* kBanner = "Tavora Vedoze (host nativo) v2.0.21\n";
constexpr const char* kWaiting = "[serve] Otra instancia es la duena de consola; EN ESPERA (dormida) hasta que libere...";
constexpr const char* kAcquired = "[serve] Propiedad de consola adquirida.";

// A foreign holder of the console-owner lock: one process with an
// exclusive flock on the lock file, as any host holding it would have.
std::vector<std::string> lockHolder(const IsolatedEnv& env) {
  // Must be the very file the host locks inside the isolated environment, or the two would never
  // meet. The script prints "holding" only once it has the lock, so a test that waits for that
  // word knows the host will find it taken. The sleep keeps the lock until the test ends the
  // process.
  const std::string path = (env.root() / "global" / "TavoraVedozeNativeHostConsoleOwner.lock").string();
  return {"/usr/bin/python3", "-c",
          "import fcntl,os,sys,time\n"
          "fd=os.open(sys.argv[1],os.O_RDWR|os.O_CREAT,0o666)\n"
          "fcntl.flock(fd,fcntl.LOCK_EX)\n"
          "print('holding',flush=True)\n"
          "time.sleep(60)\n",
          path};
}

using testsupport::freeLoopbackPort;

}  // namespace

// The STU self-test acts at once, before any mode: no serve mode follows.
TEST(HostEntry, StuSelfTestListsPadsAndEnds) {
  IsolatedEnv env;
  // The mode flags on both sides of the self-test are there on purpose: neither may win over it,
  // wherever it stands on the command line.
  const auto r = runProcess({TEST_HOST_EXE, "--startup", "--selftest-stu", "--serve"}, env.vars(),
                            std::chrono::seconds(30));
  EXPECT_EQ(0, r.exitCode) << r.err;
  // rfind(text, 0) can match only at position 0, so a result of 0 means "starts with"; the same
  // form is used throughout these tests. The number of tablets that follows is not compared, since
  // it depends on the machine.
  EXPECT_EQ(0u, r.out.rfind(std::string(kBanner) + "[selftest-stu] Tabletas Wacom STU detectadas: ", 0)) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find(kAcquired));
}

// Up to the server: banner first, console ownership taken at once, the
// start-up lines logged. What the server does next is its own concern.
TEST(HostEntry, ServeModeStartsUpToTheServer) {
  IsolatedEnv env;
  const std::string port = std::to_string(freeLoopbackPort());
  // Serve mode is mixed with another mode flag, a drawing option and a stray word, none of which
  // may keep it from starting.
  ChildProcess host({TEST_HOST_EXE, "--serve", "--port", port, "--startup", "--force-gdi", "stray"}, env.vars());
  ASSERT_TRUE(host.waitForOutput(kAcquired, std::chrono::seconds(20))) << host.outSoFar() << host.errSoFar();
  const auto r = host.stop(SIGTERM);
  EXPECT_EQ(0u, r.out.rfind(std::string(kBanner) + kAcquired + "\n", 0)) << r.out;
  const std::string failed = "[serve] No se pudo iniciar el servidor en el puerto " + port + "\n";
  // Two outcomes are accepted: the host either reports that it could not start on this port or
  // prints its listening line. Saying neither is the failure.
  if (r.err.find(failed) == std::string::npos) {
    EXPECT_NE(std::string::npos, r.out.find("[serve] Host nativo escuchando en ws://127.0.0.1:")) << r.out << r.err;
  }
  const std::string log = testsupport::allDayLogs(env);
  const size_t start = log.find("] [INFO] [Host] Arranque del Host_Nativo (--serve)\n");
  const size_t owned = log.find("] [INFO] [Host] Propiedad de consola adquirida\n");
  // Both positions are checked on their own because npos is the largest size_t: with the second
  // line absent, the "less than" below would still hold.
  EXPECT_NE(std::string::npos, start) << log;
  EXPECT_NE(std::string::npos, owned) << log;
  EXPECT_LT(start, owned);
  // The lock was free, so the waiting line must not appear at all.
  EXPECT_EQ(std::string::npos, log.find("En espera")) << log;
}

TEST(HostEntry, SecondServeWaitsAndTakesOverWhenTheOwnerDies) {
  IsolatedEnv env;
  ChildProcess holder(lockHolder(env));
  // The host may start only after this, or it could take the lock first and never wait.
  ASSERT_TRUE(holder.waitForOutput("holding", std::chrono::seconds(10)));
  ChildProcess host({TEST_HOST_EXE, "--serve", "--port", std::to_string(freeLoopbackPort())}, env.vars());
  // The line reaches a pipe while the host sleeps: standard output is
  // line-buffered.
  ASSERT_TRUE(host.waitForOutput(kWaiting, std::chrono::seconds(20))) << host.outSoFar() << host.errSoFar();
  EXPECT_EQ(std::string::npos, host.outSoFar().find(kAcquired));
  // SIGKILL leaves the holder no chance to release anything itself; the kernel drops the flock
  // when the process is gone, and that alone has to wake the host.
  holder.stop(SIGKILL);
  ASSERT_TRUE(host.waitForOutput(kAcquired, std::chrono::seconds(20))) << host.outSoFar();
  host.stop(SIGTERM);
  const std::string log = testsupport::allDayLogs(env);
  const size_t waited = log.find("] [INFO] [Host] En espera de propiedad de consola (dormida)\n");
  EXPECT_NE(std::string::npos, waited) << log;
  // The search starts at the waiting line, so only an acquisition logged after the wait counts.
  EXPECT_NE(std::string::npos, log.find("] [INFO] [Host] Propiedad de consola adquirida\n", waited)) << log;
}

// The DTU cursor self-test: the setting, then one line per monitor (none
// without a display).
TEST(HostEntry, DtuCursorSelfTestPrintsTheSetting) {
  // A null settings text means that no file is written, which shows the default: blocking is on
  // unless the settings turn it off.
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
      // Mode 0644, whatever the umask would have given: the owner can write and everyone else can
      // only read.
      fs::permissions(env.settingsFile(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                              fs::perms::others_read);
    }
    const auto r = runProcess({TEST_HOST_EXE, "--selftest-dtucursor", "--serve"}, env.vars(), std::chrono::seconds(30));
    EXPECT_EQ(0, r.exitCode) << r.err;
    // The whole output is compared, not just its start, so this also shows that the --serve after
    // the self-test was not acted on.
    EXPECT_EQ(std::string(kBanner) + c.line, r.out);
  }
}

TEST(HostEntry, SignalWhileWaitingEndsCleanly) {
  for (int sig : {SIGTERM, SIGINT}) {
    IsolatedEnv env;
    ChildProcess holder(lockHolder(env));
    ASSERT_TRUE(holder.waitForOutput("holding", std::chrono::seconds(10)));
    ChildProcess host({TEST_HOST_EXE, "--serve"}, env.vars());
    // The signal must arrive while the host is blocked on the lock, so the waiting line is awaited
    // first.
    ASSERT_TRUE(host.waitForOutput(kWaiting, std::chrono::seconds(20)));
    const auto r = host.stop(sig, std::chrono::seconds(10));
    EXPECT_FALSE(r.timedOut) << sig;
    // Exit code 0 needs the host to act on the signal itself and return normally; the default
    // action of either signal would kill it.
    EXPECT_EQ(0, r.exitCode) << sig << r.err;
    EXPECT_EQ(std::string::npos, r.out.find(kAcquired));
  }
}

// Whatever the host starts (a new instance, xdg-open, notify-send) gets
// none of its files, locks or sockets.
TEST(HostEntry, DescriptorsAreCloseOnExec) {
  // Walks the host's open descriptors in /proc while it runs and requires close-on-exec on those
  // that are its own. Own means a target inside the isolated folder, a socket or an anonymous
  // inode; atLeast is the number that must have been found.
  const auto checkHost = [](const ChildProcess& host, const IsolatedEnv& env, int atLeast, const char* mode) {
    const fs::path proc = fs::path("/proc") / std::to_string(host.pid());
    int checked = 0;
    for (const auto& e : fs::directory_iterator(proc / "fdinfo")) {
      const int fd = std::stoi(e.path().filename().string());
      // Standard input, output and error are meant to reach child processes.
      if (fd <= 2) continue;
      std::ifstream in(e.path());
      std::string key, value;
      unsigned long flags = 0;
      while (in >> key >> value) {
        // The kernel prints these flags in octal, hence base 8.
        if (key == "flags:") flags = std::stoul(value, nullptr, 8);
      }
      // The descriptor may be closed between the listing and this read. With an error code the
      // call returns an empty path instead of throwing, and the entry is then skipped as not the
      // host's.
      std::error_code ec;
      const std::string target = fs::read_symlink(proc / "fd" / e.path().filename(), ec).string();
      // Descriptors the test runner itself passed down are not the host's.
      const bool hosts = target.rfind(env.root().string(), 0) == 0 || target.rfind("socket:", 0) == 0 ||
                         target.rfind("anon_inode:", 0) == 0;
      if (!hosts) continue;
      // This bit is O_CLOEXEC.
      EXPECT_NE(0u, flags & 02000000) << mode << ": fd " << fd << " -> " << target << " is inherited by children";
      ++checked;
    }
    // Without a minimum, a run in which no descriptor was recognised would pass having checked
    // nothing.
    EXPECT_GE(checked, atLeast) << mode;
  };
  {
    IsolatedEnv env;
    ChildProcess holder(lockHolder(env));
    ASSERT_TRUE(holder.waitForOutput("holding", std::chrono::seconds(10)));
    ChildProcess host({TEST_HOST_EXE, "--serve"}, env.vars());
    ASSERT_TRUE(host.waitForOutput(kWaiting, std::chrono::seconds(20)));
    checkHost(host, env, 3, "serve mode: the log file and the lock files at least");
    host.stop(SIGTERM);
  }
  {
    // A serving app host: log, locks, listeners, the instance socket, its
    // wake-up descriptors.
    IsolatedEnv env;
    ChildProcess host({TEST_HOST_EXE, "--startup", "--port", std::to_string(freeLoopbackPort())}, env.vars());
    // App mode is awaited through the day log; by this line the listeners and wake-up descriptors
    // exist and can be inspected.
    ASSERT_TRUE(testsupport::waitForDayLog(env, "Servidor iniciado", std::chrono::seconds(20)));
    checkHost(host, env, 6, "app mode");
    host.stop(SIGTERM);
  }
}

TEST(HostEntry, LoggingJsonLevelUnlessTheCommandLineSetsOne) {
  const struct {
    std::vector<std::string> extra;
    bool restored;
  } cases[] = {{{}, true}, {{"--log-level", "ERROR"}, false}, {{"--log-level", "nonsense"}, false}};
  for (const auto& c : cases) {
    IsolatedEnv env;
    fs::create_directories(env.dataDir() / "Logs");
    // Written before the host starts, because the level is restored during start-up.
    testsupport::writeFile(env.dataDir() / "Logs" / "logging.json", R"({"nativeLogLevel": "debug"})");
    std::vector<std::string> argv = {TEST_HOST_EXE, "--serve", "--port", std::to_string(freeLoopbackPort())};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    ChildProcess host(argv, env.vars());
    ASSERT_TRUE(host.waitForOutput(kAcquired, std::chrono::seconds(20)));
    host.stop(SIGTERM);
    const bool found = testsupport::allDayLogs(env).find("] [INFO] [Logging] Nivel de log nativo restaurado de logging.json: DEBUG\n") !=
                       std::string::npos;
    EXPECT_EQ(c.restored, found) << (c.extra.empty() ? "" : c.extra[1]);
  }
}

TEST(HostEntry, UnwritableLogFolderIsSaidOnceAndServeGoesOn) {
  IsolatedEnv env;
  auto vars = env.vars();
  // Only the parent of the log folder is moved, to a path whose upper folders do not exist; the
  // other variables keep the isolated locations.
  vars["ProgramData"] = (env.root() / "no" / "such" / "folder").string();
  ChildProcess host({TEST_HOST_EXE, "--serve", "--port", std::to_string(freeLoopbackPort())}, vars);
  ASSERT_TRUE(host.waitForOutput(kAcquired, std::chrono::seconds(20)));
  const auto r = host.stop(SIGTERM);
  const size_t first = r.err.find("No se pudo abrir el archivo de log");
  EXPECT_NE(std::string::npos, first) << r.err;
  // First and last occurrence being the same means that the message was printed exactly once. The
  // check above is needed because two misses would also compare equal.
  EXPECT_EQ(first, r.err.rfind("No se pudo abrir el archivo de log")) << r.err;
}

TEST(HostEntry, ClosedOutputPipeDoesNotKillTheHost) {
  IsolatedEnv env;
  // The pipe's read end is closed before the host starts, so its first write to standard output
  // already fails. Python ignores SIGPIPE itself but subprocess restores the default action in the
  // child, so the host has to deal with the signal on its own. The printed return code is negative
  // when a signal ended it.
  const auto r = runProcess({"/usr/bin/python3", "-c",
                             "import os,subprocess,sys\n"
                             "r,w=os.pipe()\n"
                             "os.close(r)\n"
                             "p=subprocess.run([sys.argv[1],'--selftest-stu'],stdout=w)\n"
                             "print(p.returncode)\n",
                             TEST_HOST_EXE},
                            env.vars(), std::chrono::seconds(30));
  EXPECT_EQ("0\n", r.out) << "a negative code is death by signal: " << r.err;
}

// A stop while a signing waits on a slow timestamp service: the host gives
// the command its wait, then ends at once, saying what it cut short, and no
// exit-time destructor runs under the thread that is still signing.
TEST(HostEntry, StopDuringASigningEndsWithinTheWait) {
  if (geteuid() != 0) GTEST_SKIP() << "settings.json must be owned by root";
  IsolatedEnv env;
  testsupport::PkiBuilder pki(env.root() / "pki");
  fs::create_directories(env.root() / "pki");
  testsupport::CertOptions rootOptions, leaf;
  rootOptions.commonName = "Raiz Prueba";
  leaf.commonName = "Firmante Prueba";
  const auto root = pki.makeRoot(rootOptions);
  const auto signer = pki.makeSigner(root, leaf);
  const testsupport::Der p12 = pki.pkcs12(signer, {root}, "clave");
  testsupport::writeFile(env.root() / "firma.p12", std::string(p12.begin(), p12.end()));
  testsupport::writeFile(env.settingsFile(),
                         R"({"Signature":{"Certificate":{"PKCS12FilePath":"firma.p12","PKCS12Password":"clave"}}})");
  testsupport::HttpStub tsa;
  // Sixty seconds is longer than any wait below, so the timestamp reply cannot arrive and let the
  // signing finish before the stop.
  tsa.setRoute("/slow", {{"sleep", 60}, {"drop", true}});

  ChildProcess host({TEST_HOST_EXE, "--serve", "--port", std::to_string(freeLoopbackPort())}, env.vars());
  ASSERT_TRUE(host.waitForOutput("[serve] Host nativo escuchando", std::chrono::seconds(20))) << host.errSoFar();
  // Taken from the host's own output, so the client connects to the port really in use; 0 means
  // that none was found.
  const int port = testsupport::servePortFrom(host.outSoFar());
  ASSERT_NE(0, port) << host.outSoFar();

  const nlohmann::json request = {{"type", "signPDF"},
                                  {"id", 1},
                                  {"b64PDFContent", testsupport::base64(testsupport::simplePdf(), 0)},
                                  {"timestampProviderUrl", tsa.url("/slow")}};
  testsupport::writeFile(env.root() / "request.json", request.dump());
  // Stays connected after sending and keeps reading until an error or 60 seconds without a
  // message, so the request is still in flight with its client present when the signal comes.
  ChildProcess page({"/usr/bin/python3", "-c",
                     "import asyncio,sys,websockets\n"
                     "async def main():\n"
                     "  async with websockets.connect(sys.argv[1], max_size=None, open_timeout=20) as ws:\n"
                     "    await ws.send(open(sys.argv[2]).read())\n"
                     "    try:\n"
                     "      while True: await asyncio.wait_for(ws.recv(), 60)\n"
                     "    except Exception: pass\n"
                     "asyncio.run(main())\n",
                     "ws://127.0.0.1:" + std::to_string(port) + "/?key=TvZ7qK2mR9xW4nB8cL5pD3fH6jS1gA0e",
                     (env.root() / "request.json").string()});
  bool held = false;
  // Up to 300 rounds of 100 ms, about 30 seconds. A request seen by the stub proves that the
  // signing has reached its network wait; a signal sent earlier would test an idle host.
  for (int i = 0; i < 300 && !held; ++i) {
    held = !tsa.requests().empty();
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(held) << host.errSoFar();

  const auto began = std::chrono::steady_clock::now();
  // The limit here is well above the 6 seconds demanded below, so a slow ending is measured and
  // reported as such instead of being cut off.
  const auto r = host.stop(SIGTERM, std::chrono::seconds(20));
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(0, r.exitCode) << r.err;
  EXPECT_LT(took, std::chrono::seconds(6)) << "the server's 5 s wait plus a second";
  // These two words open the reports that sanitizer builds write to standard error, for example
  // when a thread uses an object already destroyed at exit.
  EXPECT_EQ(std::string::npos, r.err.find("Sanitizer")) << r.err;
  EXPECT_EQ(std::string::npos, r.err.find("runtime error")) << r.err;
  const std::string log = testsupport::allDayLogs(env);
  const size_t cut = log.find("] [WARN] [Host] Cierre con 1 petición(es) en curso interrumpida(s)\n");
  EXPECT_NE(std::string::npos, cut) << log;
  // Searched from the line about the cut request, so the closing line has to come after it.
  EXPECT_NE(std::string::npos, log.find("] [INFO] [Host] Servidor detenido\n", cut)) << log;
}

// Nothing in flight: the same closing line, the ordinary way out.
TEST(HostEntry, StopWithNothingInFlightSaysSoInTheLog) {
  IsolatedEnv env;
  ChildProcess host({TEST_HOST_EXE, "--serve", "--port", std::to_string(freeLoopbackPort())}, env.vars());
  ASSERT_TRUE(host.waitForOutput("[serve] Host nativo escuchando", std::chrono::seconds(20))) << host.errSoFar();
  const auto r = host.stop(SIGTERM);
  EXPECT_EQ(0, r.exitCode) << r.err;
  const std::string log = testsupport::allDayLogs(env);
  EXPECT_NE(std::string::npos, log.find("] [INFO] [Host] Servidor detenido\n")) << log;
  // This word belongs to the warning about requests cut short, so its absence shows that the
  // ordinary way out was taken.
  EXPECT_EQ(std::string::npos, log.find("interrumpida")) << log;
}

TEST(HostEntry, CoreSelfTestsPrintTheirLines) {
  IsolatedEnv env;
  const fs::path fresh = env.root() / "fresh";
  fs::create_directories(env.root() / "there");
  // The folder texts stop at the opening bracket because what follows it is not compared. The
  // cases cover a new folder, an existing one, a path under /proc, where not even root can create
  // folders, and a missing argument, which is handled as an empty path and fails.
  const struct {
    std::vector<std::string> args;
    int exitCode;
    std::string out;  // after the banner
  } cases[] = {
      {{"--selftest-certs"}, 0, "[selftest-certs] Certificados vigentes encontrados: 0\n"},
      {{"--selftest-datadir", fresh.string()}, 0, "[selftest-datadir] " + fresh.string() + " -> Created ("},
      {{"--selftest-datadir", (env.root() / "there").string()}, 0,
       "[selftest-datadir] " + (env.root() / "there").string() + " -> AlreadyExists ("},
      {{"--selftest-datadir", "/proc/no/such"}, 1, "[selftest-datadir] /proc/no/such -> Failed ("},
      {{"--selftest-datadir"}, 1, "[selftest-datadir]  -> Failed ("},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {TEST_HOST_EXE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = runProcess(argv, env.vars(), std::chrono::seconds(30));
    EXPECT_EQ(c.exitCode, r.exitCode) << c.args.back() << r.err;
    EXPECT_EQ(0u, r.out.rfind(std::string(kBanner) + c.out, 0)) << r.out;
  }
  // Creating the data folder also creates its Logs subfolder.
  EXPECT_TRUE(fs::is_directory(fresh / "Logs"));
}

TEST(HostEntry, LoggingSelfTestWritesThreeLinesInOrder) {
  IsolatedEnv env;
  const auto r = runProcess({TEST_HOST_EXE, "--selftest-logging"}, env.vars(), std::chrono::seconds(30));
  ASSERT_EQ(0, r.exitCode) << r.err;
  const std::string logs = (env.dataDir() / "Logs").string();
  EXPECT_EQ(std::string(kBanner) + "[selftest-logging] Directorio de logs: " + logs +
                "\n[selftest-logging] Escritas lineas de prueba (directas + via nucleo).\n",
            r.out);
  const std::string log = testsupport::allDayLogs(env);
  // The direct lines enclose the one written through the core's logger, so the order shows that
  // both ways end in the same log without overtaking each other.
  const size_t one = log.find("] [INFO] [SelfTest] Linea de prueba directa 1\n");
  const size_t core = log.find("] [INFO] [CoreTest] Mensaje via NativeLogger del nucleo\n");
  const size_t two = log.find("] [INFO] [SelfTest] Linea de prueba directa 2\n");
  EXPECT_NE(std::string::npos, one) << log;
  EXPECT_LT(one, core);
  EXPECT_LT(core, two);
  // If this line were absent, npos would satisfy the comparison above, so it is checked
  // separately.
  EXPECT_NE(std::string::npos, two);

  auto vars = env.vars();
  // Nothing can be created under /proc, so opening the logger must fail: exit code 1 and a message
  // that names the folder.
  vars["ProgramData"] = "/proc/no/such";
  const auto bad = runProcess({TEST_HOST_EXE, "--selftest-logging"}, vars, std::chrono::seconds(30));
  EXPECT_EQ(1, bad.exitCode);
  EXPECT_NE(std::string::npos, bad.err.find("[selftest-logging] No se pudo inicializar el logger en /proc/no/such"))
      << bad.err;
}

TEST(HostEntry, EventSinkSelfTestPrintsTheTenEvents) {
  IsolatedEnv env;
  const auto r = runProcess({TEST_HOST_EXE, "--selftest-eventsink"}, env.vars(), std::chrono::seconds(30));
  ASSERT_EQ(0, r.exitCode);
  // Compared byte for byte, so the order of the keys, here alphabetical, and the form of the
  // numbers (1024.0, not 1024) are part of what is checked.
  const std::string expected = std::string(kBanner) +
      "[selftest-eventsink] JSON del Contrato_WebSocket por tipo de evento:\n"
      R"(  {"data":{"deviceType":"dtu","isDown":true,"isRealData":true,"pressure":512,"timestamp":1710000000000,"x":1024.0,"y":768.0},"type":"penData"})" "\n"
      R"(  {"data":{"action":"pressed","button":"ok","deviceType":"dtu"},"type":"buttonPressed"})" "\n";
  EXPECT_EQ(0u, r.out.rfind(expected, 0)) << r.out;
  // One banner line, one heading and ten events make 12.
  EXPECT_EQ(12, std::count(r.out.begin(), r.out.end(), '\n')) << r.out;
  const std::string last = R"(  {"deviceId":"dtu_0","deviceType":"dtu","type":"deviceDisconnected"})" "\n";
  // The last occurrence starting exactly its own length before the end means that the output ends
  // with this event.
  EXPECT_EQ(r.out.size() - last.size(), r.out.rfind(last)) << r.out;
}

// The version is written once, in the project: the banner, the version note
// of both programs, the identify and getVersion replies and the baseline of
// every update comparison all say what the project says.
TEST(HostEntry, OneVersionThroughout) {
  const std::string cmake = testsupport::readFile(fs::path(TEST_SOURCE_DIR) / "CMakeLists.txt");
  const std::string key = "project(tavora_vedoze VERSION ";
  const size_t at = cmake.find(key);
  ASSERT_NE(std::string::npos, at);
  // Takes the text between the key and the next space, so the project line must keep the version
  // on the same line with a space after it: "VERSION 2.0.21 " gives 2.0.21.
  const std::string version = cmake.substr(at + key.size(), cmake.find(' ', at + key.size()) - at - key.size());

  EXPECT_EQ(version, tavora::kRunningVersion);
  EXPECT_EQ(version, tavora::hostVersion());
  EXPECT_EQ(version, tavora::buildVersionInfo()["version"]);
  // Read from the executables on disk, so a program that was not rebuilt after a version change is
  // caught here.
  for (const char* program : {TEST_HOST_EXE, TEST_UPDATER_EXE}) {
    std::string note;
    ASSERT_TRUE(tavora::platform::readExecutableVersion(program, note)) << program;
    EXPECT_EQ(version, note) << program;
  }

  IsolatedEnv env;
  auto host = std::make_unique<ChildProcess>(
      std::vector<std::string>{TEST_HOST_EXE, "--serve", "--port", std::to_string(freeLoopbackPort())}, env.vars());
  ASSERT_TRUE(host->waitForOutput("[serve] Host nativo escuchando en", std::chrono::seconds(20)));
  const std::string port = std::to_string(testsupport::servePortFrom(host->outSoFar()));
  ASSERT_NE("0", port) << host->outSoFar();
  const auto identify = runProcess({"/usr/bin/curl", "-s", "http://127.0.0.1:" + port + "/tavora/identify"}, {},
                                   std::chrono::seconds(20));
  // With exceptions turned off, a reply that is not JSON gives a discarded value; the next check
  // then fails and prints the body instead of the test ending in a throw.
  const auto reply = nlohmann::json::parse(identify.out, nullptr, false);
  ASSERT_TRUE(reply.is_object()) << identify.out;
  EXPECT_EQ(version, reply.value("version", ""));
  const auto r = host->stop(SIGTERM);
  // Built from the version read out of the project, not from kBanner, so this check follows a
  // version change by itself.
  EXPECT_EQ(0u, r.out.rfind("Tavora Vedoze (host nativo) v" + version + "\n", 0)) << r.out;
}
