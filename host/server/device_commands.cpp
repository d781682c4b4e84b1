// Tablet listing, connection and operation commands.

#include "host/server/device_commands.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

#include "host/devices/tablet_services.h"
#include "host/devices/wintab_loader.h"
#include "host/hostlog.h"
#include "host/server/device_guard.h"
#include "host/server/message_router.h"
#include "host/string_util.h"

namespace tavora {

using nlohmann::json;

// Writes a device failure to the host's log. A null what is logged as empty text, and the message
// passes through logSafe first.
void logDeviceFault(const char* operation, const char* what) {
  hostlog::write("ERROR", devicetext::kCategory,
                 std::string("Error del dispositivo en ") + operation + ": " + logSafe(what ? what : ""));
}

// The type comes from the caller and is written twice, at the top level and under information. An
// empty firmware version or connection type is replaced by a default, so pages get a text in both.
json deviceInfoToJson(const DeviceInfo& info, const std::string& type) {
  const TabletCapability& c = info.capability;
  const TabletInformation& i = info.information;
  return {{"connected", info.connected},
          {"deviceType", type},
          {"width", info.width},
          {"height", info.height},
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
            {"firmwareVersion", i.firmwareVersion.empty() ? std::string("N/A") : i.firmwareVersion},
            {"deviceType", type},
            {"connectionType", i.connectionType.empty() ? std::string("USB") : i.connectionType}}}};
}

// These names are registered together at the end of registerDeviceCommands and told apart in
// handleDeviceCommand. A name added here without a branch there falls through to answerWriteImage
// and is treated as an image.
const std::unordered_set<std::string>& deviceCommandNames() {
  static const std::unordered_set<std::string> names = {
      "startCapture",         "stopCapture",      "getSignature",
      "getSignatureImage",    "endCapture",       "startSignatureCapture",
      "stopSignatureCapture", "confirmSignature", "restartSignature",
      "cancelSignature",      "clearDisplay",     "showWaitSignatureImage",
      "setInkingMode",        "writeImage",       "writeImageRom",
      "clearScreen",          "writeImageArea",   "setHandwritingThicknessColor",
      "setHandwritingDisplayArea", "supportsRomImages", "getSerialNumber",
  };
  return names;
}

