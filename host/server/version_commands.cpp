#include "host/server/version_commands.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>

#include "host/host_settings.h"
#include "host/server/message_router.h"

namespace tavora {

using nlohmann::json;

namespace {

std::string utcNowIso() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t secs = system_clock::to_time_t(now);
  const long long ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[96];  // wide enough for any int fields
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return buf;
}

struct ListedTablet {
  std::string type;
  std::string model;
};

// First tablet found in the DTU, signotec and STU lists, in that order.
// No tablet family is built into this host yet, so nothing is listed.
std::optional<ListedTablet> firstListedTablet() { return std::nullopt; }

json connectedDescription(ITabletDevice& device) {
  const TabletCapability c = device.getCapability();
  const TabletInformation i = device.getInformation();
  const std::string type = device.deviceType();
  return {{"detected", true},
          {"connected", true},
          {"deviceType", type},
          {"capability",
           {{"screenWidth", c.screenWidth},
            {"screenHeight", c.screenHeight},
            {"tabletMaxX", c.tabletMaxX},
            {"tabletMaxY", c.tabletMaxY},
            {"tabletMaxPressure", c.tabletMaxPressure},
            {"supportsColor", c.supportsColor}}},
          {"information",
           {{"modelName", i.modelName},
            {"serialNumber", i.serialNumber},
            {"firmwareVersion", i.firmwareVersion},
            {"deviceType", type}}}};
}

json statusReply(MessageRouter& r, const json& request) {
  json data = {{"serverRunning", true}};
  if (r.deviceConnected()) {
    data["deviceConnected"] = true;
    data["deviceInfo"] = connectedDescription(*r.currentDevice);
  } else if (auto listed = firstListedTablet()) {
    data["deviceConnected"] = true;
    if (r.lastProbe.is_object() && r.lastProbe.value("deviceType", std::string()) == listed->type) {
      data["deviceInfo"] = r.lastProbe;
    } else {
      data["deviceInfo"] = {{"detected", true},
                            {"connected", false},
                            {"deviceType", listed->type},
                            {"information",
                             {{"modelName", listed->model},
                              {"serialNumber", ""},
                              {"firmwareVersion", ""},
                              {"deviceType", listed->type}}}};
    }
  } else {
    r.lastProbe = nullptr;
    data["deviceConnected"] = false;
    data["deviceInfo"] = nullptr;
  }
  data["connectedClients"] = r.clientCount();
  json reply = json::object();
  copyRequestId(reply, request);
  reply["type"] = "status";
  reply["data"] = std::move(data);
  return reply;
}

}  // namespace

json buildVersionInfo() {
  return {{"version", "2.0.21"},
          {"apiVersion", "1.4"},
          {"buildNumber", 2021},
          {"buildDate", utcNowIso()},
          {"certificateExpirationDate", "2027-09-13"},
          {"updateConfig",
           {{"updateServerUrl", updateServerUrl()},
            {"warningDaysBeforeExpiration", 30},
            {"forcedUpdateDaysBeforeExpiration", 7},
            {"checkUpdateIntervalHours", 24},
            {"autoUpdateEnabled", true}}},
          {"features", json::array({"wacom-tablet-support", "signotec-tablet-support", "unified-tablet-adapter",
                                    "pdf-signing", "biometric-pdf-signing", "certificate-fingerprint-selection",
                                    "serial-number-auto-retrieval", "disconnect-functionality",
                                    "multi-vendor-support", "automatic-device-detection", "signature-encryption",
                                    "biometric-data-capture", "automatic-updates", "port-auto-discovery",
                                    "transparent-signature-background"})},
          {"minClientVersion", "1.1.0"},
          {"name", "Tavora Vedoze Server"},
          {"description",
           "Servidor multiplataforma para firmas digitales con tabletas Wacom STU y Signotec con soporte biométrico"},
          {"author", "Velmora"}};
}

void registerVersionCommands(CommandTable& table) {
  table.add("getVersion", {CommandLock::router, false, [](MessageRouter&, const json& request) {
                             json data = buildVersionInfo();
                             data["success"] = true;
                             json reply = json::object();
                             copyRequestId(reply, request);
                             reply["type"] = "getVersionResponse";
                             reply["data"] = std::move(data);
                             return reply;
                           }});
  table.add("getClientsCount", {CommandLock::router, false, [](MessageRouter& r, const json& request) {
                                  json reply = json::object();
                                  copyRequestId(reply, request);
                                  reply["type"] = "clientsCount";
                                  reply["data"] = {{"count", r.clientCount()}, {"success", true}};
                                  return reply;
                                }});
  table.add("getStatus", {CommandLock::router, false, statusReply});
  // Probing opens the first listed tablet; with none listed, or one that
  // does not open, the answer is the status.
  table.add("probeDevice", {CommandLock::router, false, statusReply});
}

}  // namespace tavora
