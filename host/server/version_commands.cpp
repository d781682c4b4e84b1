/*
 * Answers requests for the version, the client count, the device status and a device probe. A
 * status is taken from the connected device if it can be described, otherwise from the first
 * listed tablet, otherwise it says that there is none. A probe opens a listed tablet briefly and
 * leaves its description in the router's lastProbe, which later status replies reuse while the
 * same type of tablet is listed first. Where a probe cannot get a description, it falls back to
 * the plain status reply.
 */
#include <optional>

#include "host/devices/tablet_services.h"
#include "host/host_settings.h"
#include "host/host_version.h"
#include "host/server/device_guard.h"
#include "host/server/message_router.h"

namespace tavora {

using nlohmann::json;

namespace {

struct ListedTablet {
  // Not owned: it points at an entry of tabletFamilies(), which has to outlive this object.
  const TabletFamily* family = nullptr;
  AttachedTablet tablet;
};

// First tablet found in the families' lists, in their order; a list is read
// only when the ones before it are empty.
std::optional<ListedTablet> firstListedTablet() {
  for (const TabletFamily& family : tabletFamilies()) {
    std::vector<AttachedTablet> attached = family.list();
    if (!attached.empty()) return ListedTablet{&family, std::move(attached.front())};
  }
  return std::nullopt;
}

// The type is passed in so that a probe records the family's own type, the value statusReply later
// compares with lastProbe.
json describe(ITabletDevice& device, bool connected, const std::string& type) {
  const TabletCapability c = device.getCapability();
  const TabletInformation i = device.getInformation();
  return {{"detected", true},
          {"connected", connected},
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

json connectedDescription(ITabletDevice& device) {
  // The null fallback is what statusReply recognises as having no description.
  return guardedDeviceCall("getInformation", json(), [&] { return describe(device, true, device.deviceType()); });
}

json statusEnvelope(const json& request, json data) {
  json reply = json::object();
  copyRequestId(reply, request);
  reply["type"] = "status";
  reply["data"] = std::move(data);
  return reply;
}

json statusReply(MessageRouter& r, const json& request) {
  json data = {{"serverRunning", true}};
  // currentDevice is dereferenced only once deviceConnected() has said yes.
  json connected = r.deviceConnected() ? connectedDescription(*r.currentDevice) : json();
  // A connected device that yields no description is not reported as absent straight away; the
  // listed tablets are looked at next.
  if (!connected.is_null()) {
    data["deviceConnected"] = true;
    data["deviceInfo"] = std::move(connected);
  } else if (auto listed = firstListedTablet()) {
    data["deviceConnected"] = true;
    // lastProbe may be null, and value throws on anything but an object, so is_object has to be
    // tested first.
    if (r.lastProbe.is_object() && r.lastProbe.value("deviceType", std::string()) == listed->family->type) {
      data["deviceInfo"] = r.lastProbe;
    } else {
      // Without a matching probe only the list's data is known: the serial and firmware stay empty
      // and there is no capability. Here deviceConnected means that a tablet is attached, while
      // connected false says that it is not open.
      data["deviceInfo"] = {{"detected", true},
                            {"connected", false},
                            {"deviceType", listed->family->type},
                            {"information",
                             {{"modelName", listed->tablet.model},
                              {"serialNumber", ""},
                              {"firmwareVersion", ""},
                              {"deviceType", listed->family->type}}}};
    }
  } else {
    // Forgetting the probe once no tablet is listed keeps a tablet of the same type attached later
    // from being shown with the earlier one's serial number.
    r.lastProbe = nullptr;
    data["deviceConnected"] = false;
    data["deviceInfo"] = nullptr;
  }
  data["connectedClients"] = r.clientCount();
  return statusEnvelope(request, std::move(data));
}

// Opens the first listed tablet for a moment to read what it reports; the
// object gets no sink and never becomes the current device.
json probeReply(MessageRouter& r, const json& request) {
  // With a device already connected, its own status is the answer and no second object is opened.
  if (r.deviceConnected()) return statusReply(r, request);
  std::optional<ListedTablet> listed = firstListedTablet();
  if (!listed) return statusReply(r, request);
  std::unique_ptr<ITabletDevice> probe = listed->family->make(listed->tablet);
  if (!probe || !guardedDeviceCall("connect", false, [&] { return probe->connect(); })) {
    json reply = statusReply(r, request);  // built while the probe object still exists
    probe.reset();
    return reply;
  }
  json description = guardedDeviceCall("getInformation", json(), [&] { return describe(*probe, false, listed->family->type); });
  // The result is ignored, as the description has already been read. The probe object is then
  // destroyed before any fallback status looks at the tablets again.
  guardedDeviceCall("disconnect", false, [&] { return probe->disconnect(); });
  probe.reset();
  if (description.is_null()) return statusReply(r, request);
  // A copy is kept for later status replies, because the original is moved into this reply.
  r.lastProbe = description;
  return statusEnvelope(request, {{"serverRunning", true},
                                  {"deviceConnected", true},
                                  {"deviceInfo", std::move(description)},
                                  {"connectedClients", r.clientCount()}});
}

}  // namespace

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
  // statusReply already has the signature of a handler, so it is registered directly; probeReply
  // likewise.
  table.add("getStatus", {CommandLock::router, false, statusReply});
  table.add("probeDevice", {CommandLock::router, false, probeReply});
}

}  // namespace tavora
