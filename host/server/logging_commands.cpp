// Logging commands; their rows are added here.

#include "host/server/message_router.h"

namespace tavora {

void registerLoggingCommands(CommandTable&) {}

}  // namespace tavora
