#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "host/update/updatecoord.h"

namespace tavora {

// The data of an "updateStatus" message: status, message, version (only
// when not empty) and pending (true exactly for Downloaded).
nlohmann::json updateStatusToJson(updatecoord::State state, const std::string& version, const std::string& message);

}  // namespace tavora
