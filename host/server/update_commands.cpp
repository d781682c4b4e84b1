// Update and auto-start commands.

#include "host/host_settings.h"
#include "host/platform/registry.h"
#include "host/server/message_router.h"

namespace tavora {

using nlohmann::json;
using platform::Registry;

namespace {

constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* kRunValue = "TavoraVedoze";

json replyOf(const json& request, const char* type, json data) {
  json reply = json::object();
  copyRequestId(reply, request);
  reply["type"] = type;
  reply["data"] = std::move(data);
  return reply;
}

}  // namespace

void registerUpdateCommands(CommandTable& table) {
  // This build carries no update feed client: nothing newer is offered and
  // nothing is ever pending.
  table.add("checkForUpdates", {CommandLock::router, false, [](MessageRouter&, const json& request) {
                                  return replyOf(request, "updateStatus",
                                                 {{"status", "no-update"},
                                                  {"message", "No hay actualizaciones disponibles"},
                                                  {"pending", false}});
                                }});
  table.add("applyUpdateAndRestart",
            {CommandLock::router, false, [](MessageRouter&, const json& request) {
               return replyOf(request, "updateStatus",
                              {{"status", "no-update"},
                               {"message", "No hay ninguna actualización descargada pendiente de aplicar"},
                               {"pending", false}});
             }});
  table.add("getAutoUpdateEnabled", {CommandLock::router, false, [](MessageRouter&, const json& request) {
                                       const auto v = Registry::readDword(Registry::Hive::User, kHostRegistryKey,
                                                                          "AutoUpdateEnabled");
                                       return replyOf(request, "getAutoUpdateEnabledResponse",
                                                      {{"enabled", !v || *v != 0}});
                                     }});
  table.add("setAutoUpdateEnabled", {CommandLock::router, false, [](MessageRouter&, const json& request) {
                                       const bool enabled = request.value("enabled", true);
                                       Registry::setValue(Registry::Hive::User, kHostRegistryKey,
                                                          "AutoUpdateEnabled",
                                                          platform::RegValue::dword(enabled ? 1 : 0));
                                       return makeSuccessReply(request, "setAutoUpdateEnabledResponse",
                                                               json::object());
                                     }});
  table.add("getAutoStartupEnabled", {CommandLock::router, false, [](MessageRouter&, const json& request) {
                                        const bool user =
                                            Registry::readString(Registry::Hive::User, kRunKey, kRunValue).has_value();
                                        const bool machine = Registry::readString(Registry::Hive::Machine, kRunKey,
                                                                                  kRunValue).has_value();
                                        return replyOf(request, "getAutoStartupEnabledResponse",
                                                       {{"enabled", user || machine}, {"managedByWindows", false}});
                                      }});
  // Registering the start at logon belongs to the auto-start code, which
  // this build does not carry yet; the answer is success, as always.
  table.add("setAutoStartupEnabled", {CommandLock::router, false, [](MessageRouter&, const json& request) {
                                        (void)request.value("enabled", true);
                                        return makeSuccessReply(request, "setAutoStartupEnabledResponse",
                                                                json::object());
                                      }});
}

}  // namespace tavora
