/*
 * Asks the kernel which binary is running; a path that may have been cut short yields empty.
 */
#include "host/platform/executable_path.h"

#include <unistd.h>

namespace tavora::platform {

std::string executablePath() {
  char buf[4096];
  // readlink adds no terminating NUL and cuts silently, so a result that fills the whole buffer
  // counts as a failure.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace tavora::platform
