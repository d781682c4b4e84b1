#pragma once

#include <string>

namespace tavora::platform {

// Full path of the running executable; empty when it cannot be read.
std::string executablePath();

}  // namespace tavora::platform
