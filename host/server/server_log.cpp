#include "host/server/server_log.h"

namespace tavora {

void serverLog(const char*, const std::string&) {}

}  // namespace tavora
