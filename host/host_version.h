#pragma once

#include <nlohmann/json.hpp>

namespace tavora {
// The host's version text ("2.0.21"), from the build.
const char* hostVersion();

// The host's description of itself; only "buildDate" changes between calls.
nlohmann::json buildVersionInfo();
}  // namespace tavora
