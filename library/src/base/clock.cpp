/*
 * Gives the system clock's time in milliseconds, or one fixed value shared by all threads while
 * the flag is set.
 */
#include "base/clock.h"

#include <atomic>
#include <chrono>

namespace vpc {
namespace {
std::atomic<bool> g_fixed{false};
std::atomic<int64_t> g_fixed_ms{0};
}  // namespace

int64_t unix_time_ms() {
  if (g_fixed.load(std::memory_order_acquire)) return g_fixed_ms.load(std::memory_order_relaxed);
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

namespace testing {
void set_fixed_unix_time_ms(std::optional<int64_t> ms) {
  if (ms) {
    // The value goes in before the flag, so a reader whose acquire load sees the flag also sees
    // this value.
    g_fixed_ms.store(*ms, std::memory_order_relaxed);
    g_fixed.store(true, std::memory_order_release);
  } else {
    g_fixed.store(false, std::memory_order_release);
  }
}
}  // namespace testing

}  // namespace vpc
