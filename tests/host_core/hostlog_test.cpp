/*
 * Exercises the host's log files end to end: where they live, the format of a line, the switch at
 * midnight, deletion by age, statistics, reading back the tail, and writing from several threads.
 * The tests work on real files in an isolated data directory and replace the system clock where
 * the date matters. Process-wide logging state is reset around each test, because nothing may be
 * written until init has succeeded.
 */
#include "host/hostlog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <thread>

#include "host/native_logger.h"
#include "host/platform/clock.h"
#include "process_state.h"
#include "support/test_env.h"

using namespace tavora;
namespace fs = std::filesystem;

namespace {

class HostLogTest : public ::testing::Test {
 protected:
  // Declared before env_, so it is built first and destroyed last: the log state is reset before
  // the environment exists and again after it has gone.
  ProcessStateGuard restore_;
  void SetUp() override { env_.apply(); }
  // A fake clock left installed would go on giving its frozen time to later tests in the same
  // process.
  void TearDown() override { platform::setSystemClockForTesting(nullptr); }
  fs::path logs() const { return env_.dataDir() / "Logs"; }
  std::string todayFile() const {
    const auto t = platform::toLocalTime(platform::systemNow());
    char buf[64];
    std::snprintf(buf, sizeof buf, "tavora-native-%04d-%02d-%02d.log", t.year, t.month, t.day);
    return (logs() / buf).string();
  }
  void aged(const std::string& name, int days, size_t size = 10) {
    const fs::path p = logs() / name;
    testsupport::writeFile(p, std::string(size, 'x'));
    // The time is set after writing, because a write would refresh it. The extra five minutes put
    // the file clearly past the whole number of days.
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(24 * days) - std::chrono::minutes(5));
  }
  testsupport::IsolatedEnv env_;
};

std::atomic<int64_t> g_fakeNow{0};
std::chrono::system_clock::time_point fakeNow() {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(g_fakeNow.load()));
}
// Converts local wall-clock time to milliseconds since the epoch. The -1 in tm_isdst lets mktime
// work out daylight saving for that date, and the milliseconds are added afterwards because mktime
// counts whole seconds.
int64_t localMs(int y, int mo, int d, int h, int mi, int s, int ms) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  t.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&t)) * 1000 + ms;
}

// The text after a well-formed "[YYYY-MM-DD HH:MM:SS.mmm] " stamp, or
// "<bad stamp>".
std::string afterStamp(const std::string& line) {
  // A 'd' stands for one digit and other characters must match exactly. Ranges are not checked, so
  // month 99 would pass.
  const std::string shape = "[dddd-dd-dd dd:dd:dd.ddd] ";
  if (line.size() < shape.size()) return "<bad stamp>";
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool ok = shape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == shape[i];
    if (!ok) return "<bad stamp>";
  }
  return line.substr(shape.size());
}

// An unterminated last line is marked so that it cannot equal an expected one: "a\nb" gives "a"
// and "b<no line feed>". Empty text gives no lines.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) {
      out.push_back(text.substr(pos) + "<no line feed>");
      break;
    }
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

}  // namespace

TEST_F(HostLogTest, PathsFollowTheEnvironment) {
  EXPECT_EQ(env_.dataDir().string(), hostlog::dataDirectory());
  EXPECT_EQ(logs().string(), hostlog::logDirectory());
  EXPECT_EQ((logs() / "logging.json").string(), hostlog::loggingConfigPath());
}

TEST_F(HostLogTest, NothingIsWrittenBeforeInit) {
  hostlog::write("INFO", "Host", "too early");
  EXPECT_FALSE(fs::exists(logs()));
}

TEST_F(HostLogTest, LinesHaveTheExactFormatAndFileMode) {
  ASSERT_TRUE(hostlog::init());
  hostlog::write("INFO", "Orchestrator", "Arranque del Host_Nativo (modo app)");
  hostlog::write("WARN", "Settings", "línea con acentos");
  const auto lines = splitLines(testsupport::readFile(todayFile()));
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("[INFO] [Orchestrator] Arranque del Host_Nativo (modo app)", afterStamp(lines[0]));
  EXPECT_EQ("[WARN] [Settings] línea con acentos", afterStamp(lines[1]));
  struct stat st {};
  ASSERT_EQ(0, stat(todayFile().c_str(), &st));
  // A file created under a umask of 022 would come out as 0644 and fail here.
  EXPECT_EQ(0666u, st.st_mode & 0777);
}

TEST_F(HostLogTest, MidnightSwitchesFiles) {
  g_fakeNow = localMs(2025, 3, 6, 23, 59, 59, 900);
  platform::setSystemClockForTesting(fakeNow);
  ASSERT_TRUE(hostlog::init());
  hostlog::write("INFO", "Host", "before");
  // Only 200 ms pass and init is not called again, so the write itself has to notice the new local
  // date.
  g_fakeNow = localMs(2025, 3, 7, 0, 0, 0, 100);
  hostlog::write("INFO", "Host", "after");
  EXPECT_EQ("[2025-03-06 23:59:59.900] [INFO] [Host] before\n",
            testsupport::readFile(logs() / "tavora-native-2025-03-06.log"));
  EXPECT_EQ("[2025-03-07 00:00:00.100] [INFO] [Host] after\n",
            testsupport::readFile(logs() / "tavora-native-2025-03-07.log"));
}

