#pragma once
// Who this process runs as.

#include <cstdint>

namespace tavora::platform {

uint32_t effectiveUid();

}  // namespace tavora::platform
