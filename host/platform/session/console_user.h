#pragma once
// Who sits at the physical console: the user of the active session of
// seat0 (sd-login). Tests describe the console in a folder of their own
// ($TAVORA_FAKE_SESSION_DIR, file "console-uid" holding a decimal uid);
// when that variable is set, sd-login is not asked.

#include <cstdint>
#include <optional>

namespace tavora::platform {

// nullopt when nobody is logged on at the console (or it can't be told).
std::optional<uint32_t> consoleUserUid();

}  // namespace tavora::platform
