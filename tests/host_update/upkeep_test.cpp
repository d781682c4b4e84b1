// Installation upkeep: the installer layer, removal of the older host,
// auto-start with its page commands, and the task's access for users.
#include <gtest/gtest.h>

#include "host/hostlog.h"
#include "host/platform/install/installer.h"
#include "host/platform/registry.h"
#include "host/platform/install/scheduled_task.h"
#include "host/platform/session/user_session.h"
#include "host/server/message_router.h"
#include "host/update/auto_start.h"
#include "host/update/configure_task.h"
#include "host/update/product_identity.h"
#include "host/update/updatecoord.h"
#include "update_fixture.h"

using namespace testsupport;
using namespace tavora;
using nlohmann::json;
using platform::Registry;
using updatetest::UpdateMachine;
namespace fs = std::filesystem;

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The variable is read on each call, so it follows a later setenv. It must be set before the first
// call, because a path can't be built from the null pointer getenv returns for a missing name.
fs::path install() { return fs::path(std::getenv("TAVORA_INSTALL_DIR")); }

// Versions built with the default upgrade code count as one product line, so installing a second
// one replaces the first. The files given here come on top of payload.txt, which the package
// carries anyway.
MsiOptions product(const std::string& version, std::vector<std::pair<std::string, std::string>> files,
                   const std::string& upgradeCode = updatecoord::kProductUpgradeCode) {
  MsiOptions o;
  o.version = version;
  o.files = std::move(files);
  o.upgradeCode = upgradeCode;
  return o;
}

// Sends one request and expects one reply. A non-void function can't use ASSERT, so the count is
// checked with EXPECT, and an empty list gives a null json instead of calling front() on nothing.
json ask(MessageRouter& r, const json& request) {
  auto replies = r.handleMessage(request);
  EXPECT_EQ(1u, replies.size());
  return replies.empty() ? json() : replies.front();
}

}  // namespace

TEST(Installer, InstallUpgradeAndRemove) {
  UpdateMachine m;
  const fs::path v1 = m.package("v1.msi", product("2.0.22", {{"old.txt", "o"}, {"tool", "#!/bin/sh\n"}}), nullptr);
  ASSERT_EQ(0, platform::installPackage(v1.string()));
  EXPECT_EQ("payload", readFile(install() / "payload.txt"));
  // The permission bits are compared as a whole: the tool must be executable by everyone and
  // writable by its owner alone.
  EXPECT_EQ(0755u, static_cast<unsigned>(fs::status(install() / "tool").permissions()));
  auto products = platform::installedProducts();
  ASSERT_EQ(1u, products.size());
  // Kept for after the upgrade, when this code must no longer be known.
  const std::string firstCode = products[0].productCode;
  // old.txt, tool and the package's own payload.txt.
  EXPECT_EQ(3u, products[0].files.size());

  // The next version replaces the earlier one and drops what it no longer has.
  const fs::path v2 = m.package("v2.msi", product("2.0.23", {{"new.txt", "n"}}), nullptr);
  ASSERT_EQ(0, platform::installPackage(v2.string()));
  EXPECT_FALSE(fs::exists(install() / "old.txt"));
  EXPECT_FALSE(fs::exists(install() / "tool"));
  EXPECT_EQ("n", readFile(install() / "new.txt"));
  products = platform::installedProducts();
  // One record, not two: the upgrade took the place of the 2.0.22 entry.
  ASSERT_EQ(1u, products.size());
  EXPECT_EQ("2.0.23", products[0].version);
  // The upgrade code is spelled out here, so a change to the constant used by product() makes this
  // lookup come back empty.
  EXPECT_EQ((std::vector<std::string>{products[0].productCode}),
            platform::relatedProducts("{6e4b2c1d-9a37-4f0e-b8d5-2c7a1e93f460}"));

  // The upgrade gave the product a new product code and dropped the old one, so the first code is
  // unknown while the second still uninstalls.
  EXPECT_EQ(platform::kMsiUnknownProduct, platform::uninstallProduct(firstCode));
  EXPECT_EQ(0, platform::uninstallProduct(products[0].productCode));
  EXPECT_TRUE(platform::installedProducts().empty());
  EXPECT_FALSE(fs::exists(install() / "payload.txt"));

  // Not a package: a fatal error, nothing recorded.
  writeFile(m.work.path() / "junk.msi", "not an installer");
  EXPECT_EQ(platform::kMsiFatalError, platform::installPackage((m.work.path() / "junk.msi").string()));
  EXPECT_TRUE(platform::installedProducts().empty());
}

