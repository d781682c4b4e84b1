#include "host/host_version.h"

namespace tavora {
const char* hostVersion() { return TAVORA_HOST_VERSION; }
}  // namespace tavora
