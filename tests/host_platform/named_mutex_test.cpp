/*
 * Tests a mutex found by name and backed by a lock file, both between objects in this process and
 * against other processes. The name's prefix picks the folder, and locks held by child processes
 * show that exclusion works through flock on that file. Every test starts from an isolated
 * environment, so lock folders lie under a root of its own.
 */
#include "host/platform/session/named_mutex.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "host/platform/locations.h"
#include "support/test_env.h"

using tavora::platform::NamedMutex;
using W = NamedMutex::WaitResult;
namespace fs = std::filesystem;

namespace {
class NamedMutexTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.apply(); }
  testsupport::IsolatedEnv env_;
};

// One process that takes the lock, says so, and sleeps.
std::vector<std::string> flockHolder(const std::string& path, const char* how, const char* word) {
  // The word is printed only after flock has returned, so a caller that has read it knows the lock
  // is held. The file is opened for reading only and must already exist. The sleep limits how long
  // a forgotten child can hold the lock.
  return {"/usr/bin/python3", "-c",
          std::string("import fcntl,sys,time\nf=open(sys.argv[1],'rb')\nfcntl.flock(f,fcntl.") + how +
              ")\nprint('" + word + "',flush=True)\ntime.sleep(30)\n",
          path};
}

unsigned modeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(0, stat(p.c_str(), &st)) << p;
  // The mask keeps the sticky bit along with the permissions, so a folder can be compared with
  // 01777.
  return st.st_mode & 07777;
}
}  // namespace

TEST_F(NamedMutexTest, GlobalAndLocalNamesLiveInTheirFolders) {
  // The prefix is cut from the name and .lock is added. A name without a prefix goes to the same
  // folder as a Local one.
  const struct {
    std::string name;
    fs::path expected;
  } cases[] = {
      {"Global\\TavoraVedozeNativeHostConsoleOwner", env_.root() / "global" / "TavoraVedozeNativeHostConsoleOwner.lock"},
      {"Local\\TavoraVedozeNativeHostSingleInstance",
       env_.root() / "runtime" / "TavoraVedoze" / "TavoraVedozeNativeHostSingleInstance.lock"},
      {"Bare", env_.root() / "runtime" / "TavoraVedoze" / "Bare.lock"},
  };
  for (const auto& c : cases) {
    NamedMutex m(c.name);
    EXPECT_TRUE(m.valid()) << c.name;
    EXPECT_EQ(c.expected.string(), m.path()) << c.name;
    EXPECT_TRUE(fs::exists(c.expected)) << c.name;
  }
}

TEST_F(NamedMutexTest, SecondHolderSeesExistingAndWaitsForRelease) {
  NamedMutex a("Global\\M1");
  ASSERT_TRUE(a.valid());
  EXPECT_EQ(0u, a.createError());
  EXPECT_EQ(W::Acquired, a.wait(0));
  EXPECT_TRUE(a.owned());

  NamedMutex b("Global\\M1");
  ASSERT_TRUE(b.valid());
  EXPECT_TRUE(b.alreadyExisted());
  // Two objects in the same process exclude each other just as two processes do.
  EXPECT_EQ(W::Timeout, b.wait(0));
  EXPECT_EQ(W::Timeout, b.wait(120));
  a.release();
  EXPECT_EQ(W::Acquired, b.wait(2000));
  // The former owner has no claim left after its release and must wait like anyone else.
  EXPECT_EQ(W::Timeout, a.wait(0));
}

TEST_F(NamedMutexTest, ClosingTheLastHolderForgetsTheMutex) {
  { NamedMutex a("Local\\Gone"); }
  // The first object ended with its block, so this one counts as newly made and reports no error.
  NamedMutex b("Local\\Gone");
  EXPECT_EQ(0u, b.createError());
}

TEST_F(NamedMutexTest, DestructorReleases) {
  auto a = std::make_unique<NamedMutex>("Global\\M2");
  ASSERT_EQ(W::Acquired, a->wait(0));
  NamedMutex b("Global\\M2");
  EXPECT_EQ(W::Timeout, b.wait(0));
  a.reset();
  EXPECT_EQ(W::Acquired, b.wait(1000));
}

