/*
 * Checks against real files how the data directory is created and when settings.json is trusted.
 * The fixture applies a temporary environment, starts the log inside it, and lets the tests read
 * the warnings back from that log. Trust depends on the owner, the mode and whether the path is a
 * link, so the tests that need a root-owned file are skipped for other users. A refused file
 * yields no content but a warning, which is not repeated until the file changes.
 */
#include "host/data_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "host/hostlog.h"
#include "host/string_util.h"
#include "process_state.h"
#include "support/test_env.h"

using namespace tavora;
namespace fs = std::filesystem;

namespace {
// Keeps the low 12 bits, so the sticky bit is compared too: 01777, not just 0777. If stat fails,
// the test is marked failed and 0 is returned.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(0, stat(p.c_str(), &st)) << p;
  return st.st_mode & 07777;
}

class DataDirTest : public ::testing::Test {
 protected:
  // Declared before env_, so it is built first and destroyed last: the process state is saved
  // before the environment is applied and restored after env_ is gone.
  ProcessStateGuard restore_;
  void SetUp() override {
    env_.apply();
    hostlog::init();
  }
  // Gathers the warnings found in the last 1000 log lines, one per line. They add up over a test,
  // so later counts include the earlier warnings.
  std::string warnings() {
    std::string all;
    for (const auto& l : hostlog::readRecentLines(1000)) {
      if (l.find("[WARN] [Settings]") != std::string::npos) all += l + "\n";
    }
    return all;
  }
  testsupport::IsolatedEnv env_;
};
}  // namespace

TEST_F(DataDirTest, CreatesWithInstallerModes) {
  const fs::path dir = env_.root() / "fresh" / "TavoraVedoze";
  fs::create_directories(dir.parent_path());
  // A umask of 077 would cut 0755 to 0700 and 01777 to 01700. The modes below come out in full
  // only if they are set regardless of it.
  const mode_t old = umask(077);
  std::string msg;
  EXPECT_EQ(DataDirResult::Created, ensureDataDirectory(utf8ToWide(dir.string()), msg));
  umask(old);
  EXPECT_EQ(0755u, modeOf(dir));
  EXPECT_EQ(01777u, modeOf(dir / "Logs"));
  EXPECT_EQ(01777u, modeOf(dir / "Updates"));
  EXPECT_EQ(
      "carpeta de datos creada con el ACL endurecido (propietario: el usuario que la crea; settings.json solo se "
      "acepta si lo crea un administrador)",
      msg);
}

TEST_F(DataDirTest, ExistingPathIsLeftAlone) {
  // A plain file is enough: what already has the name counts as existing, and its mode 0600 must
  // survive.
  const fs::path file = env_.root() / "a-file";
  testsupport::writeFile(file, "x");
  chmod(file.c_str(), 0600);
  std::string msg;
  EXPECT_EQ(DataDirResult::AlreadyExists, ensureDataDirectory(utf8ToWide(file.string()), msg));
  EXPECT_EQ("la carpeta de datos ya existe; se usa tal cual (ACL sin tocar)", msg);
  EXPECT_EQ(0600u, modeOf(file));
}

TEST_F(DataDirTest, MissingParentFailsWithErrno) {
  std::string msg;
  EXPECT_EQ(DataDirResult::Failed,
            ensureDataDirectory(utf8ToWide((env_.root() / "no" / "such" / "TavoraVedoze").string()), msg));
  EXPECT_EQ("no se pudo crear la carpeta de datos (error " + std::to_string(ENOENT) + ")", msg);
  EXPECT_STREQ("Failed", dataDirResultName(DataDirResult::Failed));
}

TEST_F(DataDirTest, NotPackaged) { EXPECT_FALSE(isPackaged()); }

TEST_F(DataDirTest, SettingsMissingIsQuietlyUntrusted) {
  EXPECT_FALSE(isSettingsTrusted());
  EXPECT_FALSE(readSettings().exists);
  EXPECT_EQ("", warnings());
}

