// The update applier run as the update task runs it: a pending installer in
// the Updates folder, the applier in the install folder, and a stand-in
// host there that records who started it and with what environment.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <thread>

#include "host/platform/install/installer.h"
#include "host/platform/install/scheduled_task.h"
#include "host/platform/session/user_session.h"
#include "host/update/update_apply.h"
#include "host/update/update_store.h"
#include "host/update/updatecoord.h"
#include "update_fixture.h"

using namespace testsupport;
using namespace tavora;
using updatetest::UpdateMachine;
namespace fs = std::filesystem;

namespace {

constexpr const char* kName = "TavoraVedoze-Setup-2.0.22.msi";
constexpr uint32_t kNobody = 65534;

// A stand-in host: records its uid, working folder and environment.
std::string hostScript(const fs::path& marker) {
  return "#!/bin/sh\n{ id -u; pwd; env; } > '" + (marker / "ran.tmp").string() + "' && mv '" +
         (marker / "ran.tmp").string() + "' '" + (marker / "ran").string() + "'\n";
}

struct Applier {
  UpdateMachine m;
  fs::path app;     // the install folder, holding the applier and the host
  fs::path marker;  // where the stand-in host reports

  Applier() {
    app = m.env.root() / "install";
    marker = m.env.root() / "marker";
    fs::create_directories(marker);
    // The relaunched host runs as another user: it must reach its program
    // and its marker folder.
    fs::permissions(m.env.root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(marker, fs::perms::all);
    fs::copy_file(TEST_UPDATER_EXE, app / "tavora_updater");
    writeFile(app / "tavora_vedoze_host", hostScript(marker));
    fs::permissions(app / "tavora_vedoze_host", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec |
                                                    fs::perms::group_read | fs::perms::group_exec);
    setConsoleUser(kNobody);
  }
  void setConsoleUser(std::optional<uint32_t> uid) {
    const fs::path f = m.env.root() / "session" / "console-uid";
    if (uid) {
      writeFile(f, std::to_string(*uid) + "\n");
    } else {
      fs::remove(f);
    }
  }
  // Puts file into the Updates folder under name and records it as pending.
  fs::path pend(const fs::path& file, const std::string& version = "2.0.22", const std::string& name = kName) {
    const fs::path target = m.updatesDir() / name;
    fs::copy_file(file, target, fs::copy_options::overwrite_existing);
    EXPECT_TRUE(updatecoord::writePendingUpdate(version, target.wstring(), "sha"));
    return target;
  }
  ProcessResult apply(const std::vector<std::string>& args = {"--apply-update"}) {
    std::vector<std::string> argv = {(app / "tavora_updater").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv, m.env.vars(), std::chrono::seconds(120));
  }
  // What the relaunched host recorded, once it ran (empty when it did not).
  std::string relaunched(std::chrono::milliseconds wait = std::chrono::seconds(15)) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      if (fs::exists(marker / "ran")) return readFile(marker / "ran");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
  }
  bool pendingLeft() const { return fs::exists(m.updatesDir() / "pending.json"); }
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(Applier, AnythingButItsTwoOptionsEndsWithTwoAndWritesNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"--Apply-Update"}, {"--apply-update=1"}, {"/apply-update"}, {"--configure"}, {"apply-update"}, {""},
  };
  for (const auto& args : cases) {
    IsolatedEnv env;
    std::vector<std::string> argv = {TEST_UPDATER_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = runProcess(argv, env.vars());
    const std::string label = args.empty() ? "(none)" : args[0];
    EXPECT_EQ(2, r.exitCode) << label;
    EXPECT_EQ("", r.out + r.err) << label;
    EXPECT_FALSE(fs::exists(env.dataDir() / "Logs")) << label;
  }
}

// The privileged program carries no HTTP client and no toolkit.
TEST(Applier, NeedsNoHttpClientOrToolkit) {
  const auto r = runProcess({"/usr/bin/readelf", "-d", TEST_UPDATER_EXE});
  ASSERT_EQ(0, r.exitCode) << r.err;
  ASSERT_TRUE(has(r.out, "(NEEDED)")) << r.out;
  for (const char* lib : {"libcurl", "libX11", "libcairo", "libhidapi", "libgdk_pixbuf", "libvelmora", "libssl"}) {
    EXPECT_FALSE(has(r.out, lib)) << lib << "\n" << r.out;
  }
}

// The whole road: the host finds the update at start and starts the task;
// the task runs the applier, which installs the package and brings the new
// host back as the console user.
TEST(Applier, HostStartTaskInstallAndRelaunch) {
  Applier a;
  testsupport::MsiOptions o;
  o.version = "2.0.22";
  o.payload = "new payload";
  o.files = {{"tavora_vedoze_host", hostScript(a.marker) + "# 2.0.22\n"}};
  const fs::path pending = a.pend(a.m.package(kName, o, &a.m.publisher));
  fs::create_directories(a.m.env.dataDir() / "Tasks");
  writeFile(a.m.env.dataDir() / "Tasks" / "TavoraVedozeUpdater.json",
            nlohmann::json({{"command", (a.app / "tavora_updater").string()}, {"args", {"--apply-update"}}}).dump());

  auto vars = a.m.env.vars();
  vars["TAVORA_TEST_NOISE"] = "1";  // not a location: the relaunched host never sees it
  // The console's display and bus reach the relaunched host.
  vars["DISPLAY"] = ":97";
  vars["XAUTHORITY"] = (a.m.env.root() / "xauth").string();
  vars["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (a.m.env.root() / "bus").string();
  const auto start = runProcess({TEST_HOST_EXE, "--serve"}, vars);
  EXPECT_EQ(0, start.exitCode) << start.out << start.err;
  EXPECT_EQ("Tavora Vedoze (host nativo) v2.0.21\n"
            "[update] Actualización v2.0.22 pendiente; aplicándola antes de arrancar...\n",
            start.out);

  const std::string who = a.relaunched(std::chrono::seconds(60));
  ASSERT_FALSE(who.empty()) << a.m.logs();
  const auto env = lines(who);
  EXPECT_EQ(std::to_string(kNobody), env[0]);
  EXPECT_EQ(a.app.string(), env[1]);
  for (const std::string& want :
       {std::string("USER=nobody"), std::string("PATH=/usr/local/bin:/usr/bin:/bin"),
        std::string("XDG_RUNTIME_DIR=/run/user/65534"), "ProgramData=" + (a.m.env.root() / "ProgramData").string(),
        "TAVORA_INSTALL_DIR=" + a.app.string(), std::string("DISPLAY=:97"),
        "XAUTHORITY=" + (a.m.env.root() / "xauth").string(),
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (a.m.env.root() / "bus").string()}) {
    EXPECT_NE(env.end(), std::find(env.begin(), env.end(), want)) << want << "\n" << who;
  }
  EXPECT_FALSE(has(who, "TAVORA_TEST_NOISE")) << who;

  const std::string log = a.m.logs();
  const std::string subject = "CN=" + updatetest::kLegalName + ", O=" + updatetest::kLegalName + ", C=ES";
  for (const std::string& want :
       {std::string("[INFO] [Update] Tarea de actualización SYSTEM disparada (schtasks /Run)\n"),
        std::string("[INFO] [Update] --apply-update: aplicando actualización (contexto SYSTEM)\n"),
        "[INFO] [Update] MSI pendiente verificado: v2.0.22, firmado por " + subject + " (huella ",
        std::string("[INFO] [Update] msiexec finalizó con código 0\n"),
        std::string("[INFO] [Update] Host relanzado en la sesión del usuario tras actualizar\n")}) {
    EXPECT_TRUE(has(log, want)) << want << "\n" << log;
  }
  EXPECT_FALSE(fs::exists(pending));
  EXPECT_FALSE(a.pendingLeft());
  EXPECT_EQ("new payload", readFile(a.app / "payload.txt"));
  EXPECT_TRUE(has(readFile(a.app / "tavora_vedoze_host"), "# 2.0.22"));
  EXPECT_EQ(0644u, static_cast<unsigned>(fs::status(a.app / "payload.txt").permissions()));
  EXPECT_EQ(0755u, static_cast<unsigned>(fs::status(a.app / "tavora_vedoze_host").permissions()));
  const auto products = platform::installedProducts();
  ASSERT_EQ(1u, products.size());
  EXPECT_EQ("2.0.22", products[0].version);
  EXPECT_TRUE(fs::is_empty(a.m.env.root() / "applier-tmp"));
}

// Refusals by the copy and by the package checks: pending.json goes, the
// refused file stays, nothing is installed, and the host comes back.
TEST(Applier, RefusedPackagesStillBringTheHostBack) {
  struct Case {
    const char* label;
    std::function<void(Applier&)> setUp;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"symlink",
       [](Applier& a) {
         const fs::path good = a.m.package("elsewhere.msi", "2.0.22", &a.m.publisher);
         a.pend(good);
         fs::remove(a.m.updatesDir() / kName);
         fs::create_symlink(good, a.m.updatesDir() / kName);
       },
       "no se pudo copiar de forma segura (es un enlace o un directorio)"},
      {"hard link",
       [](Applier& a) {
         const fs::path target = a.pend(a.m.package("hl.msi", "2.0.22", &a.m.publisher));
         fs::create_hard_link(target, a.m.work.path() / "second-name.msi");
       },
       "no se pudo copiar de forma segura (tiene varios enlaces duros)"},
      {"oversized",
       [](Applier& a) {
         const fs::path target = a.pend(a.m.package("big.msi", "2.0.22", &a.m.publisher));
         fs::resize_file(target, updatecoord::kMaxPendingInstallerBytes + 1);
       },
       "no se pudo copiar de forma segura (supera el tamaño máximo)"},
      {"foreign product",
       [](Applier& a) {
         testsupport::MsiOptions o;
         o.upgradeCode = "{11111111-2222-3333-4444-555555555555}";
         a.pend(a.m.package("other.msi", o, &a.m.publisher));
       },
       "no es un paquete de este producto (UpgradeCode '{11111111-2222-3333-4444-555555555555}')"},
      {"unsigned", [](Applier& a) { a.pend(a.m.package("raw.msi", "2.0.22", nullptr)); },
       "firma Authenticode ausente, no confiable o de un editor inesperado (se esperaba CN=" + updatetest::kLegalName +
           ", O=" + updatetest::kLegalName + ", C=ES; se encontró '<sin firma>')"},
      {"not announced",
       [](Applier& a) { a.pend(a.m.package("newer.msi", "2.0.23", &a.m.publisher), "2.0.22"); },
       "la versión del paquete (2.0.23) no coincide con la anunciada (2.0.22)"},
      {"not newer",
       [](Applier& a) {
         a.pend(a.m.package("old.msi", "2.0.21", &a.m.publisher), "2.0.22");
       },
       "la versión del paquete (2.0.21) no es posterior a la instalada (2.0.21)"},
  };
  for (const auto& c : cases) {
    Applier a;
    c.setUp(a);
    const auto r = a.apply();
    EXPECT_EQ(1, r.exitCode) << c.label;
    const std::string log = a.m.logs();
    EXPECT_TRUE(has(log, "[ERROR] [Update] MSI pendiente RECHAZADO: " + c.reason + ". No se instala.\n"))
        << c.label << "\n" << log;
    EXPECT_FALSE(a.pendingLeft()) << c.label;
    EXPECT_TRUE(fs::exists(fs::symlink_status(a.m.updatesDir() / kName))) << c.label << ": the refused file stays";
    EXPECT_FALSE(fs::exists(a.app / "payload.txt")) << c.label;
    EXPECT_FALSE(a.relaunched().empty()) << c.label << "\n" << log;
    EXPECT_TRUE(has(a.m.logs(), "[INFO] [Update] Host relanzado en la sesión del usuario sin actualizar (se sigue con "
                                "la 2.0.21)\n"))
        << c.label << "\n" << a.m.logs();
    EXPECT_FALSE(has(a.m.logs(), "tras actualizar")) << c.label;
    EXPECT_TRUE(fs::is_empty(a.m.env.root() / "applier-tmp")) << c.label;
  }
}

TEST(Applier, OutcomesWithoutAnInstallation) {
  {  // nothing pending: the two lines and nothing else, no relaunch
    Applier a;
    const auto r = a.apply();
    EXPECT_EQ(0, r.exitCode);
    const auto log = lines(a.m.logs());
    ASSERT_EQ(2u, log.size()) << a.m.logs();
    EXPECT_TRUE(has(log[0], "[INFO] [Update] --apply-update: aplicando actualización (contexto SYSTEM)"));
    EXPECT_TRUE(has(log[1], "[INFO] [Update] No hay actualización pendiente; nada que aplicar"));
    EXPECT_TRUE(a.relaunched(std::chrono::milliseconds(500)).empty());
  }
  {  // the installation fails: 1603, and the update is not retried
    Applier a;
    const fs::path pending = a.pend(a.m.package(kName, "2.0.22", &a.m.publisher));
    writeFile(a.m.env.root() / "blocked", "");
    auto vars = a.m.env.vars();
    vars["TAVORA_INSTALL_DIR"] = (a.m.env.root() / "blocked" / "install").string();
    const auto r = runProcess({(a.app / "tavora_updater").string(), "--apply-update"}, vars, std::chrono::seconds(120));
    EXPECT_EQ(1603 % 256, r.exitCode);  // a process exit code keeps 8 bits here
    EXPECT_TRUE(has(a.m.logs(), "[ERROR] [Update] msiexec finalizó con código 1603\n")) << a.m.logs();
    EXPECT_TRUE(has(a.m.logs(), "[ERROR] [Update] Causa del error del instalador: no se pudo crear la carpeta de "
                                "instalación " + (a.m.env.root() / "blocked" / "install").string() + "\n"))
        << a.m.logs();
    EXPECT_FALSE(a.pendingLeft());
    EXPECT_FALSE(fs::exists(pending));
    EXPECT_FALSE(a.relaunched().empty());
    EXPECT_TRUE(has(a.m.logs(), "Host relanzado en la sesión del usuario sin actualizar")) << a.m.logs();
  }
  {  // no private folder: everything stays for a later run
    Applier a;
    const fs::path pending = a.pend(a.m.package(kName, "2.0.22", &a.m.publisher));
    auto vars = a.m.env.vars();
    vars["TAVORA_APPLIER_TMP"] = (a.m.env.root() / "missing").string();
    const auto r = runProcess({(a.app / "tavora_updater").string(), "--apply-update"}, vars, std::chrono::seconds(120));
    EXPECT_EQ(1, r.exitCode);
    EXPECT_TRUE(has(a.m.logs(), "[ERROR] [Update] No se pudo crear el directorio privado de aplicación (error 2); se "
                                "reintentará\n"))
        << a.m.logs();
    EXPECT_TRUE(a.pendingLeft());
    EXPECT_TRUE(fs::exists(pending));
    EXPECT_FALSE(a.relaunched().empty());
  }
  {  // nobody at the console: installed, the host waits for the next logon
    Applier a;
    a.setConsoleUser(std::nullopt);
    a.pend(a.m.package(kName, "2.0.22", &a.m.publisher));
    EXPECT_EQ(0, a.apply().exitCode);
    EXPECT_TRUE(has(a.m.logs(), "[WARN] [Update] Sin sesión de consola activa; el host arrancará al próximo login "
                                "(HKLM\\Run)\n"))
        << a.m.logs();
    EXPECT_TRUE(a.relaunched(std::chrono::milliseconds(500)).empty());
  }
}

// Two appliers at once: the second waits for the first, then finds the
// update applied and nothing pending, so it installs and relaunches nothing.
TEST(Applier, TwoAtOnceApplyOnce) {
  Applier a;
  a.pend(a.m.package(kName, "2.0.22", &a.m.publisher));
  const std::vector<std::string> argv = {(a.app / "tavora_updater").string(), "--apply-update"};
  testsupport::ChildProcess first(argv, a.m.env.vars());
  testsupport::ChildProcess second(argv, a.m.env.vars());
  const auto r1 = first.stop(0, std::chrono::seconds(120));
  const auto r2 = second.stop(0, std::chrono::seconds(120));
  EXPECT_EQ(0, r1.exitCode);
  EXPECT_EQ(0, r2.exitCode);
  const std::string log = a.m.logs();
  auto count = [&](const std::string& part) {
    size_t n = 0;
    for (size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(1u, count("msiexec finalizó con código 0")) << log;
  EXPECT_EQ(1u, count("Host relanzado en la sesión del usuario tras actualizar")) << log;
  EXPECT_EQ(1u, count("No hay actualización pendiente; nada que aplicar")) << log;
  EXPECT_FALSE(a.relaunched().empty());
}

// The day's log in the shared Logs folder is used only when it is a plain
// file of one name; otherwise the applier logs to its own folder.
TEST(Applier, NeverFollowsTheSharedLogFile) {
  char date[16];
  const std::time_t now = std::time(nullptr);
  std::strftime(date, sizeof date, "%Y-%m-%d", std::localtime(&now));
  const std::string dayName = std::string("tavora-native-") + date + ".log";
  for (const char* kind : {"symlink", "hard link", "fifo"}) {
    Applier a;
    const fs::path day = a.m.env.dataDir() / "Logs" / dayName;
    fs::remove(day);
    const fs::path victim = a.m.work.path() / "victim";
    writeFile(victim, "untouched");
    if (std::string(kind) == "symlink") fs::create_symlink(victim, day);
    if (std::string(kind) == "hard link") fs::create_hard_link(victim, day);
    if (std::string(kind) == "fifo") {
      ASSERT_EQ(0, mkfifo(day.c_str(), 0666));
    }
    const auto r = a.apply();
    EXPECT_EQ(0, r.exitCode) << kind;
    EXPECT_EQ("untouched", readFile(victim)) << kind;
    const fs::path own = a.m.env.root() / "privileged-log";
    EXPECT_EQ(0700u, static_cast<unsigned>(fs::status(own).permissions()) & 0777u) << kind;
    const std::string log = readFile(own / dayName);
    EXPECT_TRUE(has(log, "No hay actualización pendiente; nada que aplicar")) << kind << ": " << log;
  }
}

// The copy is judged on the opened file: each refusal has its reason.
TEST(Applier, SafeCopyOfThePendingInstaller) {
  UpdateMachine m;
  const fs::path updates = m.updatesDir();
  const fs::path outside = m.work.path() / "outside.msi";
  writeFile(outside, "elsewhere");
  struct Case {
    const char* label;
    std::function<fs::path()> source;
    std::string reason;  // empty: copied
  };
  const std::vector<Case> cases = {
      {"plain", [&] { writeFile(updates / "a.msi", "abc"); return updates / "a.msi"; }, ""},
      {"exactly the limit",
       [&] {
         writeFile(updates / "limit.msi", "");
         fs::resize_file(updates / "limit.msi", updatecoord::kMaxPendingInstallerBytes);
         return updates / "limit.msi";
       },
       ""},
      {"one byte more",
       [&] {
         writeFile(updates / "over.msi", "");
         fs::resize_file(updates / "over.msi", updatecoord::kMaxPendingInstallerBytes + 1);
         return updates / "over.msi";
       },
       "supera el tamaño máximo"},
      {"directory", [&] { fs::create_directory(updates / "d.msi"); return updates / "d.msi"; },
       "es un enlace o un directorio"},
      {"fifo", [&] { mkfifo((updates / "f.msi").c_str(), 0666); return updates / "f.msi"; },
       "es un enlace o un directorio"},
      {"symlink inside", [&] { fs::create_symlink(outside, updates / "l.msi"); return updates / "l.msi"; },
       "es un enlace o un directorio"},
      {"outside the folder", [&] { return outside; }, "su ruta real está fuera del directorio de actualizaciones"},
      {"folder with another case",
       [&] {
         fs::create_directories(m.env.dataDir() / "updates");
         writeFile(m.env.dataDir() / "updates" / "c.msi", "x");
         return m.env.dataDir() / "updates" / "c.msi";
       },
       "su ruta real está fuera del directorio de actualizaciones"},
      {"missing", [&] { return updates / "none.msi"; }, "no se pudo abrir en exclusiva (error 2)"},
  };
  for (const auto& c : cases) {
    const fs::path source = c.source();
    const fs::path dest = m.work.path() / "copy.msi";
    fs::remove(dest);
    std::string reason;
    const bool ok = updatecoord::copyMsiSafely(source.string(), updates.string(), dest.string(), reason);
    EXPECT_EQ(c.reason.empty(), ok) << c.label << ": " << reason;
    EXPECT_EQ(c.reason, reason) << c.label;
    if (ok) {
      EXPECT_EQ(fs::file_size(source), fs::file_size(dest)) << c.label;
    } else {
      EXPECT_FALSE(fs::exists(dest)) << c.label;
    }
  }
  // The copy is made exclusively: something already there is never reused.
  writeFile(m.work.path() / "taken.msi", "old");
  std::string reason;
  EXPECT_FALSE(updatecoord::copyMsiSafely((updates / "a.msi").string(), updates.string(),
                                          (m.work.path() / "taken.msi").string(), reason));
  EXPECT_EQ("no se pudo crear la copia (error 17)", reason);
  EXPECT_EQ("old", readFile(m.work.path() / "taken.msi"));
}

TEST(UpdateTask, StartedFromItsRecord) {
  UpdateMachine m;
  const fs::path tasks = m.env.dataDir() / "Tasks";
  const fs::path record = tasks / "TavoraVedozeUpdater.json";
  const fs::path ran = m.work.path() / "ran";
  fs::create_directories(tasks);
  struct Case {
    const char* label;
    std::string record;  // empty: none
    unsigned mode;
    bool started;
    std::string code;
  };
  const std::string script = (m.work.path() / "task.sh").string();
  writeFile(script, "#!/bin/sh\necho \"$@\" > '" + ran.string() + "'\n");
  fs::permissions(script, fs::perms::owner_all);
  const std::string good = nlohmann::json({{"command", script}, {"args", {"--apply-update"}}}).dump();
  const std::vector<Case> cases = {
      {"no record", "", 0644, false, "1"},
      {"writable by others", good, 0666, false, "1"},
      {"relative command", R"({"command":"tavora_updater","args":["--apply-update"]})", 0644, false, "1"},
      {"missing program", R"({"command":"/nonexistent/tavora_updater"})", 0644, false, "4294967295"},
      {"good", good, 0644, true, ""},
  };
  for (const auto& c : cases) {
    fs::remove(record);
    fs::remove(ran);
    if (!c.record.empty()) {
      writeFile(record, c.record);
      fs::permissions(record, static_cast<fs::perms>(c.mode));
    }
    EXPECT_EQ(c.started, updatecoord::triggerUpdaterTask()) << c.label;
    const std::string log = m.logs();
    if (c.started) {
      // The shell makes the file before it writes the line: wait for the line.
      for (int i = 0; i < 200 && !(fs::exists(ran) && readFile(ran).find('\n') != std::string::npos); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      EXPECT_EQ("--apply-update\n", readFile(ran)) << c.label;
    } else {
      EXPECT_TRUE(has(log, "[WARN] [Update] No se pudo disparar la tarea de actualización (código " + c.code +
                               "); ¿está instalada la tarea TavoraVedozeUpdater?\n"))
          << c.label << "\n" << log;
    }
  }
  EXPECT_TRUE(has(m.logs(), "[INFO] [Update] Tarea de actualización SYSTEM disparada (schtasks /Run)\n"));
}

// Where systemd runs, the task is a service that ordinary users start
// through the polkit rule (CI has no systemd to run it). The command the
// task runs must be one the rule lets them run: the same verb and unit.
TEST(UpdateTask, StartCommandIsWhatThePolkitRuleAllows) {
  const std::string rule = platform::updaterPolkitRule();
  auto quotedAfter = [&](const std::string& key) {
    const size_t at = rule.find(key);
    if (at == std::string::npos) return std::string();
    const size_t open = rule.find('"', at + key.size());
    const size_t close = open == std::string::npos ? open : rule.find('"', open + 1);
    return close == std::string::npos ? std::string() : rule.substr(open + 1, close - open - 1);
  };
  std::vector<std::string> operands;  // the command without its program and options
  const auto cmd = platform::systemctlStartCommand();
  ASSERT_FALSE(cmd.empty());
  EXPECT_EQ(platform::kSystemctlPath, cmd[0]);
  for (size_t i = 1; i < cmd.size(); ++i)
    if (cmd[i].rfind("--", 0) != 0) operands.push_back(cmd[i]);
  EXPECT_EQ((std::vector<std::string>{quotedAfter("action.lookup(\"verb\") =="),
                                      quotedAfter("action.lookup(\"unit\") ==")}),
            operands)
      << rule;
}
