// The host program in app mode, started as users start it: one instance per
// user, the console handed over between sessions, the restart into a newer
// executable. Each host lives in a temporary environment of its own.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>

#include "host/platform/registry.h"
#include "net_client.h"
#include "support/day_log.h"
#include "support/test_env.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::countInDayLogs;
using testsupport::IsolatedEnv;
using testsupport::runProcess;
using testsupport::waitForDayLog;

namespace {

constexpr const char* kServing = "[INFO] [Orchestrator] Servidor iniciado (due\xc3\xb1o de consola)";

std::vector<std::string> appArgs(const std::string& exe, int port, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {exe, "--app", "--port", std::to_string(port)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

// A copy of the host whose version note says `version`, made by objcopy.
void writeHostWithVersion(const fs::path& target, const std::string& version, const fs::path& work) {
  // An ELF note: a 12-byte header, the name in 8 bytes and a 32-byte descriptor, 52 bytes in all.
  // The name length of 7 counts the NUL after "Tavora"; that NUL, the padding and what the version
  // leaves unused come from the zero fill.
  std::string note(12 + 8 + 32, '\0');
  const uint32_t head[3] = {7, 32, 1};
  std::memcpy(note.data(), head, sizeof head);
  std::memcpy(note.data() + 12, "Tavora", 6);
  // Offset 20 is 12 + 8, the start of the descriptor. The copy has no bound of its own, so a
  // version must fit in 32 bytes; "2.0.99" takes 6.
  std::memcpy(note.data() + 20, version.data(), version.size());
  testsupport::writeFile(work / "note.bin", note);
  const fs::path tmp = target.string() + ".new";
  const auto r = runProcess({"/usr/bin/objcopy", "--update-section", ".note.tavora.version=" + (work / "note.bin").string(),
                             TEST_HOST_EXE, tmp.string()});
  ASSERT_EQ(0, r.exitCode) << r.err;
  // The mode is set before the rename, so the target is executable from the moment it appears
  // under its final name. The running host keeps the old file and is not touched by the swap.
  fs::permissions(tmp, fs::perms(0755), fs::perm_options::replace);
  fs::rename(tmp, target);  // as an installer replaces a file in use
}

// Reads the number after the first match of the prefix: "nueva instancia pid 4321)" gives 4321, as
// atoi stops at the bracket. No match gives 0, which callers must reject before kill, where 0
// would mean the caller's own process group.
int pidFromLine(const std::string& log, const std::string& prefix) {
  const size_t at = log.find(prefix);
  if (at == std::string::npos) return 0;
  return std::atoi(log.c_str() + at + prefix.size());
}

}  // namespace

TEST(AppProcesses, SecondStartWakesTheFirstOrJustExitsWithStartup) {
  testsupport::XvfbServer x;
  IsolatedEnv env;
  auto vars = env.vars();
  // The first host and xdotool get this display; the later starts run with the plain environment,
  // since they hand over to the first and exit.
  vars["DISPLAY"] = x.display();
  const int port = servertest::freePortPair().first;
  ChildProcess first(appArgs(TEST_HOST_EXE, port, {"--startup"}), vars);
  ASSERT_TRUE(waitForDayLog(env, kServing, 20s)) << testsupport::allDayLogs(env) << first.errSoFar();

  const auto quiet = runProcess({TEST_HOST_EXE, "--startup"}, env.vars(), 20s);
  EXPECT_EQ(0, quiet.exitCode) << quiet.err;
  EXPECT_EQ(1u, countInDayLogs(env, "Ya hay una instancia en esta sesi\xc3\xb3n; saliendo (arranque --startup)"));
  // A wake-up sent by mistake would reach the log a little later, so the test pauses before it
  // counts zero.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(0u, countInDayLogs(env, "WebView2 no disponible")) << "the first one is not disturbed";

  const auto second = runProcess({TEST_HOST_EXE}, env.vars(), 20s);
  EXPECT_EQ(0, second.exitCode) << second.err;
  EXPECT_EQ(1u, countInDayLogs(env, "Ya hay una instancia en esta sesi\xc3\xb3n; enfocando la existente y saliendo"));
  ASSERT_TRUE(waitForDayLog(env, "[WARN] [WebView2] CreateCoreWebView2Environment fallo (respaldo GDI)", 10s));
  EXPECT_TRUE(waitForDayLog(env, "Vista de estado GDI creada (respaldo)", 5s));
  // The status window is on the X display.
  bool shown = false;
  // The log line can come before the window is mapped, and xdotool fails when it finds none, so
  // the search is repeated up to 50 times, 100 ms apart.
  for (int i = 0; i < 50 && !shown; ++i) {
    const auto r = runProcess({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "Estado"}, vars, 5s);
    shown = r.exitCode == 0 && !r.out.empty();
    if (!shown) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(shown);

  const auto r = first.stop(SIGTERM);
  EXPECT_EQ(0, r.exitCode) << r.err;
  EXPECT_EQ(1u, countInDayLogs(env, "Salida del Host_Nativo (modo app)"));
}

TEST(AppProcesses, ConsoleIsHandedOverBetweenSessions) {
  IsolatedEnv a;
  IsolatedEnv b;
  testsupport::TempDir sessions;
  testsupport::writeFile(sessions / "console", "1\n");
  testsupport::writeFile(sessions / "console-uid", "0\n");
  auto varsA = a.vars();
  varsA["TAVORA_FAKE_SESSION_DIR"] = sessions.path().string();
  varsA["TAVORA_FAKE_SESSION_ID"] = "1";
  auto varsB = b.vars();
  // B keeps the rest of its own environment, as another user would, but shares the data folder,
  // the lock directory and the session files with A. That is why lines from both hosts are read
  // through a below.
  for (const char* shared : {"ProgramData", "TAVORA_GLOBAL_LOCK_DIR", "TAVORA_FAKE_SESSION_DIR"}) varsB[shared] = varsA[shared];
  varsB["TAVORA_FAKE_SESSION_ID"] = "2";
  const int port = servertest::freePortPair().first;

  ChildProcess hostA(appArgs(TEST_HOST_EXE, port, {"--startup"}), varsA);
  ASSERT_TRUE(waitForDayLog(a, kServing, 20s)) << testsupport::allDayLogs(a);
  ChildProcess hostB(appArgs(TEST_HOST_EXE, port, {"--startup"}), varsB);
  ASSERT_TRUE(waitForDayLog(a, "sesionActual=2 consolaActiva=1", 20s)) << testsupport::allDayLogs(a);
  EXPECT_TRUE(waitForDayLog(a, "Puertos: ws " + std::to_string(port), 5s)) << "B adopts A's pair";
  // One line per host. The " /" after the port keeps 4100 from matching a line about 41000.
  EXPECT_EQ(2u, countInDayLogs(a, "Puertos: ws " + std::to_string(port) + " /"));

  // Moves the console to another session and waits until serving has started once more.
  // servedBefore is the number of serving lines already in the log: 1 from A's start, then 2 once
  // B has served, so the last switch must bring it to 3.
  const auto switchTo = [&](const char* id, size_t servedBefore) {
    testsupport::writeFile(sessions / "console.tmp", std::string(id) + "\n");
    // Written aside and renamed, so a host that reads the console file in between sees the old or
    // the new session, not an empty file.
    fs::rename(sessions / "console.tmp", sessions / "console");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(waitForDayLog(a, "WTS_CONSOLE_DISCONNECT: liberar", 5s));
    bool served = false;
    // The loop waits up to 5 s although the limit checked below is 3 s, so a slow handover is
    // reported as slow and not as missing.
    while (!served && std::chrono::steady_clock::now() - start < 5s) {
      served = countInDayLogs(a, kServing) > servedBefore;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(served) << testsupport::allDayLogs(a);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "served within about a second of the switch";
    servertest::RawClient c;
    EXPECT_TRUE(c.connect(port)) << "the adopted pair is served";
  };
  switchTo("2", 1);
  EXPECT_EQ(1u, countInDayLogs(a, "WTS_CONSOLE_CONNECT: adquirir"));
  EXPECT_EQ(1u, countInDayLogs(a, "Servidor detenido y consola liberada"));
  switchTo("1", 2);
  // The release line of the first switch is still in the log when the second switch waits for it;
  // this count of 2 is what shows that B released as well.
  EXPECT_EQ(2u, countInDayLogs(a, "WTS_CONSOLE_DISCONNECT: liberar"));
  EXPECT_EQ(2u, countInDayLogs(a, "WTS_CONSOLE_CONNECT: adquirir"));
  // A waiting line, when one was needed, once per wait.
  EXPECT_LE(countInDayLogs(a, "esperando a que el due\xc3\xb1o anterior libere") +
                countInDayLogs(a, "Puerto a\xc3\xban ocupado por el due\xc3\xb1o anterior"),
            2u);
  hostA.stop(SIGTERM);
  hostB.stop(SIGTERM);
}

// A second start makes the running host look at its executable at once.
TEST(AppProcesses, RestartIntoANewerExecutable) {
  // The first two rows must end in a restart, the other three in the old host staying: nothing
  // newer, a file that cannot be executed, or an installation in progress.
  const struct {
    const char* label;
    std::string version;
    bool executable;
    bool installerRunning;
    bool portOnCommandLine = false;
  } cases[] = {{"newer", "2.0.99", true, false},
               {"newer, started with --port and --log-level", "2.0.99", true, false, true},
               {"same version", "2.0.21", true, false},
               {"newer, cannot start", "2.0.99", false, false},
               {"newer, an installation runs", "2.0.99", true, true}};
  for (const auto& c : cases) {
    IsolatedEnv env;
    const fs::path exe = env.root() / "install" / "tavora_vedoze_host";
    fs::create_directories(exe.parent_path());
    fs::copy_file(TEST_HOST_EXE, exe);
    fs::copy_file(TEST_LIBRARY_SO, exe.parent_path() / fs::path(TEST_LIBRARY_SO).filename());
    // The port comes from the machine policy, or from the command line,
    // which the new instance is given again.
    const auto [port, wssPort] = servertest::freePortPair();
    // setValue below runs in this process, not in the host, so the environment has to be applied
    // here first.
    env.apply();
    std::vector<std::string> argv = {exe.string(), "--startup"};
    if (c.portOnCommandLine) {
      argv.insert(argv.end(), {"--port", std::to_string(port), "--log-level", "DEBUG"});
    } else {
      tavora::platform::Registry::setValue(tavora::platform::Registry::Hive::Machine, "SOFTWARE\\TavoraVedoze",
                                           "HttpPort", tavora::platform::RegValue::dword(static_cast<uint32_t>(port)));
      // The wss port too: left to its default (8443), it would be shared
      // by every copy of this test running at once.
      tavora::platform::Registry::setValue(tavora::platform::Registry::Hive::Machine, "SOFTWARE\\TavoraVedoze",
                                           "HttpsPort", tavora::platform::RegValue::dword(static_cast<uint32_t>(wssPort)));
    }
    ChildProcess host(argv, env.vars());
    ASSERT_TRUE(waitForDayLog(env, kServing, 20s)) << c.label << testsupport::allDayLogs(env);

    std::unique_ptr<ChildProcess> installer;
    if (c.installerRunning) {
      // Plays a running installation by holding an exclusive flock for 60 s, longer than the log
      // waits below. "holding" is printed after the lock is taken, and the host must not be made
      // to look before that.
      installer = std::make_unique<ChildProcess>(std::vector<std::string>{
          "/usr/bin/python3", "-c",
          "import fcntl,os,sys,time\n"
          "fd=os.open(sys.argv[1],os.O_RDWR|os.O_CREAT,0o666)\n"
          "fcntl.flock(fd,fcntl.LOCK_EX)\n"
          "print('holding',flush=True)\n"
          "time.sleep(60)\n",
          (env.root() / "global" / "_MSIExecute.lock").string()});
      ASSERT_TRUE(installer->waitForOutput("holding", 10s));
    }
    // The file is replaced before the second start, because that start is what makes the host look
    // at it. The same-version row replaces it too, so there the file differs but the version does
    // not.
    writeHostWithVersion(exe, c.version, env.root());
    if (!c.executable) fs::permissions(exe, fs::perms(0644), fs::perm_options::replace);
    // Started from TEST_HOST_EXE and not from exe, which has no execute permission in one row. It
    // wakes the running host and exits.
    const auto second = runProcess({TEST_HOST_EXE}, env.vars(), 20s);
    EXPECT_EQ(0, second.exitCode) << c.label;

    if (c.version == "2.0.99" && c.executable && !c.installerRunning) {
      // The literal is split after the escaped letter because a hex escape takes in the hex digits
      // that follow, and the "a" would be read as one. Version 2.0.99 is logged with four parts.
      const std::string line = "Versi\xc3\xb3n 2.0.99.0 instalada mientras corr\xc3\xad" "a la 2.0.21: reiniciando (nueva instancia pid ";
      ASSERT_TRUE(waitForDayLog(env, line, 10s)) << testsupport::allDayLogs(env);
      // The new instance is started by the old host and not by a ChildProcess, so its pid from the
      // log is the handle for inspecting and ending it.
      const int pid = pidFromLine(testsupport::allDayLogs(env), "nueva instancia pid ");
      ASSERT_GT(pid, 0);
      // Arguments in /proc are separated by NULs and the last one ends with a NUL too, so after
      // the replacement the trailing space in carried matches even at the end.
      std::string cmdline = testsupport::readFile("/proc/" + std::to_string(pid) + "/cmdline");
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      const std::string carried = " --port " + std::to_string(port) + " --log-level DEBUG ";
      // Checked both ways: the options must be carried over when they were given and must not
      // appear when the port came from the policy.
      EXPECT_EQ(c.portOnCommandLine, cmdline.find(carried) != std::string::npos) << cmdline;
      const auto old = host.stop(0, 15s);  // it quits by itself
      EXPECT_EQ(0, old.exitCode);
      // "ha terminado" or, when it was gone before the new one looked, "ya había terminado".
      EXPECT_TRUE(waitForDayLog(env, "Reinicio tras actualizar: la instancia anterior ", 20s))
          << testsupport::allDayLogs(env);
      EXPECT_TRUE(waitForDayLog(env, "Servidor detenido y consola liberada", 1s));
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (countInDayLogs(env, kServing) < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
      EXPECT_EQ(2u, countInDayLogs(env, kServing)) << "the new one serves";
      servertest::RawClient client;
      EXPECT_TRUE(client.connect(port)) << c.label << ": on the same port";
      ::kill(pid, SIGTERM);
      EXPECT_TRUE(waitForDayLog(env, "Salida del Host_Nativo (modo app)", 20s));
      continue;
    }
    if (c.installerRunning) {
      EXPECT_TRUE(waitForDayLog(env, "[INFO] [Update] Reinicio tras actualizar en espera: hay una instalaci\xc3\xb3n de Windows Installer en curso", 10s))
          << testsupport::allDayLogs(env);
    } else if (c.executable) {
      EXPECT_TRUE(waitForDayLog(env, "[DEBUG] [Update] El exe ha cambiado en disco pero sigue siendo la versi\xc3\xb3n 2.0.21.0: no hace falta reiniciar", 10s))
          << testsupport::allDayLogs(env);
    } else {
      // Error 13 is EACCES, the answer to executing a file with mode 0644.
      EXPECT_TRUE(waitForDayLog(env, "[WARN] [Update] Versi\xc3\xb3n 2.0.99.0 instalada, pero no se pudo lanzar la nueva instancia (error 13); se sigue con la 2.0.21 hasta el pr\xc3\xb3ximo reinicio", 10s))
          << testsupport::allDayLogs(env);
    }
    // Either way the old host shows its status window and keeps serving.
    EXPECT_TRUE(waitForDayLog(env, "Vista de estado GDI creada (respaldo)", 5s));
    servertest::RawClient client;
    EXPECT_TRUE(client.connect(port)) << c.label;
    const auto r = host.stop(SIGTERM);
    EXPECT_EQ(0, r.exitCode) << c.label;
    // Counted after the host has stopped, so that a late line would be caught.
    EXPECT_EQ(0u, countInDayLogs(env, "Reinicio tras actualizar: la instancia anterior")) << c.label << ": no new instance";
  }
}
