#pragma once
// Log lines of the DTU view and of its engine holder: a line is only built
// when the logger admits its level.

#include <cstdio>
#include <string>
#include <type_traits>
#include <utility>

#include "host/native_logger.h"

namespace tavora::view_log {

inline constexpr const char* kView = "DTU_PDF";
inline constexpr const char* kManager = "PDFiumManager";

// line: a text, or a builder called only when the level is admitted.
template <typename Line>
void write(LogLevel level, const char* category, Line&& line) {
  auto& logger = NativeLogger::instance();
  if (!logger.isEnabled(level)) return;
  if constexpr (std::is_invocable_v<Line&>)
    logger.log(level, line(), category);
  else
    logger.log(level, std::string(line), category);
}

// "%f": six decimals.
inline std::string sixDecimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%f", v);
  return buf;
}

inline std::string number(long long v) { return std::to_string(v); }

// The view's own lines, in category kView.
namespace view {

template <LogLevel level>
inline constexpr auto logAt = [](auto&& line) { write(level, kView, std::forward<decltype(line)>(line)); };
inline constexpr auto logTrace = logAt<LogLevel::Trace>;
inline constexpr auto logDebug = logAt<LogLevel::Debug>;
inline constexpr auto logInfo = logAt<LogLevel::Info>;
inline constexpr auto logWarn = logAt<LogLevel::Warn>;
inline constexpr auto logError = logAt<LogLevel::Error>;

}  // namespace view

}  // namespace tavora::view_log
