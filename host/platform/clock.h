#pragma once
// The host's clocks. Code that dates or times things asks here, so tests
// can fix the wall clock or run a fake steady clock.

#include <chrono>

namespace tavora::platform {

using SystemNowFn = std::chrono::system_clock::time_point (*)();
using SteadyNowFn = std::chrono::steady_clock::time_point (*)();

std::chrono::system_clock::time_point systemNow();
std::chrono::steady_clock::time_point steadyNow();

// Replace the clocks (nullptr restores the real ones).
void setSystemClockForTesting(SystemNowFn fn);
void setSteadyClockForTesting(SteadyNowFn fn);
// Whether a test replaced the steady clock (waits then look at it often,
// since it does not move in real time).
bool steadyClockReplaced();

struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
};
// Local calendar time of a point in time.
LocalTime toLocalTime(std::chrono::system_clock::time_point t);

}  // namespace tavora::platform
