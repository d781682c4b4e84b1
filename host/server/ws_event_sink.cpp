/*
 * Turns device events into the compact JSON texts sent to clients. eventObject chooses the message
 * shape from the event's kind, and both deviceEventToJson and WsEventSink::onEvent serialise its
 * result; the sink then hands the text to its emit callback.
 */
#include "host/server/ws_event_sink.h"

namespace tavora {
namespace {

using nlohmann::json;

json pointsArray(const DeviceEvent& e) {
  json arr = json::array();
  // Points keep the order of capture held in the event, and each repeats the device type, just as
  // a single penData point does.
  for (const PenPoint& p : e.points) arr.push_back(penPointToJson(p, e.deviceType));
  return arr;
}

json eventObject(const DeviceEvent& e) {
  const std::string& dt = e.deviceType;
  switch (e.kind) {
    case DeviceEventKind::penData:
      return {{"type", "penData"}, {"data", penPointToJson(e.point, dt)}};
    case DeviceEventKind::buttonPressed:
      return {{"type", "buttonPressed"},
              {"data", {{"action", e.action}, {"button", e.button}, {"deviceType", dt}}}};
    // Three kinds share the type "deviceEvent" and differ only in eventType: this one,
    // signatureCancelled and requestDisconnect.
    case DeviceEventKind::signatureAccepted:
      return {{"type", "deviceEvent"},
              {"eventType", "signatureAccepted"},
              {"data", {{"deviceType", dt}, {"points", pointsArray(e)}}}};
    case DeviceEventKind::signatureObtained:
      return {{"type", "signatureObtained"},
              {"data", {{"deviceType", dt}, {"pointCount", e.points.size()}, {"points", pointsArray(e)}}}};
    // This kind and signatureStarted carry deviceType at the top level, without a data object.
    case DeviceEventKind::signatureCaptured:
      return {{"type", "signatureCaptured"}, {"deviceType", dt}};
    case DeviceEventKind::signatureStarted:
      return {{"type", "signatureStarted"}, {"deviceType", dt}};
    case DeviceEventKind::signatureCancelled:
      return {{"type", "deviceEvent"}, {"eventType", "signatureCancelled"}, {"data", {{"deviceType", dt}}}};
    case DeviceEventKind::signatureRestarted:
      return {{"type", "signatureRestarted"}, {"data", {{"deviceType", dt}}}};
    case DeviceEventKind::captureStarted:
      return {{"type", "captureStarted"}, {"data", {{"deviceType", dt}}}};
    case DeviceEventKind::captureStopped:
      return {{"type", "captureStopped"}, {"data", {{"deviceType", dt}, {"reason", e.reason}}}};
    case DeviceEventKind::requestDisconnect:
      return {{"type", "deviceEvent"},
              {"eventType", "requestDisconnect"},
              {"data", {{"deviceType", dt}, {"reason", e.reason}}}};
    case DeviceEventKind::deviceConnected:
      return {{"type", "deviceConnected"}, {"deviceId", e.deviceId}, {"deviceType", dt}};
    case DeviceEventKind::deviceDisconnected:
      return {{"type", "deviceDisconnected"}, {"deviceId", e.deviceId}, {"deviceType", dt}};
  }
  // Reached only by a kind that has no case above; null is the mark onEvent tests for.
  return nullptr;
}

}  // namespace

json penPointToJson(const PenPoint& p, const std::string& deviceType) {
  return {{"deviceType", deviceType}, {"isDown", p.isDown}, {"isRealData", true},
          {"pressure", p.pressure}, {"timestamp", p.timestamp}, {"x", p.x}, {"y", p.y}};
}

std::string deviceEventToJson(const DeviceEvent& event) {
  // With replace, bytes that are not valid UTF-8 become U+FFFD; the default handler would throw.
  return eventObject(event).dump(-1, ' ', false, json::error_handler_t::replace);
}

void WsEventSink::onEvent(const DeviceEvent& event) {
  // Calling an empty std::function throws, so without a receiver the event is dropped before any
  // JSON is built.
  if (!emit) return;
  json obj = eventObject(event);
  if (obj.is_null()) return;
  emit(obj.dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace tavora
