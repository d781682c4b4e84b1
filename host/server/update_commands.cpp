// Update and auto-start commands.

#include "host/host_settings.h"
#include "host/platform/registry.h"
#include "host/server/message_router.h"
#include "host/server/update_commands.h"
#include "host/update/updatecoord.h"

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

json updateStatusToJson(updatecoord::State state, const std::string& version, const std::string& message) {
  json data = json::object();
  data["status"] = updatecoord::stateText(state);
  data["message"] = message;
  if (!version.empty()) data["version"] = version;
  data["pending"] = state == updatecoord::State::Downloaded;
  return data;
}

void registerUpdateCommands(CommandTable& table) {
  // A page's check never downloads; it holds the router while the feed answers.
  table.add("checkForUpdates", {CommandLock::router, false, [](MessageRouter&, const json& request) {
                                  const auto r = updatecoord::runUpdateCycle(false, {});
                                  return replyOf(request, "updateStatus",
                                                 updateStatusToJson(r.state, r.version, r.message));
                                }});
  table.add("applyUpdateAndRestart",
            {CommandLock::router, false, [](MessageRouter&, const json& request) {
               return replyOf(request, "updateStatus",
                              {{"status", "no-update"},
                               {"message", "No hay ninguna actualización descargada pendiente de aplicar"},
                               {"pending", false}});
             }});
  table.add("getAutoUpdateEnabled", {CommandLock::router, false, [](MessageRouter&, const json& request) {
                                       return replyOf(request, "getAutoUpdateEnabledResponse",
                                                      {{"enabled", readAutoUpdateEnabled()}});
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