TEST(LegacyCleanup, OlderHostIsRemovedAndWhatStaysIsReported) {
  UpdateMachine m;
  // The older generation installs elsewhere, under its own upgrade code.
  const fs::path legacyDir = m.env.root() / "legacy";
  // The last argument lets setenv replace a value that is already there; with 0 the old folder
  // would stay in force.
  setenv("TAVORA_INSTALL_DIR", legacyDir.string().c_str(), 1);
  // With no extra files, payload.txt is the file that decides below whether removal succeeds. The
  // product name is set because the log message quotes it.
  MsiOptions o = product("1.9.0", {}, updatecoord::kLegacyElectronUpgradeCode);
  o.productName = "Tavora Vedoze Electron";
  ASSERT_EQ(0, platform::installPackage(m.package("legacy.msi", o, nullptr).string()));
  // The code isn't known beforehand and is part of an expected log message. at() throws on an
  // empty list, which fails the test at once.
  const std::string code = platform::installedProducts().at(0).productCode;

  // In app mode the clean-up removes it and has nothing to warn about.
  bool warned = false;
  // The checks follow directly, so the clean-up has to finish, its callback included, before this
  // call returns.
  removeLegacyElectronThread([&] { warned = true; });
  EXPECT_FALSE(warned);
  EXPECT_FALSE(fs::exists(legacyDir / "payload.txt"));
  EXPECT_TRUE(platform::installedProducts().empty());
  std::string log = m.logs();
  // The braced list needs one element type, so the plain literals are wrapped in std::string; the
  // second entry already is one through its + code.
  for (const std::string& want :
       {std::string("[INFO] [LegacyCleanup] Detectada instalacion ANTIGUA (Host_Electron). Retirandola para que no "
                    "compita por los puertos 8080/8443...\n"),
        "[INFO] [LegacyCleanup] Retirando instalacion heredada del Host_Electron: Tavora Vedoze Electron " + code + "\n",
        std::string("[INFO] [LegacyCleanup] msiexec /x devolvio 0 (retirada correcta)\n"),
        std::string("[INFO] [LegacyCleanup] Host_Electron retirado correctamente (1)\n")}) {
    EXPECT_TRUE(has(log, want)) << want << log;
  }

  // One that can't be removed (a recorded file is now a folder in use).
  ASSERT_EQ(0, platform::installPackage(m.package("legacy2.msi", o, nullptr).string()));
  fs::remove(legacyDir / "payload.txt");
  // The inner folder is what blocks the removal: an empty directory could still be deleted like a
  // file, one with content can't.
  fs::create_directories(legacyDir / "payload.txt" / "inside");
  // warned is still false from the first run, so this call alone can turn it true.
  removeLegacyElectronThread([&] { warned = true; });
  EXPECT_TRUE(warned);
  log = m.logs();
  // 1603 is Windows Installer's code for a fatal error during installation or removal.
  EXPECT_TRUE(has(log, "[WARN] [LegacyCleanup] msiexec /x devolvio 1603 (no se pudo retirar)\n")) << log;
  EXPECT_TRUE(has(log, "[WARN] [LegacyCleanup] Siguen presentes 1 instalacion(es) del Host_Electron. Conviven dos "
                       "versiones"))
      << log;

  // The command-line mode says the same through its exit code.
  auto r = runProcess({TEST_HOST_EXE, "--remove-legacy-electron"}, m.env.vars());
  // The record of the second package is still there and still can't be removed, hence 1.
  EXPECT_EQ(1, r.exitCode) << r.out << r.err;
  fs::remove_all(legacyDir / "payload.txt");
  // With the blocking folder gone the removal works, even though the recorded file itself no
  // longer exists.
  r = runProcess({TEST_HOST_EXE, "--remove-legacy-electron"}, m.env.vars());
  EXPECT_EQ(0, r.exitCode) << r.out << r.err;
  // The third run finds nothing left, which counts as success too. Standard output holds just the
  // version banner; the outcome goes to the log.
  r = runProcess({TEST_HOST_EXE, "--remove-legacy-electron"}, m.env.vars());
  EXPECT_EQ(0, r.exitCode);
  EXPECT_EQ("Tavora Vedoze (host nativo) v2.0.21\n", r.out);
  EXPECT_TRUE(has(m.logs(), "[INFO] [LegacyCleanup] No hay instalaciones del Host_Electron que retirar\n"));
}