namespace {

// Starts a reply that already carries the request's id, so the page can match the two.
json withId(const json& request) {
  json reply = json::object();
  copyRequestId(reply, request);
  return reply;
}

// Request members, read like the JSON library's read-with-default: a member
// of another JSON type throws its type error. Numbers are also checked
// against the range the value is narrowed to, and one outside it is refused
// the same way, before anything is narrowed, allocated or sent to a tablet.
std::string textMember(const json& object, const char* key, const std::string& fallback = std::string()) {
  return object.value(key, fallback);
}

bool boolMember(const json& object, const char* key, bool fallback) { return object.value(key, fallback); }

// Reads a whole number between low and high, both included. With 0 to 65535, 12.9 becomes 12,
// while 70000 and -0.5 throw. A missing member gives the fallback, which is not checked against
// the range.
int64_t numberMember(const json& object, const char* key, int64_t fallback, int64_t low, int64_t high) {
  auto it = object.find(key);
  if (it == object.end()) return fallback;
  int64_t v = 0;
  if (it->is_number_float()) {
    const double d = it->get<double>();
    // Checked as a double, because converting one that does not fit 64 bits is undefined. NaN
    // passes both comparisons, so it needs the isfinite test.
    if (!std::isfinite(d) || d < static_cast<double>(low) || d > static_cast<double>(high))
      throw std::out_of_range(std::string("\"") + key + "\" fuera de rango");
    v = static_cast<int64_t>(d);
  } else if (it->is_number_unsigned()) {
    const uint64_t u = it->get<uint64_t>();
    // Compared while still unsigned: 2^63 would turn negative if it were narrowed first. The cast
    // of high relies on it not being negative, which holds for the callers here.
    if (u > static_cast<uint64_t>(high)) throw std::out_of_range(std::string("\"") + key + "\" fuera de rango");
    v = static_cast<int64_t>(u);
  } else {
    v = it->get<int64_t>();  // booleans convert, other types throw
  }
  // Signed integers and booleans are checked only here.
  if (v < low || v > high) throw std::out_of_range(std::string("\"") + key + "\" fuera de rango");
  return v;
}

int32_t intMember(const json& object, const char* key, int32_t fallback) {
  return static_cast<int32_t>(numberMember(object, key, fallback, std::numeric_limits<int32_t>::min(),
                                           std::numeric_limits<int32_t>::max()));
}

// Screen rectangles go to the pads as 16-bit values.
int32_t screenMember(const json& object, const char* key) {
  return static_cast<int32_t>(numberMember(object, key, 0, 0, 0xFFFF));
}

// Overlay areas and button bounds are relative to the overlay image and may
// lie partly off it; a width or height below 1 means no area. Bounded so
// that no sum of them with a window's origin, scroll or size overflows.
int32_t overlayMember(const json& object, const char* key) {
  return static_cast<int32_t>(numberMember(object, key, 0, -0xFFFF, 0xFFFF));
}

// A colour is a 32-bit pattern; pages write it signed or unsigned.
int32_t colourMember(const json& object, const char* key) {
  // The range joins the signed and unsigned spellings of 32 bits.
  const int64_t v = numberMember(object, key, 0, std::numeric_limits<int32_t>::min(),
                                 std::numeric_limits<uint32_t>::max());
  // Both spellings end as the same pattern: 4278190080 and -16777216 are each 0xFF000000.
  return static_cast<int32_t>(static_cast<uint32_t>(v));
}

// Closing order matters: the sink goes only after disconnect, so the
// device's deviceDisconnected event still reaches the pages.
void teardownCurrentDevice(MessageRouter& r) {
  if (!r.currentDevice) return;
  ITabletDevice& device = *r.currentDevice;
  // The result is not looked at: the device is let go whatever disconnect answers.
  guardedDeviceCall("disconnect", false, [&] { return device.disconnect(); });
  guardedDeviceCall("setEventSink", false, [&] {
    device.setEventSink(nullptr);
    return true;
  });
  // Moved out first, so the router no longer points at the device while its destructor runs.
  std::unique_ptr<ITabletDevice> old = std::move(r.currentDevice);
  old.reset();
}

// The id of the connected device, when one is connected.
bool connectedDeviceId(MessageRouter& r, std::string& id) {
  if (!r.deviceConnected()) return false;
  return guardedDeviceCall("getDeviceInfo", false, [&] {
    id = r.currentDevice->getDeviceInfo().id;
    return true;
  });
}

// Lists the attached tablets of every family and marks the one in use. The families are asked
// again on each request, so the reply follows what is plugged in now.
json handleGetDevices(MessageRouter& r, const json& request) {
  std::string currentId;
  const bool anyConnected = connectedDeviceId(r, currentId);
  // The anyConnected test matters: without it a tablet that reports an empty id would match the
  // empty currentId and show as connected.
  auto connected = [&](const std::string& id) { return anyConnected && id == currentId; };
  json devices = json::array();
  for (const TabletFamily& family : tabletFamilies())
    for (const AttachedTablet& t : family.list())
      devices.push_back({{"id", t.id},
                         {"type", family.type},
                         {"name", t.name},
                         {"model", t.model},
                         {"serialNumber", t.serialNumber},
                         {"width", t.width},
                         {"height", t.height},
                         {"connected", connected(t.id)}});
  json reply = withId(request);
  reply["type"] = "devices";
  reply["data"] = {{"devices", std::move(devices)}};
  return reply;
}

// Here data is the bare list and the reply sets no type, unlike getDevices, which wraps its list
// in an object.
json handleGetDTUDevices(MessageRouter&, const json& request) {
  json list = json::array();
  for (const DtuDisplay& d : discoverDtuDisplays())
    list.push_back({{"index", d.index},
                    {"name", d.name},
                    {"model", d.model},
                    {"serialNumber", d.serialNumber},
                    {"width", d.width},
                    {"height", d.height},
                    {"left", d.left},
                    {"top", d.top},
                    {"isPrimary", d.isPrimary}});
  json reply = withId(request);
  reply["data"] = std::move(list);
  return reply;
}

// The reference taken here is never given back: once loaded, WinTab stays
// for the life of the process.
json handleIsDTUAvailable(MessageRouter&, const json& request) {
  json reply = withId(request);
  // The loading comes first and the presence test runs only if it succeeded.
  reply["data"] = loadWinTab() && isWinTabPresent();
  return reply;
}

// The tablet whose id is wanted, else the first.
const AttachedTablet& pickEntry(const std::vector<AttachedTablet>& list, const std::string& id) {
  for (const AttachedTablet& t : list)
    if (t.id == id) return t;
  return list.front();
}

// Replaces the current tablet in two stages. Until the new device object exists, each error
// returns with the old tablet still in use. After that the old one is torn down, so a failed
// connect leaves the router with no device at all.
json handleConnectDevice(MessageRouter& r, const json& request) {
  const std::string id = textMember(request, "deviceId");
  const std::string type = textMember(request, "deviceType");
  if (id.empty() || type.empty()) return makeErrorReply(request, devicetext::kNeedIdAndType);

  const TabletFamily* family = findTabletFamily(type);
  if (!family) return makeErrorReply(request, devicetext::kUnsupportedType + type);
  // Held in a local because pickEntry returns a reference into it.
  const std::vector<AttachedTablet> tablets = family->list();
  if (tablets.empty()) return makeErrorReply(request, family->nothingAttached);
  std::unique_ptr<ITabletDevice> device = family->make(pickEntry(tablets, id));
  // A family that cannot build the device leaves the current one alone.
  if (!device) return makeErrorReply(request, devicetext::kConnectFailed + id);

  // The old tablet goes before the new one opens, so that the two do not compete when they are the
  // same hardware.
  teardownCurrentDevice(r);
  // Stays valid after the pointer is moved into the router below: the move hands over ownership
  // and the object keeps its address.
  ITabletDevice& fresh = *device;
  const bool opened = guardedDeviceCall("connect", false, [&] {
    // Set before connect, so events raised while connecting already have somewhere to go.
    fresh.setEventSink(&r.traceSink);
    return fresh.connect();
  });
  if (!opened) {
    // The sink belongs to the router, so the device is detached from it before being destroyed.
    guardedDeviceCall("setEventSink", false, [&] {
      fresh.setEventSink(nullptr);
      return true;
    });
    device.reset();
    return makeErrorReply(request, devicetext::kConnectFailed + id);
  }
  r.currentDevice = std::move(device);
  // The tablet is open by now, so a failed read does not undo it: the reply still says success,
  // with default details.
  const DeviceInfo info = guardedDeviceCall("getDeviceInfo", DeviceInfo{}, [&] { return fresh.getDeviceInfo(); });
  json reply = withId(request);
  reply["type"] = "deviceConnected";
  reply["data"] = {{"success", true},
                   {"deviceId", id},
                   {"deviceType", info.deviceType},
                   {"deviceInfo", deviceInfoToJson(info, info.deviceType)}};
  return reply;
}

// Describes the current tablet, or says there is none. A device that cannot be read is reported as
// not connected, though it is kept.
json handleGetDeviceStatus(MessageRouter& r, const json& request) {
  json status = {{"captureState", "idle"}, {"signotecAvailable", false}, {"wacomAvailable", false}};
  DeviceInfo info;
  std::string type;
  // Both values are read inside one guarded call, and described is true only when it got through
  // both, so a half-read device is not reported.
  const bool described = r.deviceConnected() && guardedDeviceCall("getDeviceInfo", false, [&] {
    info = r.currentDevice->getDeviceInfo();
    type = r.currentDevice->deviceType();
    return true;
  });
  if (described) {
    status["connected"] = true;
    status["device"] = {{"id", info.id},
                        {"type", info.deviceType},
                        {"model", info.information.modelName},
                        {"serialNumber", info.information.serialNumber},
                        {"width", info.width},
                        {"height", info.height}};
    status["deviceType"] = type;
  } else {
    status["connected"] = false;
    // The members stay present without a tablet, so a page can read them without testing for each.
    status["device"] = nullptr;
    status["deviceType"] = "";
  }
  json reply = withId(request);
  reply["type"] = "deviceStatus";
  reply["data"] = {{"status", std::move(status)}};
  return reply;
}

json handleDisconnect(MessageRouter& r, const json& request) {
  json reply = withId(request);
  reply["type"] = "disconnectResponse";
  // Tests for the device object rather than deviceConnected(), so a tablet that has lost its
  // connection can still be released.
  if (r.currentDevice) {
    teardownCurrentDevice(r);
    reply["data"] = {{"success", true}};
    reply["error"] = "";
  } else {
    reply["data"] = {{"success", false}};
    reply["error"] = routertext::kNoDevice;
  }
  return reply;
}

// Width at byte 18 and height at byte 22 of a BMP file's header, height
// taken as its absolute value (negative for a top-down bitmap).
void bmpSize(const std::vector<uint8_t>& bmp, int64_t& width, int64_t& height) {
  width = height = 0;
  // The last byte read is at offset 25, the end of the height field. Anything shorter leaves both
  // sizes at 0.
  if (bmp.size() < 26) return;
  auto le32 = [&](size_t at) {
    const uint32_t u = uint32_t{bmp[at]} | uint32_t{bmp[at + 1]} << 8 | uint32_t{bmp[at + 2]} << 16 |
                       uint32_t{bmp[at + 3]} << 24;
    // Going through int32_t keeps the sign: the bytes 18 FC FF FF are -1000, which the height
    // below turns into 1000.
    return static_cast<int64_t>(static_cast<int32_t>(u));
  };
  width = le32(18);
  height = std::llabs(le32(22));  // in 64 bits, so the most negative value has one
}

json pointsToJson(const std::vector<PenPoint>& points) {
  json list = json::array();
  for (const PenPoint& p : points)
    list.push_back(
        {{"x", p.x}, {"y", p.y}, {"pressure", p.pressure}, {"timestamp", p.timestamp}, {"isDown", p.isDown}});
  return list;
}

// Answers with the signature as a bitmap when the tablet gives one, and otherwise with the
// captured pen points. The two replies differ in shape: the first has the type "signature", the
// second is an ordinary command reply under the requested name.
json answerSignature(MessageRouter& r, const json& request, const std::string& name) {
  ITabletDevice& device = *r.currentDevice;
  const std::vector<uint8_t> image =
      guardedDeviceCall("getSignatureImage", std::vector<uint8_t>{}, [&] { return device.getSignatureImage(); });
  // An empty image covers both a tablet that has none and a call that failed; the points are tried
  // in either case.
  if (!image.empty()) {
    int64_t width = 0, height = 0;
    bmpSize(image, width, height);
    json reply = withId(request);
    reply["type"] = "signature";
    reply["data"] = {{"signature",
                      {{"imageData", base64Encode(image.data(), image.size())},
                       {"format", "bmp"},
                       {"width", width},
                       {"height", height},
                       {"dpi", 96},
                       {"size", image.size()},
                       {"fromStorage", true}}},
                     {"deviceType", device.deviceType()}};
    return reply;
  }
  std::vector<PenPoint> points;
  // Whether the read succeeded is kept apart from the points, so an empty list from a working
  // tablet is still a success.
  const bool read = guardedDeviceCall("getPoints", false, [&] {
    points = device.getPoints();
    return true;
  });
  return makeDeviceCommandReply(request, name, read, {{"points", pointsToJson(points)}});
}

// Serves the three image commands, which differ only in the toRom and toArea flags and in whether
// a rectangle is read.
json answerWriteImage(MessageRouter& r, const json& request, const std::string& name) {
  WriteImageRequest image;
  // The first member present wins, even when its text is empty: an empty "imageData" hides a
  // filled "data".
  if (request.contains("imageData")) image.imageData = textMember(request, "imageData");
  else if (request.contains("data")) image.imageData = textMember(request, "data");
  else image.imageData = textMember(request, "image");
  image.toRom = name == "writeImageRom";
  image.toArea = name == "writeImageArea";
  // The rectangle is read only for writeImageArea, so an x out of range in a plain writeImage is
  // ignored rather than refused.
  if (image.toArea) {
    image.x = screenMember(request, "x");
    image.y = screenMember(request, "y");
    image.width = screenMember(request, "width");
    image.height = screenMember(request, "height");
  }
  // Only a warning: the empty image still goes to the device, whose answer decides the reply.
  if (image.imageData.empty()) hostlog::write("WARN", devicetext::kCategory, name + devicetext::kEmptyImage);
  ITabletDevice& device = *r.currentDevice;
  const bool ok = guardedDeviceCall("writeImage", false, [&] { return device.writeImage(image); });
  return makeDeviceCommandReply(request, name, ok, json::object());
}

// Only called with a connected current device (the dispatcher's gate).
json handleDeviceCommand(MessageRouter& r, const json& request, const std::string& name) {
  ITabletDevice& device = *r.currentDevice;
  // Covers the operations that take no arguments: op picks the method and its result becomes the
  // command's outcome.
  auto simple = [&](bool (ITabletDevice::*op)()) {
    const bool ok = guardedDeviceCall(name.c_str(), false, [&] { return (device.*op)(); });
    return makeDeviceCommandReply(request, name, ok, json::object());
  };

  if (name == "getSerialNumber") {
    std::string serial;
    const bool ok = guardedDeviceCall("getSerialNumber", false, [&] {
      serial = device.getSerialNumber();
      // Reports that the question was answered, not what the answer was, so an empty serial number
      // still counts as success.
      return true;
    });
    return makeDeviceCommandReply(request, name, ok, {{"serialNumber", serial}});
  }
  if (name == "supportsRomImages") {
    bool supported = false;
    const bool ok = guardedDeviceCall("supportsRomImages", false, [&] {
      supported = device.supportsRomImages();
      return true;
    });
    // A tablet without ROM images gives success with supported false; a failed call also has
    // supported false, but no success.
    return makeDeviceCommandReply(request, name, ok, {{"supported", supported}});
  }
  if (name == "getSignature" || name == "getSignatureImage") return answerSignature(r, request, name);
  if (name == "clearScreen" || name == "clearDisplay") return simple(&ITabletDevice::clearScreen);
  if (name == "showWaitSignatureImage") return simple(&ITabletDevice::showWaitSignatureImage);
  if (name == "setInkingMode") {
    // A request that leaves out "enabled" turns inking on.
    const bool enabled = boolMember(request, "enabled", true);
    const bool ok = guardedDeviceCall("setInkingMode", false, [&] { return device.setInkingMode(enabled); });
    return makeDeviceCommandReply(request, name, ok, json::object());
  }
  if (name == "startCapture") return simple(&ITabletDevice::startCapture);
  // Three names for the same stop.
  if (name == "stopCapture" || name == "endCapture" || name == "stopSignatureCapture")
    return simple(&ITabletDevice::stopCapture);
  if (name == "startSignatureCapture") return simple(&ITabletDevice::startSignatureCapture);
  if (name == "confirmSignature") return simple(&ITabletDevice::confirmSignature);
  if (name == "cancelSignature") return simple(&ITabletDevice::cancelSignature);
  if (name == "restartSignature") return simple(&ITabletDevice::restartSignature);
  if (name == "setHandwritingThicknessColor") {
    const int32_t color = colourMember(request, "penColor");
    const int32_t width = intMember(request, "penWidth", 0);
    const bool ok = guardedDeviceCall("setHandwritingThicknessColor", false,
                                      [&] { return device.setHandwritingThicknessColor(width, color); });
    return makeDeviceCommandReply(request, name, ok, json::object());
  }
  if (name == "setHandwritingDisplayArea") {
    // Each member must fit 0 to 65535 and a missing one counts as 0.
    HandwritingArea area;
    area.x = screenMember(request, "x");
    area.y = screenMember(request, "y");
    area.width = screenMember(request, "width");
    area.height = screenMember(request, "height");
    const bool ok =
        guardedDeviceCall("setHandwritingDisplayArea", false, [&] { return device.setHandwritingDisplayArea(area); });
    return makeDeviceCommandReply(request, name, ok, json::object());
  }
  // writeImage, writeImageRom, writeImageArea
  return answerWriteImage(r, request, name);
}

HandwritingArea areaFrom(const json& object) {
  HandwritingArea a;
  // Anything but an object gives the default area instead of an error, whereas a member of the
  // wrong type inside an object throws.
  if (!object.is_object()) return a;
  a.x = overlayMember(object, "x");
  a.y = overlayMember(object, "y");
  a.width = overlayMember(object, "width");
  a.height = overlayMember(object, "height");
  return a;
}

// Builds the whole display request before the device is involved, so a bad number anywhere in it
// refuses the command without changing the screen. Missing members take defaults, the page being
// 1.
SetDisplayPdfRequest displayRequestFrom(const json& params) {
  SetDisplayPdfRequest d;
  d.pdfData = textMember(params, "pdfData");
  d.widgetX = intMember(params, "widgetX", 0);
  d.widgetY = intMember(params, "widgetY", 0);
  d.widgetWidth = intMember(params, "widgetWidth", 0);
  d.widgetHeight = intMember(params, "widgetHeight", 0);
  d.widgetPage = intMember(params, "widgetPage", 1);
  d.ovlImageData = textMember(params, "ovlImageData");
  if (auto it = params.find("ovlSignatureArea"); it != params.end()) d.ovlSignatureArea = areaFrom(*it);
  // Buttons that are not in an array are ignored as a whole.
  if (auto it = params.find("ovlButtons"); it != params.end() && it->is_array()) {
    for (const json& element : *it) {
      // Entries that are not objects are skipped, so a button's position in the result can be
      // lower than in the page's list.
      if (!element.is_object()) continue;
      OvlButton b;
      if (auto bounds = element.find("bounds"); bounds != element.end() && bounds->is_object()) {
        const HandwritingArea a = areaFrom(*bounds);
        b.x = a.x;
        b.y = a.y;
        b.width = a.width;
        b.height = a.height;
      }
      // A button without bounds is still added, with its default rectangle, which keeps its place
      // among the others.
      b.type = intMember(element, "type", 0);
      d.ovlButtons.push_back(b);
    }
  }
  return d;
}

// Runs the commands that arrive by name inside customCommand, with arguments under params. It is
// registered without the dispatcher's tablet check, so it tests for a connected device itself
// before dereferencing it.
json handleCustomCommand(MessageRouter& r, const json& request) {
  json reply = withId(request);
  reply["type"] = "response";
  // Set at the start so that a successful reply has the member too; the failures below overwrite
  // it.
  reply["error"] = "";
  if (!r.deviceConnected()) {
    reply["success"] = false;
    reply["error"] = routertext::kNoDevice;
    return reply;
  }
  const std::string command = textMember(request, "command");
  // Gives params something lasting to refer to when the request has none. Both sides of the choice
  // below are existing objects, so a long PDF text is not copied here.
  static const json kNoParams = json::object();
  auto paramsIt = request.find("params");
  const json& params = paramsIt != request.end() && paramsIt->is_object() ? *paramsIt : kNoParams;
  ITabletDevice& device = *r.currentDevice;
  // Both names show a page the same way; the page number comes from widgetPage.
  if (command == "setDisplayPDF" || command == "displayPDFPage") {
    const SetDisplayPdfRequest display = displayRequestFrom(params);
    const bool ok = guardedDeviceCall("setDisplayPDF", false, [&] { return device.setDisplayPDF(display); });
    reply["success"] = ok;
    if (!ok) reply["error"] = devicetext::kPdfNotShown;
    return reply;
  }
  if (command == "clearDisplay") {
    reply["success"] = guardedDeviceCall("clearScreen", false, [&] { return device.clearScreen(); });
    return reply;
  }
  reply["success"] = false;
  reply["error"] = devicetext::kUnsupportedCommand + command;
  return reply;
}

}  // namespace

