#pragma once
// Where the signer and the signing overrides log: the process logger, whose
// minimum level gates these lines.

#include <string>

namespace tavora::signinglog {

enum Level { kTrace = 0, kDebug = 1, kInfo = 2, kWarn = 3, kError = 4 };

void log(Level level, const std::string& text, const char* category);

}  // namespace tavora::signinglog
