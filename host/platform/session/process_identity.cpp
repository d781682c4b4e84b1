/*
 * Returns the effective uid, not the real one, as a plain 32-bit number.
 */
#include "host/platform/session/process_identity.h"

#include <unistd.h>

namespace tavora::platform {

uint32_t effectiveUid() { return static_cast<uint32_t>(geteuid()); }

}  // namespace tavora::platform
