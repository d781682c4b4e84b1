/*
 * Passes server messages to the host log under the fixed category WsServer.
 */
#include "host/server/server_log.h"

#include "host/hostlog.h"

namespace tavora {

void serverLog(const char* level, const std::string& text) { hostlog::write(level, "WsServer", text); }

}  // namespace tavora
