#include "host/server/server_settings.h"

namespace tavora {

std::vector<std::string> readAllowedOrigins() { return {}; }

bool settingsHasPkcs12Certificate() { return false; }

std::vector<std::string> tlsKeyFolders() { return {}; }

}  // namespace tavora
