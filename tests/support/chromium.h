#pragma once
// Headless Chromium as a test peer: the command line every browser test
// starts it with.

#include <string>
#include <vector>

#include "support/test_env.h"

namespace testsupport {

inline constexpr const char* kChromium = "/usr/bin/chromium";

// A headless browser with a profile of its own that opens `url`; `extra`
// options go before the address.
std::vector<std::string> chromiumArgs(const TempDir& profile, const std::string& url,
                                      const std::vector<std::string>& extra = {});

}  // namespace testsupport
