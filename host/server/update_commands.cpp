// Update and auto-start commands.

#include "host/host_settings.h"
#include "host/hostlog.h"
#include "host/platform/executable_path.h"
#include "host/platform/registry.h"
#include "host/server/message_router.h"
#include "host/server/update_commands.h"
#include "host/string_util.h"
#include "host/update/auto_start.h"
#include "host/update/updatecoord.h"

namespace tavora {

using nlohmann::json;
using platform::Registry;

namespace {

// No success field is added here; a handler that needs one puts it into data, as
// setAutoStartupEnabled does when it refuses.
json replyOf(const json& request, const char* type, json data) {
  json reply = json::object();
  copyRequestId(reply, request);
  reply["type"] = type;
  reply["data"] = std::move(data);
  return reply;
}

}  // namespace

// Only Downloaded gives pending true, so a page can tell an update that is ready to apply from the
// other states by this one field. An empty version leaves the key out altogether instead of
// sending "".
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
                                  // The result is turned into a reply whatever its state, so a
                                  // cycle that ends badly still answers the page with an
                                  // "updateStatus".
                                  const auto r = updatecoord::runUpdateCycle(false, {});
                                  return replyOf(request, "updateStatus",
                                                 updateStatusToJson(r.state, r.version, r.message));
                                }});
  table.add("applyUpdateAndRestart",
            {CommandLock::router, false, [](MessageRouter& router, const json& request) {
               std::wstring installer;
               std::string version;
               // Must come before anything is started: without a pending update the handler
               // returns at once, and neither the callback nor the updater task is touched. Only
               // version is used further on; installer is there because the call fills both.
               if (!updatecoord::readPendingUpdate(installer, version)) {
                 return replyOf(request, "updateStatus",
                                {{"status", "no-update"},
                                 {"message", "No hay ninguna actualización descargada pendiente de aplicar"},
                                 {"pending", false}});
               }
               // The hopeful answer is prepared first and replaced below only if the updater task
               // cannot be triggered. The page receives version as it was read, while the log line
               // passes it through logSafe.
               json data = {{"status", "checking"},
                            {"message", "Aplicando actualización v" + version + " y reiniciando..."},
                            {"version", version},
                            {"pending", true}};
               hostlog::write("INFO", "Update", "Aplicar-y-reiniciar solicitado desde la UI (v" + logSafe(version) + ")");
               // A callback set on the router takes precedence: the task is then not tried, and
               // the reply stays at "checking". Without one the handler triggers the task itself,
               // and a failure turns the reply into "error" with pending still true, as the
               // downloaded update has not been applied.
               if (router.applyUpdateCallback) {
                 router.applyUpdateCallback();
               } else if (!updatecoord::triggerUpdaterTask()) {
                 // Serve mode says so rather than promise a restart.
                 data = {{"status", "error"},
                         {"message", "No se pudo disparar la tarea de actualización"},
                         {"version", version},
                         {"pending", true}};
               }
               return replyOf(request, "updateStatus", std::move(data));
             }});
  table.add("getAutoUpdateEnabled", {CommandLock::router, false, [](MessageRouter&, const json& request) {
                                       return replyOf(request, "getAutoUpdateEnabledResponse",
                                                      {{"enabled", readAutoUpdateEnabled()}});
                                     }});
  table.add("setAutoUpdateEnabled", {CommandLock::router, false, [](MessageRouter&, const json& request) {
                                       // A request without the field counts as true. A field that
                                       // is present but not convertible to a boolean, such as the
                                       // text "no", makes value throw, so the registry is not
                                       // reached.
                                       const bool enabled = request.value("enabled", true);
                                       // Written to the user's hive as a DWORD of 1 or 0, so the
                                       // choice belongs to this user and not to the whole machine.
                                       Registry::setValue(Registry::Hive::User, kHostRegistryKey,
                                                          "AutoUpdateEnabled",
                                                          platform::RegValue::dword(enabled ? 1 : 0));
                                       return makeSuccessReply(request, "setAutoUpdateEnabledResponse",
                                                               json::object());
                                     }});
  table.add("getAutoStartupEnabled", {CommandLock::router, false, [](MessageRouter&, const json& request) {
                                        // The state is asked for on each request and not kept
                                        // here, so a change made outside these commands shows in
                                        // the next answer; managedByWindows is a constant.
                                        return replyOf(request, "getAutoStartupEnabledResponse",
                                                       {{"enabled", isAutoStartEnabled()},
                                                        {"managedByWindows", false}});
                                      }});
  // Turning it off removes the user's entry (an opt-out alone would leave
  // it); when the machine decides otherwise the page is told.
  table.add("setAutoStartupEnabled", {CommandLock::router, false, [](MessageRouter&, const json& request) {
                                        // As with auto-update, a missing field means true, so a
                                        // bare request turns auto-start on.
                                        const bool enabled = request.value("enabled", true);
                                        if (enabled) {
                                          applyAutoStart(false, platform::executablePath());
                                        } else {
                                          removeUserAutoStart();
                                        }
                                        // The outcome is judged by reading the state back, not by
                                        // what the calls above return. For example, if enabled is
                                        // false but isAutoStartEnabled still gives true after the
                                        // user's entry is removed, the page gets success false
                                        // with kAutoStartManagedMessage.
                                        if (isAutoStartEnabled() != enabled) {
                                          return replyOf(request, "setAutoStartupEnabledResponse",
                                                         {{"success", false}, {"message", kAutoStartManagedMessage}});
                                        }
                                        return makeSuccessReply(request, "setAutoStartupEnabledResponse",
                                                                json::object());
                                      }});
}

}  // namespace tavora