// The inputs are weighed in the order of the columns: the user's opt-out first, then the policy,
// the machine entry and last the user's own entry. The first one that applies gives the reason.
TEST(AutoStart, DecisionTable) {
  struct Row {
    bool optedOut, policy, machine, user;
    // 0 adds the user's entry, 1 removes it, 2 leaves things as they are.
    int action;
    const char* reason;
  };
  // Policy and machine entry come in pairs that differ in the user column: with a user entry there
  // is something to remove (1), without one there isn't (2). An opt-out gives 2 even when the
  // other three are set.
  const Row rows[] = {
      {true, false, false, false, 2, "user-opt-out"},   {true, true, true, true, 2, "user-opt-out"},
      {false, true, false, true, 1, "policy-disabled"}, {false, true, true, false, 2, "policy-disabled"},
      {false, false, true, true, 1, "hklm-managed"},    {false, false, true, false, 2, "hklm-managed"},
      {false, false, false, true, 2, "already-present"}, {false, false, false, false, 0, "default"},
  };
  for (const Row& r : rows) {
    const auto d = decideAutoStart(r.optedOut, r.policy, r.machine, r.user);
    EXPECT_EQ(r.action, d.action) << r.reason;
    EXPECT_EQ(r.reason, d.reason);
  }
}

// Applying the rule against the registry, mirrored in the desktop file.
TEST(AutoStart, ApplyingKeepsTheDesktopEntryInStep) {
  IsolatedEnv env;
  // The registry is used inside this process here, so the isolated variables have to be applied to
  // it before the first access.
  env.apply();
  // The space in the path is deliberate: it makes the quotes needed in both the registry value and
  // the Exec key.
  const std::string exe = "/opt/Tavora Vedoze/tavora_vedoze_host";
  const fs::path desktop = env.root() / "config" / "autostart" / "tavora-vedoze.desktop";
  auto userValue = [] { return Registry::readString(Registry::Hive::User, kRunKey, kRunValueName); };

  // Nothing is registered yet, so the rule adds the entry: the registry value and the desktop file
  // are written together.
  auto d = applyAutoStart(false, exe);
  EXPECT_EQ("default", d.reason);
  EXPECT_EQ("\"" + exe + "\" --startup", userValue().value_or(""));
  EXPECT_EQ(autostartDesktopEntry(exe), readFile(desktop));
  EXPECT_TRUE(has(readFile(desktop), "Exec=\"/opt/Tavora Vedoze/tavora_vedoze_host\" --startup\n"));
  EXPECT_EQ("already-present", applyAutoStart(false, exe).reason);
  // An opt-out means "don't add", not "remove": the entry written above must survive this call.
  // Removing it is the work of the page command tested further down.
  EXPECT_EQ("user-opt-out", applyAutoStart(true, exe).reason);
  EXPECT_TRUE(userValue());

  // A policy stored as text, or as 0, is no policy.
  for (const auto& v : {platform::RegValue::string("1"), platform::RegValue::dword(0)}) {
    Registry::setValue(Registry::Hive::Machine, "SOFTWARE\\TavoraVedoze", "DisableAutoStartup", v);
    EXPECT_FALSE(isAutoStartDisabledByPolicy());
  }
  Registry::setValue(Registry::Hive::Machine, "SOFTWARE\\TavoraVedoze", "DisableAutoStartup",
                     platform::RegValue::dword(1));
  // The user's entry is still there from the first call, so the policy yields 1 (remove) and not
  // 2, and both the value and the desktop file go.
  d = applyAutoStart(false, exe);
  EXPECT_EQ(1, d.action);
  EXPECT_EQ("policy-disabled", d.reason);
  EXPECT_FALSE(userValue());
  EXPECT_FALSE(fs::exists(desktop));

  Registry::deleteValue(Registry::Hive::Machine, "SOFTWARE\\TavoraVedoze", "DisableAutoStartup");
  // Puts the user's entry back once the policy is gone; otherwise the machine case below would
  // have nothing to remove.
  applyAutoStart(false, exe);
  // The text "x" is no real command: the presence of the machine value is enough to count.
  Registry::setValue(Registry::Hive::Machine, kRunKey, kRunValueName, platform::RegValue::expandString("x"));
  EXPECT_EQ("hklm-managed", applyAutoStart(false, exe).reason);
  EXPECT_FALSE(userValue());
  EXPECT_FALSE(fs::exists(desktop));

  // Special characters of the desktop-entry format are escaped.
  EXPECT_TRUE(has(autostartDesktopEntry("/o$p/100%/a\"b"), "Exec=\"/o\\\\$p/100%%/a\\\\\"b\" --startup\n"))
      << autostartDesktopEntry("/o$p/100%/a\"b");
}

