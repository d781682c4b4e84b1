#pragma once
// While a key of the user's store signs, its credential prompt may open
// behind the browser; the monitor looks for it and brings it forward.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace tavora {

// The window layer's operations on top-level windows that the monitor uses.
// The default layer has no credential prompt to find.
struct TopLevelWindows {
  std::function<uintptr_t(const std::string& title)> findByTitle;  // 0: none
  std::function<bool(uintptr_t window, uint32_t& lastError)> setForeground;
  std::function<void(uintptr_t window)> bringToTop;
};
void setTopLevelWindowsForTesting(TopLevelWindows windows);  // empty members restore the default

// The monitor thread's body: tries at once and about every 500 ms, ends at
// the first prompt found, after 15 s, or within 50 ms of stop being set.
void RunCredentialDialogMonitor(std::atomic<bool>& stop);

bool BringCredentialDialogToFront();

// "uiAccess=NO; integridad=<level> (rid=<n>)", the level taken from the uid.
std::string DescribeProcessIntegrity();

}  // namespace tavora
