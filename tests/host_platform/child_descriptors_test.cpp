// Programs we start get their standard streams and nothing else, even when
// the starter holds descriptors without close-on-exec (a root applier
// started with open files must not hand them to the user's host).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "host/platform/detached_process.h"
#include "host/platform/process_control.h"
#include "host/platform/program_runner.h"
#include "support/test_env.h"

using namespace testsupport;
namespace platform = tavora::platform;
namespace fs = std::filesystem;

namespace {

// The shell's own descriptors, one per line, written to $0 by a rename.
const char* kListOwnDescriptors = "ls /proc/$$/fd > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"";

// Descriptors 57 and 58 open without close-on-exec while the test runs.
class InheritableDescriptors {
 public:
  InheritableDescriptors() {
    const int fd = ::open("/dev/null", O_RDONLY);
    ::dup2(fd, 57);
    ::dup2(fd, 58);
    ::close(fd);
  }
  ~InheritableDescriptors() {
    ::close(57);
    ::close(58);
  }
};

// The listed descriptors the starter held (57, 58) and any other of ours
// below the shell's own (dash keeps 10 for itself).
std::string inherited(const std::string& listing) {
  std::string out;
  size_t start = 0;
  while (start < listing.size()) {
    const size_t end = listing.find('\n', start);
    const std::string fd = listing.substr(start, end - start);
    start = end == std::string::npos ? listing.size() : end + 1;
    if (fd.empty()) continue;
    const int n = std::stoi(fd);
    if ((n > 2 && n < 10) || n == 57 || n == 58) out += fd + " ";
  }
  return out;
}

std::string waitForFile(const fs::path& p) {
  for (int i = 0; i < 2000 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return fs::exists(p) ? readFile(p) : std::string("<never written>");
}

}  // namespace

TEST(ChildDescriptors, EveryWayOfStartingAProgramPassesOnlyTheStandardStreams) {
  TempDir dir;
  InheritableDescriptors held;
  ASSERT_NE(-1, ::fcntl(57, F_GETFD));
  ASSERT_EQ(0, ::fcntl(57, F_GETFD) & FD_CLOEXEC);

  const auto run = platform::runProgram("/bin/sh", {"-c", "ls /proc/$$/fd"}, std::chrono::seconds(30), 4096);
  ASSERT_TRUE(run.started);
  EXPECT_NE(std::string::npos, run.out.find("0\n1\n")) << run.out;
  EXPECT_EQ("", inherited(run.out)) << "runProgram";

  const fs::path detachedOut = dir / "detached";
  EXPECT_EQ(0, platform::startDetached("/bin/sh", {"-c", kListOwnDescriptors, detachedOut.string()}, {"PATH=/usr/bin:/bin"},
                                       dir.path().string()));
  const std::string detached = waitForFile(detachedOut);
  EXPECT_NE(std::string::npos, detached.find("0\n1\n")) << detached;
  EXPECT_EQ("", inherited(detached)) << "startDetached with an environment";

  const fs::path spawnedOut = dir / "spawned";
  uint32_t pid = 0;
  int err = 0;
  ASSERT_TRUE(platform::startDetached("/bin/sh", {"-c", kListOwnDescriptors, spawnedOut.string()}, dir.path().string(),
                                      pid, err))
      << err;
  const std::string spawned = waitForFile(spawnedOut);
  EXPECT_NE(std::string::npos, spawned.find("0\n1\n")) << spawned;
  EXPECT_EQ("", inherited(spawned)) << "startDetached by posix_spawn";
}
