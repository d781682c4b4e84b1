#pragma once
// Logging of the DTU view and its engine holder: a line is only built when
// the logger admits its level.

#include <cstdio>
#include <string>

#include "host/native_logger.h"

namespace tavora::dtu_log {

inline constexpr const char* kView = "DTU_PDF";
inline constexpr const char* kManager = "PDFiumManager";

template <typename Build>
void at(LogLevel level, const char* category, Build&& build) {
  auto& logger = NativeLogger::instance();
  if (!logger.isEnabled(level)) return;
  logger.log(level, build(), category);
}

// "%f": six decimals.
inline std::string f(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%f", v);
  return buf;
}

inline std::string n(long long v) { return std::to_string(v); }

}  // namespace tavora::dtu_log
