/*
 * Each clock read goes through an atomic function pointer: a set pointer supplies the time, a null
 * one leaves it to the std::chrono clock. Calendar conversion is separate and works on whatever
 * time point it is given.
 */
#include "host/platform/clock.h"

#include <atomic>
#include <ctime>

namespace tavora::platform {
namespace {
std::atomic<SystemNowFn> g_system{nullptr};
std::atomic<SteadyNowFn> g_steady{nullptr};
}  // namespace

std::chrono::system_clock::time_point systemNow() {
  // Loaded once, so the null test and the call see the same pointer even if another thread swaps
  // it in between.
  SystemNowFn f = g_system.load(std::memory_order_relaxed);
  return f ? f() : std::chrono::system_clock::now();
}

std::chrono::steady_clock::time_point steadyNow() {
  SteadyNowFn f = g_steady.load(std::memory_order_relaxed);
  return f ? f() : std::chrono::steady_clock::now();
}

void setSystemClockForTesting(SystemNowFn fn) { g_system.store(fn); }
void setSteadyClockForTesting(SteadyNowFn fn) { g_steady.store(fn); }
bool steadyClockReplaced() { return g_steady.load(std::memory_order_relaxed) != nullptr; }

LocalTime toLocalTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  int64_t secs = ms / 1000;
  int64_t rem = ms % 1000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ms gives secs 0 and rem
  // -1, corrected to secs -1 and rem 999.
  if (rem < 0) {
    rem += 1000;
    --secs;
  }
  const time_t tt = static_cast<time_t>(secs);
  struct tm tmv {};
  localtime_r(&tt, &tmv);
  LocalTime lt;
  lt.year = tmv.tm_year + 1900;
  lt.month = tmv.tm_mon + 1;
  lt.day = tmv.tm_mday;
  lt.hour = tmv.tm_hour;
  lt.minute = tmv.tm_min;
  lt.second = tmv.tm_sec;
  lt.millisecond = static_cast<int>(rem);
  return lt;
}

}  // namespace tavora::platform