TEST(AutoStart, PageCommands) {
  IsolatedEnv env;
  env.apply();
  MessageRouter r;
  const fs::path desktop = env.root() / "config" / "autostart" / "tavora-vedoze.desktop";
  // The lambda returns by value, so the "data" part is copied out before the temporary reply is
  // destroyed.
  auto get = [&] { return ask(r, {{"type", "getAutoStartupEnabled"}})["data"]; };
  // A null argument leaves the field out of the request, which is how the default is tested.
  auto set = [&](json enabled) {
    json req = {{"type", "setAutoStartupEnabled"}, {"id", 4}};
    if (!enabled.is_null()) req["enabled"] = enabled;
    return ask(r, req);
  };
  // The replies are compared as dumped text. nlohmann::json sorts object keys, so the order is
  // fixed: data, id, type. The id 4 is echoed from the request.
  const std::string managed =
      R"({"data":{"message":"El inicio automático lo gestiona la configuración del equipo","success":false},"id":4,"type":"setAutoStartupEnabledResponse"})";
  const std::string ok = R"({"data":{"success":true},"id":4,"type":"setAutoStartupEnabledResponse"})";

  EXPECT_EQ(json({{"enabled", false}, {"managedByWindows", false}}), get());
  EXPECT_EQ(ok, set(nullptr).dump());  // "enabled" defaults to true
  EXPECT_EQ(true, get()["enabled"]);
  EXPECT_TRUE(fs::exists(desktop));
  // Unlike the opt-out in applyAutoStart, switching off here deletes the registry value and the
  // desktop file.
  EXPECT_EQ(ok, set(false).dump());  // off really removes the entry
  EXPECT_EQ(false, get()["enabled"]);
  EXPECT_FALSE(fs::exists(desktop));

  Registry::setValue(Registry::Hive::Machine, "SOFTWARE\\TavoraVedoze", "DisableAutoStartup",
                     platform::RegValue::dword(1));
  // Under the policy even switching on is refused, and the page gets the message to show.
  EXPECT_EQ(managed, set(true).dump());
  Registry::deleteValue(Registry::Hive::Machine, "SOFTWARE\\TavoraVedoze", "DisableAutoStartup");
  Registry::setValue(Registry::Hive::Machine, kRunKey, kRunValueName, platform::RegValue::string("x"));
  // With a machine entry and no policy the two directions differ: off is refused, since the
  // machine entry would still start the host, while on is accepted. The state then reads as
  // enabled, with managedByWindows false.
  EXPECT_EQ(managed, set(false).dump());
  EXPECT_EQ(ok, set(true).dump());
  EXPECT_EQ(json({{"enabled", true}, {"managedByWindows", false}}), get());
  // A text in place of a boolean isn't turned into an error reply: the json exception leaves
  // handleMessage, so the caller has to deal with it.
  EXPECT_THROW(r.handleMessage({{"type", "setAutoStartupEnabled"}, {"enabled", "yes"}}), json::type_error);
}

