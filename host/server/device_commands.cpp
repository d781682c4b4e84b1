// Tablet listing, connection and operation commands.

#include <string>

#include "host/server/message_router.h"

namespace tavora {

using nlohmann::json;

namespace {

json withId(const json& request) {
  json reply = json::object();
  copyRequestId(reply, request);
  return reply;
}

// Closing order matters: the sink goes only after disconnect, so the
// device's deviceDisconnected event still reaches the pages.
void teardownCurrentDevice(MessageRouter& r) {
  if (!r.currentDevice) return;
  r.currentDevice->disconnect();
  r.currentDevice->setEventSink(nullptr);
  std::unique_ptr<ITabletDevice> old = std::move(r.currentDevice);
  old.reset();
}

const char* const kDeviceOperations[] = {
    "startCapture",      "stopCapture",          "getSignature",          "getSignatureImage",
    "endCapture",        "startSignatureCapture", "stopSignatureCapture", "confirmSignature",
    "restartSignature",  "cancelSignature",      "clearDisplay",          "showWaitSignatureImage",
    "setInkingMode",     "writeImage",           "writeImageRom",         "clearScreen",
    "writeImageArea",    "setHandwritingThicknessColor", "setHandwritingDisplayArea", "supportsRomImages",
    "getSerialNumber",
};

}  // namespace

void registerDeviceCommands(CommandTable& table) {
  table.add("getDevices", {CommandLock::router, false, [](MessageRouter&, const json& request) {
                             json reply = withId(request);
                             reply["type"] = "devices";
                             reply["data"] = {{"devices", json::array()}};
                             return reply;
                           }});
  table.add("getDTUDevices", {CommandLock::router, false, [](MessageRouter&, const json& request) {
                                json reply = withId(request);
                                reply["data"] = json::array();
                                return reply;
                              }});
  // WinTab is not present on this platform.
  table.add("isDTUAvailable", {CommandLock::router, false, [](MessageRouter&, const json& request) {
                                 json reply = withId(request);
                                 reply["data"] = false;
                                 return reply;
                               }});
  table.add("getDeviceStatus", {CommandLock::router, false, [](MessageRouter& r, const json& request) {
                                  json status = {{"captureState", "idle"},
                                                 {"signotecAvailable", false},
                                                 {"wacomAvailable", false}};
                                  if (r.deviceConnected()) {
                                    const DeviceInfo info = r.currentDevice->getDeviceInfo();
                                    status["connected"] = true;
                                    status["device"] = {{"id", info.id},
                                                        {"type", info.deviceType},
                                                        {"model", info.information.modelName},
                                                        {"serialNumber", info.information.serialNumber},
                                                        {"width", info.width},
                                                        {"height", info.height}};
                                    status["deviceType"] = r.currentDevice->deviceType();
                                  } else {
                                    status["connected"] = false;
                                    status["device"] = nullptr;
                                    status["deviceType"] = "";
                                  }
                                  json reply = withId(request);
                                  reply["type"] = "deviceStatus";
                                  reply["data"] = {{"status", std::move(status)}};
                                  return reply;
                                }});
  table.add("connectDevice", {CommandLock::router, false, [](MessageRouter&, const json& request) {
                                const std::string id = request.value("deviceId", std::string());
                                const std::string type = request.value("deviceType", std::string());
                                if (id.empty() || type.empty())
                                  return makeErrorReply(request, "Se requiere deviceId y deviceType");
                                // Every list is empty until a tablet family is built in.
                                if (type == "dtu") return makeErrorReply(request, "No se encontro ninguna DTU conectada");
                                if (type == "signotec")
                                  return makeErrorReply(request, "No se encontro ninguna Signotec conectada");
                                if (type == "wacom")
                                  return makeErrorReply(request, "No se encontro ninguna tableta Wacom STU conectada");
                                return makeErrorReply(request,
                                                      "Tipo de dispositivo no soportado aun en host nativo: " + type);
                              }});
  table.add("disconnect", {CommandLock::router, false, [](MessageRouter& r, const json& request) {
                             json reply = withId(request);
                             reply["type"] = "disconnectResponse";
                             if (r.currentDevice) {
                               teardownCurrentDevice(r);
                               reply["data"] = {{"success", true}};
                               reply["error"] = "";
                             } else {
                               reply["data"] = {{"success", false}};
                               reply["error"] = routertext::kNoDevice;
                             }
                             return reply;
                           }});
  table.add("connect", {CommandLock::router, false, [](MessageRouter&, const json& request) {
                          json reply = withId(request);
                          reply["type"] = "connectResponse";
                          reply["data"] = {{"success", false},
                                           {"message", "No se pudo conectar con ningún dispositivo"}};
                          return reply;
                        }});
  table.add("reconnect", {CommandLock::router, false, [](MessageRouter& r, const json& request) {
                            bool outcome = false;
                            if (r.currentDevice) {
                              r.currentDevice->disconnect();
                              outcome = r.currentDevice->connect();
                            }
                            return makeSuccessReply(request, "reconnectResponse", {{"success", outcome}});
                          }});
  table.add("setAutoReconnect", {CommandLock::router, false, [](MessageRouter&, const json& request) {
                                   return makeSuccessReply(request, "setAutoReconnectResponse", json::object());
                                 }});
  // The access key is a setting of the host; a page cannot change it.
  table.add("regenerateKey", {CommandLock::router, false, [](MessageRouter&, const json& request) {
                                return makeSuccessReply(request, "regenerateKeyResponse", {{"success", false}});
                              }});
  table.add("hardResetSignotec", {CommandLock::router, false, [](MessageRouter& r, const json& request) {
                                    json reply = withId(request);
                                    reply["type"] = "hardResetSignotecResponse";
                                    if (r.currentDevice && r.currentDevice->deviceType() == "signotec") {
                                      teardownCurrentDevice(r);
                                      reply["data"] = {{"success", true}};
                                    } else {
                                      reply["data"] = {{"success", false}};
                                      reply["error"] = "No hay dispositivo Signotec conectado";
                                    }
                                    return reply;
                                  }});
  table.add("customCommand", {CommandLock::router, false, [](MessageRouter& r, const json& request) {
                                json reply = withId(request);
                                reply["type"] = "response";
                                reply["error"] = "";
                                if (!r.deviceConnected()) {
                                  reply["success"] = false;
                                  reply["error"] = routertext::kNoDevice;
                                  return reply;
                                }
                                const std::string command = request.value("command", std::string());
                                if (command == "clearDisplay") {
                                  reply["success"] = r.currentDevice->clearScreen();
                                  return reply;
                                }
                                reply["success"] = false;
                                reply["error"] = "Comando no soportado: " + command;
                                return reply;
                              }});
  // The operations reach the tablet only while one is connected; no tablet
  // family is built in yet, so the gate answers every one of them.
  for (const char* name : kDeviceOperations) {
    table.add(name, {CommandLock::router, true, [](MessageRouter&, const json& request) {
                       return makeNoDeviceReply(request);
                     }});
  }
}

}  // namespace tavora
