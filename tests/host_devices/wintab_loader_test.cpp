/*
 * Drives WinTabLoader against test libraries selected through the TAVORA_WINTAB_LIBRARY
 * environment variable, and checks return values, use count, function table and captured log
 * lines. Failures come in two kinds: a library that can't be opened is remembered until
 * resetLoadFailure(), while one that opens but lacks an entry point is unloaded and may be tried
 * again at once. Successful loads are counted, so the library goes only when unload() has run as
 * often as load() succeeded.
 */
#include "host/devices/wintab_loader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "host_signing/log_capture.h"
#include "support/test_env.h"

using hostsigningtest::LogCapture;
using tavora::WinTabLoader;

namespace {

class WinTabLoaderTest : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so a path or driver flag left behind would steer
  // the next test. This also runs after an ASSERT has cut a test short.
  void TearDown() override {
    unsetenv("TAVORA_WINTAB_LIBRARY");
    unsetenv("TEST_WINTAB_NO_DRIVER");
  }
  static void pointAt(const std::string& path) { setenv("TAVORA_WINTAB_LIBRARY", path.c_str(), 1); }
};

TEST_F(WinTabLoaderTest, FailedLoadIsRememberedUntilReset) {
  testsupport::TempDir dir;
  const std::string notALibrary = (dir / "Wintab32.so").string();
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // loader opens the file.
  std::ofstream(notALibrary) << "not a library";
  struct Case {
    const char* what;
    std::string path;  // empty: the variable is unset
    // 126 stands for both no path and a path without a file; 193 for a file that exists but can't
    // be loaded.
    uint32_t code;
  } cases[] = {
      {"unset", "", 126},
      {"missing file", (dir / "absent.so").string(), 126},
      {"not a library", notALibrary, 193},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.path.empty()) unsetenv("TAVORA_WINTAB_LIBRARY");
    else pointAt(c.path);
    // A fresh loader for each case, because a remembered failure would make the next case fail
    // without an attempt.
    WinTabLoader loader;
    LogCapture log;
    EXPECT_FALSE(loader.load());
    EXPECT_EQ(loader.lastLoadError(), c.code);
    // Reading the lines also clears them; the emptiness check below relies on that.
    EXPECT_EQ(log.texts("WinTab"), (std::vector<std::string>{"Loading WinTab32.dll", "Wintab32.dll no disponible (error " +
                                                                                          std::to_string(c.code) + ")"}));
    // Remembered: no second attempt, no line, even once the library exists.
    pointAt(TEST_WINTAB_LIBRARY);
    EXPECT_FALSE(loader.load());
    EXPECT_TRUE(log.texts("WinTab").empty());
    EXPECT_FALSE(loader.isLoaded());
    // Clears the error code as well as the refusal, so the load below makes a real attempt and
    // logs again.
    loader.resetLoadFailure();
    EXPECT_EQ(loader.lastLoadError(), 0u);
    EXPECT_TRUE(loader.load());
    EXPECT_EQ(log.texts("WinTab"),
              (std::vector<std::string>{"Loading WinTab32.dll", "WinTab32.dll loaded successfully"}));
    loader.unload();
  }
}

TEST_F(WinTabLoaderTest, MissingEntryPointUnloadsAndIsTriedAgain) {
  pointAt(TEST_WINTAB_PARTIAL_LIBRARY);
  WinTabLoader loader;
  LogCapture log;
  EXPECT_FALSE(loader.load());
  const auto lines = log.take();
  // Fatal on a mismatch, because the checks below index the three lines.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "Loading WinTab32.dll");
  EXPECT_EQ(lines[1].level, tavora::LogLevel::Error);
  EXPECT_EQ(lines[1].text, "Failed to get address of WTOverlap");
  EXPECT_EQ(lines[2].text, "Unloading WinTab32.dll");
  EXPECT_FALSE(loader.isLoaded());
  EXPECT_EQ(loader.useCount(), 0);
  // The library itself opened, so no load error is recorded, and that leaves the next load() free
  // to try.
  EXPECT_EQ(loader.lastLoadError(), 0u);
  // The table must be cleared with the unload, or callers could follow pointers into unmapped
  // code.
  EXPECT_EQ(loader.functions().WTInfoA, nullptr);
  // Not remembered as a failure: the next call tries again.
  pointAt(TEST_WINTAB_LIBRARY);
  EXPECT_TRUE(loader.load());
  loader.unload();
}

