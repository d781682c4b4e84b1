/*
 * Checks the parts the update cycle is built from by calling them directly in the test process:
 * version order, installer names, the pending record and the properties of a package. Where files
 * are involved, an UpdateMachine is created first, because its constructor points the process at a
 * temporary data folder and the record functions take no folder argument. The tests then write
 * pending.json or put something else in its place and look at both the returned value and what is
 * left on disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "host/string_util.h"
#include "host/platform/install/msi_tables.h"
#include "host/update/update_store.h"
#include "update_fixture.h"

using namespace testsupport;
using namespace tavora;
using updatetest::UpdateMachine;
namespace fs = std::filesystem;

TEST(UpdateStore, ComparesDottedVersions) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {
      {"2.0.21", "2.0.21", 0}, {"2.0.21.0", "2.0.21", 0}, {"2.0.22", "2.0.21", 1}, {"2.1", "2.0.21", 1},
      {"2.0.3", "2.0.21", -1}, {"2.0.22-beta", "2.0.21", -1}, {"2.0", "2.0.0", 0},  {"2.0.1", "2.0.10", -1},
      {"2.", "2.0", 0},        {" 3", "2.9", 1},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected value, so the check fails if the call leaves it
    // untouched. The loop over unreadable versions does the same with true.
    bool readable = false;
    EXPECT_EQ(c.expected, compareVersions(c.a, c.b, &readable)) << c.a << " vs " << c.b;
    EXPECT_TRUE(readable) << c.a;
  }
  // A NUL is a character the number does not use: the part counts 0.
  for (const std::string& withNul : {std::string("2.0.22\0junk", 11), std::string("2.0.22\0", 7)}) {
    // The explicit lengths, 6 + 1 + 4 = 11 and 6 + 1 = 7, keep the NUL in the string. Without them
    // it would end at 2.0.22 and compare as 1.
    bool readable = false;
    EXPECT_EQ(-1, compareVersions(withNul, "2.0.21", &readable));
    EXPECT_TRUE(readable);
  }
  for (const char* bad : {"v2.0.22", "2.x.1", "99999999999999999999.0", "-"}) {
    bool readable = true;
    // An unreadable version gives 0, the same result as equal versions. Callers have to look at
    // the flag to tell the two apart.
    EXPECT_EQ(0, compareVersions(bad, "2.0.21", &readable)) << bad;
    EXPECT_FALSE(readable) << bad;
  }
}

TEST(UpdateStore, InstallerNames) {
  // The length limit is 128 characters with the extension: 124 + 4 passes, 125 + 4 does not. The
  // extension may be in capitals, but needs a name before it, and two dots in a row are refused
  // even without a separator.
  const std::pair<std::wstring, bool> cases[] = {
      {L"a.msi", true},   {L".msi", false},          {L"Setup 2.0.22_x64-1.MSI", true},
      {L"a..b.msi", false}, {L"a/b.msi", false},     {L"a\\b.msi", false},
      {L"caf\u00e9.msi", false}, {L"setup.exe", false}, {std::wstring(124, L'a') + L".msi", true},
      {std::wstring(125, L'a') + L".msi", false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(ok, updatecoord::isValidMsiFileName(name)) << wideToUtf8(name);
  // Both kinds of separator count, even mixed in one path.
  EXPECT_EQ(L"x.msi", updatecoord::fileNameOf(L"C:\\a/b\\x.msi"));
  EXPECT_EQ(L"x.msi", updatecoord::fileNameOf(L"x.msi"));
}

TEST(UpdateStore, PendingRecordIsWrittenExactlyAndReadFromTheUpdatesFolder) {
  UpdateMachine m;
  const std::string dir = m.updatesDir().string();
  const std::wstring msi = utf8ToWide(dir + "/TavoraVedoze-Setup-2.0.22.msi");
  // The reader reports an update only if the package is there, so the file must exist before the
  // record is read back.
  writeFile(m.updatesDir() / "TavoraVedoze-Setup-2.0.22.msi", "x");
  ASSERT_TRUE(updatecoord::writePendingUpdate("2.0.22", msi, "SHA=="));
  const std::string text = readFile(m.updatesDir() / "pending.json");
  // The whole text is fixed: keys in alphabetical order, two spaces of indent and no newline at
  // the end.
  EXPECT_EQ("{\n  \"msi\": \"" + dir + "/TavoraVedoze-Setup-2.0.22.msi\",\n  \"sha512\": \"SHA==\",\n  \"version\": \"2.0.22\"\n}",
            text);
  struct stat st {};
  ASSERT_EQ(0, stat((m.updatesDir() / "pending.json").c_str(), &st));
  // The mask keeps the setuid, setgid and sticky bits in the comparison, so the mode must be 0644
  // with none of them set.
  EXPECT_EQ(0644u, st.st_mode & 07777);
  // No temporary file of the writer may stay behind after a successful write.
  for (const auto& e : fs::directory_iterator(m.updatesDir())) {
    EXPECT_TRUE(e.path().filename() == "pending.json" || e.path().extension() == ".msi") << e.path();
  }

  std::wstring path;
  std::string version;
  ASSERT_TRUE(updatecoord::readPendingUpdate(path, version));
  EXPECT_EQ(msi, path);
  EXPECT_EQ("2.0.22", version);

  // Each record differs from a good one in one respect: the package is missing, the version is not
  // newer or not readable, a field is absent or has the wrong type, or the name is invalid. The
  // last one decodes to 2.0.22, a NUL and junk, which compareVersions ranks below 2.0.21.
  struct Case {
    std::string content;
    bool pending;
  } cases[] = {
      // Another folder in the record: the file of that name here counts.
      {R"({"msi":"/elsewhere/TavoraVedoze-Setup-2.0.22.msi","version":"2.0.22"})", true},
      {R"({"msi":"/elsewhere/Missing-2.0.22.msi","version":"2.0.22"})", false},
      {R"({"msi":")" + dir + R"(/TavoraVedoze-Setup-2.0.22.msi","version":"2.0.21"})", false},
      {R"({"msi":")" + dir + R"(/TavoraVedoze-Setup-2.0.22.msi","version":"v3"})", false},
      {R"({"msi":")" + dir + R"(/TavoraVedoze-Setup-2.0.22.msi"})", false},
      {R"({"msi":5,"version":"2.0.22"})", false},
      {R"(["msi"])", false},
      {"{not json", false},
      {R"({"msi":"/x/bad$name.msi","version":"2.0.22"})", false},
      {R"({"msi":")" + dir + R"(/TavoraVedoze-Setup-2.0.22.msi","version":"2.0.22\u0000junk"})", false},
  };
  for (const auto& c : cases) {
    writeFile(m.updatesDir() / "pending.json", c.content);
    EXPECT_EQ(c.pending, updatecoord::readPendingUpdate(path, version)) << c.content;
  }
  EXPECT_NE(std::string::npos, m.logs().find("[WARN] [Update] pending.json rechazado: el nombre del MSI no es válido"));
  EXPECT_TRUE(fs::exists(m.updatesDir() / "pending.json")) << "the reader never deletes";
  updatecoord::deletePendingUpdate();
  EXPECT_FALSE(fs::exists(m.updatesDir() / "pending.json"));
  updatecoord::deletePendingUpdate();  // missing is no error
}

// The Updates folder is writable by every user: what another user plants
// under the record's names must neither be followed nor hold the host.
TEST(UpdateStore, PlantedLinksAndFifosAreHarmless) {
  UpdateMachine m;
  const fs::path pending = m.updatesDir() / "pending.json";
  const fs::path victim = m.work / "victim.txt";
  writeFile(victim, "keep me");
  writeFile(m.updatesDir() / "TavoraVedoze-Setup-2.0.22.msi", "x");
  // This record would be accepted as a regular file, so the refusal below can only come from the
  // link.
  const std::string real = R"({"msi":"TavoraVedoze-Setup-2.0.22.msi","version":"2.0.22"})";
  writeFile(m.work / "elsewhere.json", real);

  fs::create_symlink(m.work / "elsewhere.json", pending);
  std::wstring path;
  std::string version;
  EXPECT_FALSE(updatecoord::readPendingUpdate(path, version)) << "a link is not read";
  fs::remove(pending);

  // A plain blocking open of a FIFO for reading waits until a writer appears. None does here, so a
  // reader that opened it that way would hang the test instead of failing it.
  ASSERT_EQ(0, mkfifo(pending.c_str(), 0666));
  EXPECT_FALSE(updatecoord::readPendingUpdate(path, version));
  fs::remove(pending);

  // The writer's temporary names are fresh each time: a planted link at
  // the old fixed name is left alone.
  fs::create_symlink(victim, m.updatesDir() / ".pending.json.tmp");
  fs::create_symlink(victim, pending.string() + ".tmp");
  ASSERT_TRUE(updatecoord::writePendingUpdate("2.0.22", L"TavoraVedoze-Setup-2.0.22.msi", "h"));
  EXPECT_EQ("keep me", readFile(victim));
  // symlink_status does not follow links, so this shows that the record itself is a regular file
  // and not a link to one.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(pending)));
}

TEST(UpdateStore, WriteFailureIsReported) {
  UpdateMachine m;
  // A file can't be renamed over a directory, so the last step of the write has to fail.
  fs::create_directory(m.updatesDir() / "pending.json");  // nothing can replace it
  EXPECT_FALSE(updatecoord::writePendingUpdate("2.0.22", L"a.msi", "h"));
  // A failed write must clean up its temporary file too: the directory stays the sole entry.
  for (const auto& e : fs::directory_iterator(m.updatesDir())) EXPECT_EQ("pending.json", e.path().filename());
}

TEST(UpdateStore, PackageProperties) {
  UpdateMachine m;
  const auto msi = m.package("p.msi", "2.0.22", &m.publisher);
  std::string v;
  ASSERT_TRUE(platform::readMsiProperty(msi.string(), "ProductVersion", v));
  EXPECT_EQ("2.0.22", v);
  ASSERT_TRUE(platform::readMsiProperty(msi.string(), "UpgradeCode", v));
  EXPECT_EQ("{6E4B2C1D-9A37-4F0E-B8D5-2C7A1E93F460}", v);
  // "Product" is the beginning of a property that exists, so names must match as a whole. A
  // missing property and a missing file are both reported as false.
  EXPECT_FALSE(platform::readMsiProperty(msi.string(), "Product", v));
  EXPECT_FALSE(platform::readMsiProperty(msi.string(), "NoSuchProperty", v));
  EXPECT_FALSE(platform::readMsiProperty((m.work / "missing.msi").string(), "ProductVersion", v));
}
