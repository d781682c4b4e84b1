#pragma once
// The log categories of the DTU family (the device, its signing window and
// the cursor guard) and their writer: through the process logger, so that
// a line is kept only when its level is admitted.

#include <string>

#include "host/native_logger.h"

namespace tavora::dtufamilylog {

inline constexpr const char* kDevice = "DTU";
inline constexpr const char* kCore = "DtuCore";
inline constexpr const char* kCursor = "DtuCursor";

inline bool on(LogLevel level) { return NativeLogger::instance().isEnabled(level); }
inline void write(LogLevel level, const char* category, const std::string& message) {
  auto& logger = NativeLogger::instance();
  if (logger.isEnabled(level)) logger.log(level, message, category);
}

}  // namespace tavora::dtufamilylog
