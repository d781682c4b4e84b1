// Update and auto-start commands.

#include "host/server/message_router.h"

namespace tavora {

using nlohmann::json;

namespace {

json updateStatusReply(const json& request, json data) {
  json reply = json::object();
  copyRequestId(reply, request);
  reply["type"] = "updateStatus";
  reply["data"] = std::move(data);
  return reply;
}

}  // namespace

void registerUpdateCommands(CommandTable& table) {
  // This build carries no update feed client: nothing newer is offered and
  // nothing is ever pending.
  table.add("checkForUpdates", {CommandLock::router, false, [](MessageRouter&, const json& request) {
                                  return updateStatusReply(request, {{"status", "no-update"},
                                                                     {"message", "No hay actualizaciones disponibles"},
                                                                     {"pending", false}});
                                }});
  table.add("applyUpdateAndRestart",
            {CommandLock::router, false, [](MessageRouter&, const json& request) {
               return updateStatusReply(
                   request, {{"status", "no-update"},
                             {"message", "No hay ninguna actualización descargada pendiente de aplicar"},
                             {"pending", false}});
             }});
}

}  // namespace tavora
