/*
 * Hands signing log lines to NativeLogger; levels convert by number, so Level and LogLevel must
 * stay aligned.
 */
#include "host/server/signing_log.h"

#include "host/native_logger.h"

namespace tavora::signinglog {

void log(Level level, const std::string& text, const char* category) {
  NativeLogger::instance().log(static_cast<LogLevel>(level), text, category);
}

}  // namespace tavora::signinglog
