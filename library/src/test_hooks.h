#pragma once
// Hooks that only unit tests set (they link the library's sources
// directly); nothing in the C interface or the environment reaches them.

namespace vpc::testing {

// Called at named points of the exports; a test may throw from it to prove
// that nothing unwinds across the C boundary.
using FaultHook = void (*)(const char* point);
void set_fault_hook(FaultHook hook);

}  // namespace vpc::testing

namespace vpc {
void fault_point(const char* point);
}
