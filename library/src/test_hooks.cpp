/*
 * Holds one process-wide hook in an atomic pointer; while null, fault points do nothing.
 */
#include "test_hooks.h"

#include <atomic>

namespace vpc {
namespace {
std::atomic<testing::FaultHook> g_hook{nullptr};
}

void testing::set_fault_hook(FaultHook hook) { g_hook.store(hook); }

void fault_point(const char* point) {
  if (auto h = g_hook.load()) h(point);
}

}  // namespace vpc
