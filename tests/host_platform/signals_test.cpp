// The stop handler: what it refers to may be destroyed as soon as it has
// been replaced, even while a signal's call of it is still running.
#include "host/platform/signals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;
namespace platform = tavora::platform;

TEST(StopHandler, ReplacingItWaitsForACallUnderWayThenRunsTheNewOneAtOnce) {
  std::atomic<bool> started{false}, finished{false};
  platform::setStopHandler([&] {
    started = true;
    std::this_thread::sleep_for(300ms);
    finished = true;
  });
  std::thread stopper([] { platform::requestStop(); });
  for (int i = 0; i < 10000 && !started; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(started);
  platform::setStopHandler([] {});
  EXPECT_TRUE(finished) << "replaced while its call was still running";
  stopper.join();
  EXPECT_TRUE(platform::stopRequested());

  // Once a stop was asked for, a new handler runs on the caller at once.
  bool ran = false;
  platform::setStopHandler([&] { ran = true; });
  EXPECT_TRUE(ran);
  platform::setStopHandler([] {});
}
