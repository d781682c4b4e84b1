/*
 * Creates small files in a temporary directory and checks what readTrustedJson and
 * TrustedFileCache report about them: trust state, owner name, content and parse result. Trust
 * follows from file type, owner and write bits, and a failed parse leaves it unchanged. Tests that
 * need particular owners write their files through place, which calls chown, so they skip
 * themselves without root. The cache tests also run as an ordinary user, because a version counts
 * as new whether or not the file is trusted.
 */
#include "library/src/platform/trusted_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "support/test_env.h"

using namespace tavora::platform;
namespace fs = std::filesystem;

namespace {

// Uses uid as the group too, and sets the mode last so that the umask has no say in it. A failed
// ASSERT returns from this helper, not from the calling test.
void place(const fs::path& p, const std::string& text, uid_t uid, mode_t mode) {
  testsupport::writeFile(p, text);
  ASSERT_EQ(0, chown(p.c_str(), uid, uid));
  ASSERT_EQ(0, chmod(p.c_str(), mode));
}

}  // namespace

TEST(TrustedFile, MissingAndUnreadable) {
  testsupport::TempDir dir;
  auto r = readTrustedJson((dir / "none.json").string());
  EXPECT_EQ(TrustState::Missing, r.state);
  EXPECT_EQ(ENOENT, r.openErrno);
  r = readTrustedJson((dir / "no-dir" / "x.json").string());
  EXPECT_EQ(TrustState::Missing, r.state);
}

TEST(TrustedFile, OwnerAndModeRule) {
  if (!testsupport::runningAsRoot()) GTEST_SKIP() << "needs root to make root- and nobody-owned files";
  testsupport::TempDir dir;
  // Root's files fail on the group write bit (0664) or the others' write bit (0646); a foreign
  // owner fails even with 0644. A uid without a name, such as 54321, is reported by its decimal
  // number.
  const struct {
    const char* name;
    uid_t uid;
    mode_t mode;
    TrustState expected;
    const char* owner;
  } cases[] = {
      {"root-644", 0, 0644, TrustState::Trusted, "root"},
      {"root-600", 0, 0600, TrustState::Trusted, "root"},
      {"root-400", 0, 0400, TrustState::Trusted, "root"},
      {"root-664", 0, 0664, TrustState::Untrusted, "root"},
      {"root-646", 0, 0646, TrustState::Untrusted, "root"},
      {"nobody-644", 65534, 0644, TrustState::Untrusted, "nobody"},
      {"uid-without-name", 54321, 0644, TrustState::Untrusted, "54321"},
  };
  for (const auto& c : cases) {
    const fs::path p = dir / c.name;
    place(p, R"({"Server": {"AllowedOrigins": ["https://a.example"]}})", c.uid, c.mode);
    auto r = readTrustedJson(p.string());
    EXPECT_EQ(c.expected, r.state) << c.name;
    EXPECT_EQ(c.owner, r.ownerName) << c.name;
    if (c.expected == TrustState::Trusted) {
      EXPECT_TRUE(r.parsed) << c.name;
      EXPECT_EQ("https://a.example", r.document["Server"]["AllowedOrigins"][0].get<std::string>());
    } else {
      EXPECT_TRUE(r.content.empty()) << c.name << ": nothing read from an untrusted file";
      EXPECT_FALSE(r.parsed) << c.name;
    }
  }
}

TEST(TrustedFile, LinksDirectoriesAndFifosAreNotTrusted) {
  if (!testsupport::runningAsRoot()) GTEST_SKIP() << "needs root for a root-owned target";
  testsupport::TempDir dir;
  // The target would be trusted by itself, so the link is what makes link.json untrusted.
  place(dir / "real.json", "{}", 0, 0644);
  fs::create_symlink(dir / "real.json", dir / "link.json");
  fs::create_directory(dir / "dir.json");
  // Nobody opens the writing end, so a blocking open for reading would hang the test.
  ASSERT_EQ(0, mkfifo((dir / "fifo.json").c_str(), 0644));
  for (const char* name : {"link.json", "dir.json", "fifo.json"}) {
    auto r = readTrustedJson((dir / name).string());  // the FIFO must not block
    EXPECT_EQ(TrustState::Untrusted, r.state) << name;
  }
}

TEST(TrustedFile, ContentIsParsedStrictly) {
  if (!testsupport::runningAsRoot()) GTEST_SKIP() << "needs root for root-owned files";
  testsupport::TempDir dir;
  // text is a std::string so that the last case keeps its NUL bytes: its length of 6 is given,
  // where a plain literal would end at the first one.
  const struct {
    std::string text;
    bool parsed;
  } cases[] = {
      {"{\"a\": 1}", true},
      {"{\"a\": 1 // comment\n}", false},
      {"{\"a\": ", false},
      {"", false},
      {"\xEF\xBB\xBF{\"a\": 1}", true},  // the JSON reader skips a UTF-8 BOM
      {std::string("\xFF\xFE{\0\"\0", 6), false},
  };
  int i = 0;
  for (const auto& c : cases) {
    const fs::path p = dir / ("f" + std::to_string(i++));
    place(p, c.text, 0, 0644);
    auto r = readTrustedJson(p.string());
    EXPECT_EQ(TrustState::Trusted, r.state);
    EXPECT_TRUE(r.readOk);
    EXPECT_EQ(c.text, r.content);
    // i has already moved on here, so a failure for file f0 prints 1.
    EXPECT_EQ(c.parsed, r.parsed) << i;
  }
  // Larger than the bound: trusted but not read.
  place(dir / "big", std::string(2048, ' '), 0, 0644);
  auto r = readTrustedJson((dir / "big").string(), 1024);
  EXPECT_EQ(TrustState::Trusted, r.state);
  EXPECT_FALSE(r.readOk);
}

TEST(TrustedFile, CacheSeesEachVersionOnceIncludingOwnerAndModeChanges) {
  testsupport::TempDir dir;
  const std::string p = (dir / "settings.json").string();
  TrustedFileCache cache;
  testsupport::writeFile(p, "{}");
  EXPECT_TRUE(cache.examine(p).newVersion);
  EXPECT_FALSE(cache.examine(p).newVersion);
  // A change of mode alone (same content, size, mtime) is a new version.
  ASSERT_EQ(0, chmod(p.c_str(), 0600));
  EXPECT_TRUE(cache.examine(p).newVersion);
  EXPECT_FALSE(cache.examine(p).newVersion);
  // Gone and back: examined again.
  fs::remove(p);
  EXPECT_EQ(TrustState::Missing, cache.examine(p).read.state);
  testsupport::writeFile(p, "{}");
  EXPECT_TRUE(cache.examine(p).newVersion);
  if (testsupport::runningAsRoot()) {
    ASSERT_EQ(0, chown(p.c_str(), 0, 0));
    ASSERT_EQ(0, chmod(p.c_str(), 0644));
    auto a = cache.examine(p);
    EXPECT_TRUE(a.newVersion);
    EXPECT_EQ(TrustState::Trusted, a.read.state);
  }
}

TEST(TrustedFile, CacheIsSafeAcrossThreads) {
  testsupport::TempDir dir;
  const std::string p = (dir / "s.json").string();
  testsupport::writeFile(p, "{}");
  TrustedFileCache cache;
  std::atomic<int> fresh{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      // The 8 threads make 400 calls on one unchanged file; a single call, from whichever thread
      // comes first, may report a new version.
      for (int k = 0; k < 50; ++k) fresh += cache.examine(p).newVersion ? 1 : 0;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(1, fresh.load());
}
