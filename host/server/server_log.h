#pragma once

#include <string>

namespace tavora {

// One line of the server's category, written at once whatever the level.
void serverLog(const char* level, const std::string& text);

}  // namespace tavora
