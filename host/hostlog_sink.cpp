// Kept apart from the file log itself, so the update applier carries the
// log file writer without the process logger.
#include "host/hostlog.h"
#include "host/native_logger.h"

namespace tavora::hostlog {

void installAsNativeSink() {
  NativeLogger::instance().setSink(
      [](LogLevel level, const std::string& message, const std::string& category, const std::string&) {
        write(NativeLogger::levelToString(level), category, message);
      });
}

}  // namespace tavora::hostlog
