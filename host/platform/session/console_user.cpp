/*
 * Returns the uid of the active session on seat0 or, when the environment variable is set and not
 * empty, one parsed strictly from a small file. A failure on either path gives nullopt, and
 * neither falls back to the other.
 */
#include "host/platform/session/console_user.h"

#include <systemd/sd-login.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "host/platform/files.h"

namespace tavora::platform {

std::optional<uint32_t> consoleUserUid() {
  const char* fake = std::getenv("TAVORA_FAKE_SESSION_DIR");
  if (fake != nullptr && *fake != '\0') {
    const auto text = readWholeFile(std::string(fake) + "/console-uid", 64, true);
    if (!text) return std::nullopt;
    std::string digits = *text;
    while (!digits.empty() && (digits.back() == '\n' || digits.back() == ' ' || digits.back() == '\r')) {
      digits.pop_back();
    }
    if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    const unsigned long long v = std::strtoull(digits.c_str(), nullptr, 10);
    // Ten digits can exceed 32 bits. 4294967295 is refused as well, being uid_t -1, which stands
    // for no user.
    if (v >= 0xFFFFFFFFull) return std::nullopt;
    return static_cast<uint32_t>(v);
  }
  uid_t uid = 0;
  if (sd_seat_get_active("seat0", nullptr, &uid) < 0) return std::nullopt;
  return static_cast<uint32_t>(uid);
}

}  // namespace tavora::platform