TEST_F(DataDirTest, SettingsOfAnotherOwnerWarnedOncePerVersion) {
  const fs::path p = env_.settingsFile();
  testsupport::writeFile(p, R"({"Server": {"AllowedOrigins": ["https://x.example"]}})");
  // Root has to give the file away to get a foreign owner. Another user owns it already and is no
  // administrator, so there the owner's name is not compared.
  if (testsupport::runningAsRoot()) {
    ASSERT_EQ(0, chown(p.c_str(), 65534, 65534));
  }
  const std::string owner = testsupport::runningAsRoot() ? "nobody" : std::string();
  for (int i = 0; i < 3; ++i) {
    const auto r = readSettings();
    EXPECT_TRUE(r.exists);
    EXPECT_FALSE(r.trusted);
    EXPECT_TRUE(r.content.empty());
  }
  std::string w = warnings();
  ASSERT_EQ(1, std::count(w.begin(), w.end(), '\n')) << w;
  if (!owner.empty()) {
    EXPECT_NE(std::string::npos,
              w.find("settings.json ignorado: no lo creó un administrador (propietario nobody). Para usarlo, un "
                     "administrador debe volver a crearlo o fijar su propietario: sudo chown root:root \"" +
                     p.string() + "\" && sudo chmod 644 \"" + p.string() + "\""))
        << w;
  }
  // Only the mode changes: a new version, examined and warned again.
  ASSERT_EQ(0, chmod(p.c_str(), 0604));
  // The first call warns about the new version and the second is silent, so the total goes from 1
  // to 2.
  EXPECT_FALSE(isSettingsTrusted());
  EXPECT_FALSE(isSettingsTrusted());
  w = warnings();
  EXPECT_EQ(2, std::count(w.begin(), w.end(), '\n')) << w;
}

TEST_F(DataDirTest, RootOwnedSettingsAreRead) {
  if (!testsupport::runningAsRoot()) GTEST_SKIP() << "needs root for a root-owned settings.json";
  const fs::path p = env_.settingsFile();
  testsupport::writeFile(p, R"({"Updates": {"ServerUrl": "https://u.example/feed"}})");
  ASSERT_EQ(0, chown(p.c_str(), 0, 0));
  ASSERT_EQ(0, chmod(p.c_str(), 0644));
  const auto r = readSettings();
  EXPECT_TRUE(r.trusted);
  ASSERT_TRUE(r.parsed);
  EXPECT_EQ("https://u.example/feed", r.document["Updates"]["ServerUrl"].get<std::string>());
  // Made writable by others: no longer trusted, warned.
  ASSERT_EQ(0, chmod(p.c_str(), 0666));
  EXPECT_FALSE(isSettingsTrusted());
  EXPECT_NE(std::string::npos, warnings().find("otros usuarios pueden modificarlo (permisos 0666)"));
}

// A link, or a root-owned file others may write, is not a question of
// owner: the warning says what is wrong and how to mend it.
TEST_F(DataDirTest, LinkedOrWritableSettingsAreWarnedWithTheirOwnFault) {
  if (!testsupport::runningAsRoot()) GTEST_SKIP() << "needs root for a root-owned settings.json";
  const fs::path p = env_.settingsFile();
  const fs::path real = env_.root() / "real-settings.json";
  const std::string path = p.string();
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"link to a trusted file",
       [&] {
         // The target would pass on its own, root-owned with mode 0644, so the link is the one
         // reason for refusal.
         testsupport::writeFile(real, "{}");
         ASSERT_EQ(0, chmod(real.c_str(), 0644));
         fs::create_symlink(real, p);
       },
       "settings.json ignorado: es un enlace simbólico; sustitúyalo por un archivo normal propiedad de root (sudo cp "
       "--remove-destination \"$(readlink -f \"" + path + "\")\" \"" + path + "\")"},
      {"root-owned, group-writable",
       [&] {
         testsupport::writeFile(p, "{}");
         ASSERT_EQ(0, chmod(p.c_str(), 0664));
       },
       "settings.json ignorado: otros usuarios pueden modificarlo (permisos 0664); corríjalo con sudo chmod 644 \"" +
           path + "\""},
  };
  for (const Case& c : cases) {
    // Removes the link itself, not its target; otherwise the next case would write through it into
    // real. On the first pass there is nothing to remove, which is no error.
    fs::remove(p);
    c.make();
    const SettingsRead r = readSettings();
    EXPECT_TRUE(r.exists) << c.name;
    EXPECT_FALSE(r.trusted) << c.name;
    EXPECT_EQ(c.text, r.untrustedDetail) << c.name;
    EXPECT_NE(std::string::npos, warnings().find("[WARN] [Settings] " + c.text + "\n")) << c.name << warnings();
    // The owner is root in both cases, so a warning about the owner would mislead.
    EXPECT_EQ(std::string::npos, warnings().find("no lo creó un administrador (propietario root)")) << c.name;
  }
}