// A holder that dies without releasing frees the mutex, like an abandoned
// one. The peer is a separate process holding a flock on the same file.
TEST_F(NamedMutexTest, DeadHolderReleasesTheLock) {
  // Making the mutex first creates the lock file that the child opens.
  NamedMutex probe("Global\\Dead");
  ASSERT_TRUE(probe.valid());
  testsupport::ChildProcess holder(flockHolder(probe.path(), "LOCK_EX", "locked"));
  ASSERT_TRUE(holder.waitForOutput("locked", std::chrono::seconds(10)));
  EXPECT_EQ(W::Timeout, probe.wait(100));
  // SIGKILL gives the child no chance to unlock; the kernel drops the flock when it closes the
  // dead process's files.
  holder.stop(SIGKILL);
  EXPECT_EQ(W::Acquired, probe.wait(5000));
}

TEST_F(NamedMutexTest, GlobalFolderAndLockFilesAreOpenToEveryone) {
  const fs::path folder = env_.root() / "fresh-global";
  setenv("TAVORA_GLOBAL_LOCK_DIR", folder.c_str(), 1);
  // With this mask a plain create with mode 0666 would end up as 0600, so the modes checked below
  // can't come from the create call alone.
  const mode_t old = umask(077);
  {
    NamedMutex m("Global\\Shared");
    ASSERT_TRUE(m.valid());
    EXPECT_EQ(01777u, modeOf(folder.string()));
    EXPECT_EQ(0666u, modeOf(m.path()));
  }
  // The mask belongs to the whole process, so later tests need the old one back.
  umask(old);
}

TEST_F(NamedMutexTest, LockFileOfAnotherUserIsSharedNotRefused) {
  if (!testsupport::runningAsRoot()) GTEST_SKIP() << "needs root to make a file owned by nobody";
  const std::string path = tavora::platform::namedMutexPath("Global\\Foreign");
  testsupport::writeFile(path, "");
  // Users other than the owner may only read this file, unless they are root.
  ASSERT_EQ(0, chmod(path.c_str(), 0644));
  ASSERT_EQ(0, chown(path.c_str(), 65534, 65534));
  // An unprivileged holder takes it first...
  fs::permissions(env_.root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::replace);
  std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  // Even a shared lock is enough to keep out the exclusive one that the mutex wants.
  for (auto& a : flockHolder(path, "LOCK_SH", "held")) argv.push_back(a);
  testsupport::ChildProcess holder(argv);
  ASSERT_TRUE(holder.waitForOutput("held", std::chrono::seconds(10)));
  NamedMutex m("Global\\Foreign");
  ASSERT_TRUE(m.valid());
  // The result is a timeout and not a failure: the foreign file is used as the common lock.
  EXPECT_EQ(W::Timeout, m.wait(0));
  holder.stop(SIGKILL);
  EXPECT_EQ(W::Acquired, m.wait(5000));
}

TEST_F(NamedMutexTest, UnusableFolderGivesNoHandle) {
  const fs::path notDir = env_.root() / "plain-file";
  testsupport::writeFile(notDir, "x");
  // The lock folder is an ordinary file, so no lock file can be made inside it.
  setenv("TAVORA_GLOBAL_LOCK_DIR", notDir.c_str(), 1);
  NamedMutex m("Global\\X");
  EXPECT_FALSE(m.valid());
  EXPECT_EQ(W::Failed, m.wait(0));
}

TEST_F(NamedMutexTest, RuntimeFolderMustBePrivate) {
  fs::permissions(env_.root() / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directories(env_.root() / "runtime" / "TavoraVedoze");
  // Group and others may enter and write here, which is why the folder is refused although its
  // parent is private. A Local name then has no place for its lock file, so the mutex isn't valid.
  fs::permissions(env_.root() / "runtime" / "TavoraVedoze", fs::perms::all, fs::perm_options::replace);
  EXPECT_EQ("", tavora::platform::runtimeFolder());
  NamedMutex m("Local\\Y");
  EXPECT_FALSE(m.valid());
}
