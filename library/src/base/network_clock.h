#pragma once
// Per-thread count of the time spent in timestamp, OCSP and CRL requests,
// reset at the start of each signing flow. The network clients add to it;
// the pipeline only resets and reads it.

#include <chrono>
#include <cstdint>

namespace vpc {

void reset_network_clock();
// Adds the time elapsed since `start` (a steady-clock instant).
void add_network_time(std::chrono::steady_clock::time_point start);
uint64_t network_time_ms();

// Milliseconds since `start`, rounded down.
uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

}  // namespace vpc