TEST(AutoStart, SelfTestChangesNothing) {
  IsolatedEnv env;
  // The isolated variables go to the child process, so this test needs no env.apply().
  const auto r = runProcess({TEST_HOST_EXE, "--selftest-autostartup"}, env.vars());
  EXPECT_EQ(0, r.exitCode);
  // The four digits follow the order in the heading. In 0101 the policy and the user's entry are
  // set, giving removed-hkcu; in 0100 there is no user entry, giving skip. The closing summary
  // reads the real state, all zeros in a fresh environment, and only says what would be done.
  const char* expected =
      "Tavora Vedoze (host nativo) v2.0.21\n"
      "[selftest-autostartup] Tabla (userOptedOut,policy,hklmRun,hkcuRun) -> accion:\n"
      "  0000 -> added-hkcu (default)\n  0001 -> skip (already-present)\n  0010 -> skip (hklm-managed)\n"
      "  0011 -> removed-hkcu (hklm-managed)\n  0100 -> skip (policy-disabled)\n  0101 -> removed-hkcu (policy-disabled)\n"
      "  0110 -> skip (policy-disabled)\n  0111 -> removed-hkcu (policy-disabled)\n  1000 -> skip (user-opt-out)\n"
      "  1001 -> skip (user-opt-out)\n  1010 -> skip (user-opt-out)\n  1011 -> skip (user-opt-out)\n"
      "  1100 -> skip (user-opt-out)\n  1101 -> skip (user-opt-out)\n  1110 -> skip (user-opt-out)\n"
      "  1111 -> skip (user-opt-out)\n"
      "[selftest-autostartup] Estado real: policy=0 hklmRun=0 hkcuRun=0 -> decision=added-hkcu (default) [DRY-RUN]\n";
  EXPECT_EQ(expected, r.out);
  // The dry run must leave no trace: no desktop file under config, and no registry file even
  // though the registry was read. is_empty throws if the folder is missing, so config has to exist
  // beforehand.
  EXPECT_TRUE(fs::is_empty(env.root() / "config"));
  EXPECT_FALSE(fs::exists(env.root() / "etc" / "registry.json"));
}

// Serve mode: applyUpdateAndRestart starts the task itself and says when it
// could not; app mode hands the request to its window.
TEST(ApplyUpdateAndRestart, TriggersOrSaysWhy) {
  UpdateMachine m;
  writeFile(m.updatesDir() / "TavoraVedoze-Setup-2.0.22.msi", "x");
  // ASSERT, because the replies below take their version and their pending flag from this record.
  ASSERT_TRUE(updatecoord::writePendingUpdate("2.0.22", (m.updatesDir() / "TavoraVedoze-Setup-2.0.22.msi").wstring(),
                                              "s"));
  MessageRouter r;
  // No trigger is installed yet, so starting the task fails. The update stays pending in the
  // reply, and the same request succeeds further down.
  EXPECT_EQ(
      R"({"data":{"message":"No se pudo disparar la tarea de actualización","pending":true,"status":"error","version":"2.0.22"},"id":2,"type":"updateStatus"})",
      ask(r, {{"type", "applyUpdateAndRestart"}, {"id", 2}}).dump());
  int triggered = 0;
  updatecoord::setUpdaterTaskTriggerForTesting([&] { return ++triggered > 0; });
  const std::string applying =
      R"({"data":{"message":"Aplicando actualización v2.0.22 y reiniciando...","pending":true,"status":"checking","version":"2.0.22"},"id":2,"type":"updateStatus"})";
  EXPECT_EQ(applying, ask(r, {{"type", "applyUpdateAndRestart"}, {"id", 2}}).dump());
  EXPECT_EQ(1, triggered);
  int posted = 0;
  // Once a callback is set, the router calls it and leaves the task alone: posted goes to 1 while
  // triggered stays at 1. The reply is the same in both modes.
  r.applyUpdateCallback = [&] { ++posted; };
  EXPECT_EQ(applying, ask(r, {{"type", "applyUpdateAndRestart"}, {"id", 2}}).dump());
  EXPECT_EQ(1, posted);
  EXPECT_EQ(1, triggered);
  // The hook outlives this test and holds a reference to the local counter, so it has to be
  // cleared before the counter goes out of scope.
  updatecoord::setUpdaterTaskTriggerForTesting({});
  EXPECT_TRUE(has(m.logs(), "[INFO] [Update] Aplicar-y-reiniciar solicitado desde la UI (v2.0.22)\n"));
}