// Age is taken from the modification time, not the date in the name: by name all of these files
// would be years old. Init removes only the 31-day file, cleanOldFiles then removes the 8-day one
// and returns 1, and the second call finds nothing left to delete.
TEST_F(HostLogTest, InitPurgesAfter30DaysAndCleanAfter7) {
  fs::create_directories(logs());
  aged("tavora-native-2020-01-01.log", 31);
  aged("tavora-native-2020-01-02.log", 8);
  aged("tavora-native-2020-01-03.log", 6);
  aged("tavora-native-2020-01-04.log", 1);
  aged("other-2020.log", 40);  // not ours: never touched
  ASSERT_TRUE(hostlog::init());
  EXPECT_FALSE(fs::exists(logs() / "tavora-native-2020-01-01.log"));
  EXPECT_TRUE(fs::exists(logs() / "tavora-native-2020-01-02.log"));
  EXPECT_EQ(1, hostlog::cleanOldFiles());
  EXPECT_FALSE(fs::exists(logs() / "tavora-native-2020-01-02.log"));
  EXPECT_TRUE(fs::exists(logs() / "tavora-native-2020-01-03.log"));
  EXPECT_TRUE(fs::exists(logs() / "other-2020.log"));
  EXPECT_EQ(0, hostlog::cleanOldFiles());
}

TEST_F(HostLogTest, StatsCountOnlyDayFiles) {
  EXPECT_EQ(0, hostlog::getStats().totalFiles);  // no folder yet
  fs::create_directories(logs());
  aged("tavora-native-2025-03-06.log", 0, 1048576);
  aged("tavora-native-2025-03-07.log", 0, 524288);
  aged("logging.json", 0, 1000);
  const auto st = hostlog::getStats();
  EXPECT_EQ(2, st.totalFiles);
  // 1,048,576 + 524,288 = 1,572,864 bytes, which is 1.5 when a megabyte is 1,048,576 bytes.
  // Counting logging.json would break both figures.
  EXPECT_DOUBLE_EQ(1.5, st.totalSizeMB);
  EXPECT_EQ(logs().string(), st.directory);
}

TEST_F(HostLogTest, RecentLines) {
  fs::create_directories(logs());
  testsupport::writeFile(logs() / "tavora-native-2025-03-07.log", "a\r\n\r\nb\r\n");
  testsupport::writeFile(logs() / "tavora-native-2025-03-06.log", "older\n");  // written later, older name
  // The newest file is chosen by name, not by modification time, so "older" must never appear.
  // Carriage returns are stripped, blank lines count as lines, and a zero or negative count gives
  // an empty result.
  const struct {
    int count;
    std::vector<std::string> expected;
  } cases[] = {
      {3, {"a", "", "b"}}, {2, {"", "b"}}, {10, {"a", "", "b"}}, {0, {}}, {-4, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, hostlog::readRecentLines(c.count)) << c.count;
  testsupport::writeFile(logs() / "tavora-native-2025-03-07.log", "x\ny\nlast without newline");
  EXPECT_EQ((std::vector<std::string>{"y", "last without newline"}), hostlog::readRecentLines(2));
}

TEST_F(HostLogTest, RecentLinesReadOnlyTheLast512KiB) {
  fs::create_directories(logs());
  // 600,000 bytes of 100-byte lines, the window starting inside a line.
  std::string text;
  for (int i = 0; i < 6000; ++i) {
    std::string l = "line " + std::to_string(i) + " ";
    l += std::string(99 - l.size(), '.');
    text += l + "\n";
  }
  ASSERT_EQ(600000u, text.size());
  testsupport::writeFile(logs() / "tavora-native-2025-03-07.log", text);
  const auto lines = hostlog::readRecentLines(100000);
  // 524,288 bytes from the end: 5242 whole lines plus a fragment, dropped.
  ASSERT_EQ(5242u, lines.size());
  EXPECT_EQ(0u, lines.front().rfind("line 758 ", 0));
  EXPECT_EQ(0u, lines.back().rfind("line 5999 ", 0));
}

TEST_F(HostLogTest, UnopenableFolderIsReportedOnceOnStandardError) {
  setenv("ProgramData", (env_.root() / "missing" / "deeper").c_str(), 1);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(hostlog::init());
  EXPECT_FALSE(hostlog::init());
  hostlog::write("INFO", "Host", "lost");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, err.find("No se pudo abrir el archivo de log"));
  // Equal first and last positions mean a single occurrence. The check above is needed too, since
  // both searches would also agree if the text were missing.
  EXPECT_EQ(err.find("No se pudo abrir"), err.rfind("No se pudo abrir")) << err;
}

TEST_F(HostLogTest, NativeSinkAndConcurrentWritersKeepLinesWhole) {
  ASSERT_TRUE(hostlog::init());
  hostlog::installAsNativeSink();
  std::vector<std::thread> ts;
  for (int t = 0; t < 6; ++t) {
    ts.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        // Odd threads write directly and even ones go through the logger's queue, so both routes
        // compete for the same file.
        if (t % 2) {
          hostlog::write("INFO", "T" + std::to_string(t), std::string(300, static_cast<char>('a' + t)));
        } else {
          NativeLogger::instance().log(LogLevel::Info, std::string(300, static_cast<char>('a' + t)),
                                       "T" + std::to_string(t));
        }
      }
    });
  }
  for (auto& th : ts) th.join();
  // Joining the threads only ends the producers; records may still be queued in the logger until
  // flush returns.
  NativeLogger::instance().flush();
  const auto lines = splitLines(testsupport::readFile(todayFile()));
  size_t count = 0;
  for (const auto& l : lines) {
    const std::string rest = afterStamp(l);
    ASSERT_EQ(rest.size(), std::string("[INFO] [T0] ").size() + 300) << l;
    // Index 9 is the digit in "[INFO] [T0] ". It determines the expected letter, so T3 must carry
    // 300 times 'd' and a line mixed from two writers fails.
    const char t = rest[9];
    EXPECT_EQ("[INFO] [T" + std::string(1, t) + "] " + std::string(300, static_cast<char>('a' + (t - '0'))), rest);
    ++count;
  }
  EXPECT_EQ(1200u, count);
}