// Fills the table that leads from a command name to its handler. The flag after the lock says
// whether a connected tablet is required first: false for the commands that must answer without
// one, true for the device commands at the end.
void registerDeviceCommands(CommandTable& table) {
  table.add("getDevices", {CommandLock::router, false, handleGetDevices});
  table.add("getDTUDevices", {CommandLock::router, false, handleGetDTUDevices});
  table.add("isDTUAvailable", {CommandLock::router, false, handleIsDTUAvailable});
  table.add("getDeviceStatus", {CommandLock::router, false, handleGetDeviceStatus});
  table.add("connectDevice", {CommandLock::router, false, handleConnectDevice});
  table.add("disconnect", {CommandLock::router, false, handleDisconnect});
  // Opens nothing and answers with a fixed failure; connectDevice is the command that opens a
  // tablet.
  table.add("connect", {CommandLock::router, false, [](MessageRouter&, const json& request) {
                          json reply = withId(request);
                          reply["type"] = "connectResponse";
                          reply["data"] = {{"success", false},
                                           {"message", "No se pudo conectar con ningún dispositivo"}};
                          return reply;
                        }});
  table.add("reconnect", {CommandLock::router, false, [](MessageRouter& r, const json& request) {
                            bool outcome = false;
                            // Without a device the outcome stays false and the reply says so.
                            if (r.currentDevice) {
                              ITabletDevice& device = *r.currentDevice;
                              outcome = guardedDeviceCall("reconnect", false, [&] {
                                // The same object is closed and opened again, so it keeps its
                                // event sink, unlike a teardown. Only the result of connect
                                // counts.
                                device.disconnect();
                                return device.connect();
                              });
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
                                    // Tablets of another type are left connected and the request
                                    // is answered as a failure.
                                    if (r.currentDevice && r.currentDevice->deviceType() == "signotec") {
                                      teardownCurrentDevice(r);
                                      reply["data"] = {{"success", true}};
                                    } else {
                                      reply["data"] = {{"success", false}};
                                      reply["error"] = "No hay dispositivo Signotec conectado";
                                    }
                                    return reply;
                                  }});
  table.add("customCommand", {CommandLock::router, false, handleCustomCommand});
  // The dispatcher answers these itself unless a tablet is connected.
  for (const std::string& name : deviceCommandNames()) {
    // The name is captured by value because the handler is called long after this loop; it is how
    // the shared function knows which command was asked for.
    table.add(name, {CommandLock::router, true, [name](MessageRouter& r, const json& request) {
                       return handleDeviceCommand(r, request, name);
                     }});
  }
}

}  // namespace tavora