TEST_F(WinTabLoaderTest, ReferencesKeepTheLibraryLoaded) {
  pointAt(TEST_WINTAB_LIBRARY);
  WinTabLoader loader;
  EXPECT_FALSE(loader.isPresent());  // never loads by itself
  EXPECT_FALSE(loader.isLoaded());
  LogCapture log;
  ASSERT_TRUE(loader.load());
  // Only raises the count: the log checked at the end has a single loading line for both calls.
  ASSERT_TRUE(loader.load());
  EXPECT_EQ(loader.useCount(), 2);
  const tavora::wintab::FunctionTable fns = loader.functions();
  const void* all[] = {reinterpret_cast<void*>(fns.WTOpenA),   reinterpret_cast<void*>(fns.WTInfoA),
                       reinterpret_cast<void*>(fns.WTGetA),    reinterpret_cast<void*>(fns.WTSetA),
                       reinterpret_cast<void*>(fns.WTPacket),  reinterpret_cast<void*>(fns.WTClose),
                       reinterpret_cast<void*>(fns.WTEnable),  reinterpret_cast<void*>(fns.WTOverlap),
                       reinterpret_cast<void*>(fns.WTSave),    reinterpret_cast<void*>(fns.WTConfig),
                       reinterpret_cast<void*>(fns.WTRestore), reinterpret_cast<void*>(fns.WTExtSet),
                       reinterpret_cast<void*>(fns.WTExtGet),  reinterpret_cast<void*>(fns.WTQueueSizeSet),
                       reinterpret_cast<void*>(fns.WTDataPeek), reinterpret_cast<void*>(fns.WTPacketsGet)};
  for (const void* p : all) EXPECT_NE(p, nullptr);
  EXPECT_TRUE(loader.isPresent());
  // Set after the load and still effective, so isPresent() asks the driver on each call instead of
  // keeping an answer from load time.
  setenv("TEST_WINTAB_NO_DRIVER", "1", 1);
  EXPECT_FALSE(loader.isPresent());  // loaded, but no driver answers
  unsetenv("TEST_WINTAB_NO_DRIVER");

  // Takes the count from 2 to 1 and logs nothing; the second unload() reaches 0 and releases the
  // library.
  loader.unload();
  EXPECT_TRUE(loader.isLoaded());
  loader.unload();
  EXPECT_FALSE(loader.isLoaded());
  EXPECT_FALSE(loader.isPresent());
  EXPECT_EQ(loader.functions().WTInfoA, nullptr);
  EXPECT_EQ(log.texts("WinTab"), (std::vector<std::string>{"Loading WinTab32.dll", "WinTab32.dll loaded successfully",
                                                           "Unloading WinTab32.dll"}));
}

TEST_F(WinTabLoaderTest, ConcurrentFirstUseLoadsOnce) {
  pointAt(TEST_WINTAB_LIBRARY);
  WinTabLoader loader;
  LogCapture log;
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  // Plain ints, since each thread writes its own element without a lock; vector<bool> packs
  // elements into shared words and would race.
  std::vector<int> results(kThreads, 0);
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] { results[i] = loader.load() && loader.isPresent() ? 1 : 0; });
  for (auto& t : threads) t.join();
  for (int r : results) EXPECT_EQ(r, 1);
  // Each of the 8 threads holds a reference, though the log shows one load. The same number of
  // unloads is needed below.
  EXPECT_EQ(loader.useCount(), kThreads);
  EXPECT_EQ(log.texts("WinTab"),
            (std::vector<std::string>{"Loading WinTab32.dll", "WinTab32.dll loaded successfully"}));
  for (int i = 0; i < kThreads; ++i) loader.unload();
  EXPECT_FALSE(loader.isLoaded());
}

}  // namespace
