#include "host/host_version.h"

#include "host/build_version.h"

namespace tavora {
const char* hostVersion() { return kBuildVersion; }
}  // namespace tavora
