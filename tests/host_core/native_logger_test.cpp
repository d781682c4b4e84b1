/*
 * Tests the asynchronous logger: callers pass the level check and enter a bounded queue, and a
 * writer thread delivers each record to the sink or, without one, to the console. Delivery happens
 * on another thread, so the tests flush or shut down before looking at results, and use a blocking
 * sink to hold the writer still while they fill the queue. The last tests run in child processes,
 * where a hang or the behaviour at exit can be observed.
 */
#include "host/native_logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <unistd.h>
#include <vector>

#include "host/platform/clock.h"

using namespace tavora;

namespace {

// Stores records as "LEVEL|category|message". The writer thread calls add, while the tests read
// lines without taking the mutex, so they must flush or shut down the logger first.
struct Captured {
  std::mutex m;
  std::vector<std::string> lines;
  void add(LogLevel l, const std::string& msg, const std::string& cat) {
    std::lock_guard<std::mutex> g(m);
    lines.push_back(NativeLogger::levelToString(l) + "|" + cat + "|" + msg);
  }
};

// A sink that blocks until released, to hold the writer inside a delivery.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> entered{0};
  void wait() {
    // Counted before blocking, so a test can tell that the writer has arrived while it is still
    // held.
    ++entered;
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> l(m);
      // Changed under the mutex so that a waiter cannot check the flag, miss the notification and
      // then sleep for good. It stays true, so later deliveries pass straight through.
      open = true;
    }
    cv.notify_all();
  }
};

}  // namespace

