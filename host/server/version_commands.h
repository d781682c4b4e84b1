#pragma once

#include <nlohmann/json.hpp>

namespace tavora {

// The host's description of itself; only "buildDate" changes between calls.
nlohmann::json buildVersionInfo();

}  // namespace tavora
