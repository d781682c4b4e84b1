#pragma once

namespace tavora {
// The host's version text ("2.0.21"), from the build.
const char* hostVersion();
}  // namespace tavora