TEST(NativeLogger, LevelNamesAndSetLevel) {
  NativeLogger log;
  EXPECT_EQ("INFO", log.levelName());
  // Each row starts from the level the previous one left, and a refused name changes nothing.
  // "Info " is refused because spaces are not trimmed, which leaves DEBUG from the row before.
  const struct {
    const char* name;
    bool ok;
    const char* after;
  } cases[] = {
      {"warning", true, "WARN"}, {"debug", true, "DEBUG"}, {"Info ", false, "DEBUG"}, {"", false, "DEBUG"},
      {"TrAcE", true, "TRACE"},  {"ERROR", true, "ERROR"}, {"verbose", false, "ERROR"}, {"warn", true, "WARN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.ok, log.setLevel(c.name)) << c.name;
    EXPECT_EQ(c.after, log.levelName()) << c.name;
  }
  EXPECT_EQ("UNKNOWN", NativeLogger::levelToString(static_cast<LogLevel>(7)));
  // The last row left the level at WARN, so Info is off and Error is on.
  EXPECT_FALSE(log.isEnabled(LogLevel::Info));
  EXPECT_TRUE(log.isEnabled(LogLevel::Error));
}

TEST(NativeLogger, GateOrderAndDelivery) {
  NativeLogger log;
  Captured cap;
  log.setSink([&](LogLevel l, const std::string& m, const std::string& c, const std::string&) { cap.add(l, m, c); });
  log.debug("hidden", "Host");
  log.log(LogLevel::Info, "one", "Host");
  log.warn("two", "PDFSigner");
  log.error("three", "Settings");
  log.trace("hidden", "Host");
  log.flush();
  EXPECT_EQ((std::vector<std::string>{"INFO|Host|one", "WARN|PDFSigner|two", "ERROR|Settings|three"}), cap.lines);
}

TEST(NativeLogger, FullQueueDropsAndCounts) {
  NativeLogger log(8);
  Gate gate;
  Captured cap;
  log.setSink([&](LogLevel l, const std::string& m, const std::string& c, const std::string&) {
    gate.wait();
    cap.add(l, m, c);
  });
  log.log(LogLevel::Info, "first", "T");  // taken by the writer, held in the sink
  // Waits up to 200 x 5 ms, about a second, for the writer to take "first" out of the queue.
  // Filling it earlier would leave that record in one of the 8 places and upset the drop count.
  for (int i = 0; i < 200 && gate.entered.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(1, gate.entered.load());
  for (int i = 0; i < 8; ++i) log.log(LogLevel::Info, "q" + std::to_string(i), "T");
  EXPECT_EQ(0u, log.droppedCount());
  log.log(LogLevel::Info, "over", "T");
  EXPECT_EQ(1u, log.droppedCount());
  gate.release();
  log.flush();
  // The held record plus the 8 queued ones make 9. With q7 last, it is the newcomer "over" that
  // was dropped, not an older entry.
  ASSERT_EQ(9u, cap.lines.size());
  EXPECT_EQ("INFO|T|q7", cap.lines.back());
}

TEST(NativeLogger, DefaultQueueBoundIs8192) {
  NativeLogger log;
  Gate gate;
  log.setSink([&](LogLevel, const std::string&, const std::string&, const std::string&) { gate.wait(); });
  log.log(LogLevel::Info, "held", "T");
  for (int i = 0; i < 200 && gate.entered.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (int i = 0; i < 8192; ++i) log.log(LogLevel::Info, "x", "T");
  EXPECT_EQ(0u, log.droppedCount());
  // One record is held by the writer and 8192 fill the queue, so these two find no room and are
  // counted separately.
  log.log(LogLevel::Info, "x", "T");
  log.log(LogLevel::Info, "x", "T");
  EXPECT_EQ(2u, log.droppedCount());
  gate.release();
}

TEST(NativeLogger, ThrowingSinkFallsBackToConsoleForThatRecordOnly) {
  NativeLogger log;
  Captured cap;
  log.setSink([&](LogLevel l, const std::string& m, const std::string& c, const std::string&) {
    if (m == "boom") throw std::runtime_error("sink failed");
    cap.add(l, m, c);
  });
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  log.error("boom", "Host");
  log.log(LogLevel::Info, "after", "Host");
  // Delivery must finish before the captures end, or the fallback output could miss them.
  log.flush();
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, out.find("] [ERROR] [Host] boom\n"));
  EXPECT_NE(std::string::npos, err.find("] [ERROR] [Host] boom\n"));
  // The sink stays installed after throwing, so the next record still reaches it.
  EXPECT_EQ((std::vector<std::string>{"INFO|Host|after"}), cap.lines);
}

namespace {
std::chrono::system_clock::time_point fixedInstant() {
  // 2025-03-07 14:05:09.042 local time.
  std::tm t{};
  t.tm_year = 125;
  t.tm_mon = 2;
  t.tm_mday = 7;
  t.tm_hour = 14;
  t.tm_min = 5;
  t.tm_sec = 9;
  t.tm_isdst = -1;
  // from_time_t carries whole seconds only, so the milliseconds are added here and print as
  // ".042".
  return std::chrono::system_clock::from_time_t(std::mktime(&t)) + std::chrono::milliseconds(42);
}
}  // namespace

TEST(NativeLogger, ConsoleLinesWithoutSink) {
  tavora::platform::setSystemClockForTesting(fixedInstant);
  NativeLogger log;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  log.log(LogLevel::Info, "x", "Host");
  log.error("y", "Host");
  log.flush();
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  tavora::platform::setSystemClockForTesting(nullptr);
  // Without a sink every record goes to standard output, and the error is repeated on standard
  // error.
  EXPECT_EQ("[2025-03-07 14:05:09.042] [INFO] [Host] x\n[2025-03-07 14:05:09.042] [ERROR] [Host] y\n", out);
  EXPECT_EQ("[2025-03-07 14:05:09.042] [ERROR] [Host] y\n", err);
}

TEST(NativeLogger, StopDeliversEverythingQueuedThenDrops) {
  Captured cap;
  {
    NativeLogger log;
    Gate gate;
    log.setSink([&](LogLevel l, const std::string& m, const std::string& c, const std::string&) {
      // Record "0" holds the writer so that the others pile up behind it. The releaser opens the
      // gate after 50 ms, and shutdown may return only once the whole backlog is delivered.
      if (m == "0") gate.wait();
      cap.add(l, m, c);
    });
    for (int i = 0; i < 100; ++i) log.log(LogLevel::Info, std::to_string(i), "T");
    std::thread releaser([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      gate.release();
    });
    log.shutdown();
    releaser.join();
    // An error passes the level check, so only the stopped logger can keep this record out of the
    // 100 captured lines.
    log.log(LogLevel::Error, "late", "T");
  }
  ASSERT_EQ(100u, cap.lines.size());
  EXPECT_EQ("INFO|T|99", cap.lines.back());
}

// A flush that waits for an entry that never comes would hang; the child's
// alarm turns that into a failure after 5 s.
TEST(NativeLogger, FlushWithNothingQueuedReturns) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(
      {
        alarm(5);
        NativeLogger log;
        log.flush();
        log.flush();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The process logger drains at exit: a child process logs and returns
// from main at once; its lines still reach the console.
TEST(NativeLogger, ProcessLoggerDrainsAtExit) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(
      {
        for (int i = 0; i < 500; ++i) NativeLogger::instance().error("line " + std::to_string(i), "Host");
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), "line 499");
}
