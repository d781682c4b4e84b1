// Signing commands (signPDF, getAvailableCertificates) run under
// signingMutex; their rows are added here.

#include "host/server/message_router.h"

namespace tavora {

void registerSigningCommands(CommandTable&) {}

}  // namespace tavora
