// Settings commands; their rows are added here.

#include "host/server/message_router.h"

namespace tavora {

void registerSettingsCommands(CommandTable&) {}

}  // namespace tavora
