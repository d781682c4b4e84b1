#pragma once
// The library's UTC clock. Every PDF date and placeholder time text takes
// its time from unix_time_ms(). Only tests can fix it, through the hook
// below; nothing in the environment changes it.

#include <cstdint>
#include <optional>

namespace vpc {

// Milliseconds since 1970-01-01T00:00:00Z.
int64_t unix_time_ms();

namespace testing {
// Fixes unix_time_ms() to the given value for the whole process (nullopt
// gives the real clock back). Not reachable through the C interface.
void set_fixed_unix_time_ms(std::optional<int64_t> ms);
}  // namespace testing

}  // namespace vpc