// --configure-task against the task record, and against the systemd unit
// with its polkit rule.
TEST(ConfigureTask, GrantsUsersTheRightToStartTheTask) {
  UpdateMachine m;
  const fs::path record = m.env.dataDir() / "Tasks" / "TavoraVedozeUpdater.json";
  // Each call starts a fresh updater process; what it did is read back from the log and the
  // record.
  auto run = [&] { return runProcess({TEST_UPDATER_EXE, "--configure-task"}, m.env.vars()); };
  const std::string missing = "[ERROR] [Update] --configure-task: GetTask(TavoraVedozeUpdater) falló (0x80070002)\n";
  const std::string already = "[INFO] [Update] --configure-task: los usuarios ya pueden ejecutar la tarea\n";
  const std::string granted =
      "[INFO] [Update] --configure-task: los usuarios pueden ejecutar la tarea (schtasks /Run desde el host)\n";

  // No task record exists yet. 0x80070002 is the HRESULT form of "file not found".
  EXPECT_EQ(1, run().exitCode);
  EXPECT_TRUE(has(m.logs(), missing)) << m.logs();
  fs::create_directories(record.parent_path());
  // The access text gives BU, the built-in users, their rights as a number, where the granted form
  // further down uses letters. The check has to recognise both, otherwise a second grant would be
  // appended.
  writeFile(record, R"j({"command":"/opt/TavoraVedoze/tavora_updater","args":["--apply-update"],"access":"D:(A;;0x1200a9;;;BU)"})j");
  const std::string before = readFile(record);
  EXPECT_EQ(0, run().exitCode);
  EXPECT_TRUE(has(m.logs(), already));
  // Compared as raw text, so even rewriting the same content in another layout would fail.
  EXPECT_EQ(before, readFile(record));
  // Now SY, the system account, is the sole holder of rights, so the grant is really needed.
  writeFile(record, R"j({"command":"/opt/TavoraVedoze/tavora_updater","access":"D:(A;;FA;;;SY)"})j");
  EXPECT_EQ(0, run().exitCode);
  EXPECT_TRUE(has(m.logs(), granted)) << m.logs();
  // The new entry is appended and the system's entry stays in front of it, untouched; the other
  // fields of the record survive the rewrite.
  EXPECT_EQ("D:(A;;FA;;;SY)(A;;GRGX;;;BU)", json::parse(readFile(record))["access"]);
  EXPECT_EQ("/opt/TavoraVedoze/tavora_updater", json::parse(readFile(record))["command"]);

  // Where systemd runs (forced here: CI has none) the grant is the rule.
  platform::setSystemdRunningForTesting(1);
  const fs::path rule = m.env.root() / "polkit" / "50-tavora-vedoze-updater.rules";
  // Without the record, a success below can't come from the task file. The forced systemd state
  // lives in this process, so configureTaskAccess is called directly and not through run().
  fs::remove(record);
  EXPECT_EQ(1, updatecoord::configureTaskAccess());  // no unit installed
  writeFile(m.env.root() / "systemd" / "tavora-vedoze-updater.service", "[Service]\n");
  EXPECT_EQ(0, updatecoord::configureTaskAccess());
  EXPECT_EQ(platform::updaterPolkitRule(), readFile(rule));
  // The rule must name both the unit and the verb, so that users gain the right to start this one
  // service and nothing wider.
  EXPECT_TRUE(has(readFile(rule), "action.lookup(\"unit\") == \"tavora-vedoze-updater.service\""));
  EXPECT_TRUE(has(readFile(rule), "action.lookup(\"verb\") == \"start\""));
  // The second call finds the rule in place and succeeds without a new grant.
  EXPECT_EQ(0, updatecoord::configureTaskAccess());
  // -1 ends the forced state, which would otherwise carry over into later tests of this process.
  platform::setSystemdRunningForTesting(-1);
  const std::string log = m.logs();
  // Both messages are already in the log from the record part, so the search begins at the last
  // grant: "already" has to appear after it, written by the repeated call.
  const size_t g = log.rfind(granted);
  EXPECT_NE(std::string::npos, g);
  EXPECT_NE(std::string::npos, log.find(already, g)) << log;
}
