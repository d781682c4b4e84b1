/*
 * Sums steady-clock intervals per thread, so time is counted only if it is added on the thread
 * that resets and reads the sum.
 */
#include "base/network_clock.h"

namespace vpc {
namespace {
thread_local unsigned __int128 t_network_ns = 0;
}

void reset_network_clock() { t_network_ns = 0; }

void add_network_time(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::steady_clock::now() - start;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  // Kept in nanoseconds so that short requests add up: two of 0.6 ms read as 1 ms, not 0.
  if (ns > 0) t_network_ns += static_cast<unsigned __int128>(ns);
}

uint64_t network_time_ms() { return static_cast<uint64_t>(t_network_ns / 1000000u); }

uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::steady_clock::now() - start;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto frac = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs).count();
  // A start in the future gives 0 instead of wrapping to a huge unsigned number.
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(secs.count()) * 1000u + static_cast<uint64_t>(frac) / 1000000u;
}

}  // namespace vpc
