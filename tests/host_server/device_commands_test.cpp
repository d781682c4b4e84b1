/*
 * Sends JSON requests to the message router and pins the replies, the broadcast events and the
 * calls that reach a fake tablet. Device lists and a tablet factory come from an installed
 * services double; the factory hands the router FakeTablets that write their calls into a log
 * shared with the fixture. A request therefore leaves three traces to compare: its reply, the
 * pushed events and the order of device calls. Tests clear the logs just before the step they
 * measure, since the router and its current tablet carry over from step to step. The last test
 * repeats the main path through a running server and two WebSocket clients.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "fake_tablet.h"
#include "host/devices/tablet_services.h"
#include "host/devices/wintab_loader.h"
#include "host/hostlog.h"
#include "host/server/device_commands.h"
#include "host/server/message_router.h"
#include "host/string_util.h"
#include "server_fixture.h"
#include "support/test_env.h"

using nlohmann::json;
using servertest::FakeTablet;
using tavora::MessageRouter;

namespace {

// Holds the router to one reply per request; pushed events travel through broadcastCallback and
// are not counted here. With no reply the result is a null json, so a lookup such as ["type"]
// yields null and the caller's comparison fails instead of the test crashing on front().
json ask(MessageRouter& r, const json& request) {
  auto replies = r.handleMessage(request);
  EXPECT_EQ(replies.size(), 1u);
  return replies.empty() ? json() : replies.front();
}

// Matches part of a line, so whatever the log writes around the text does not matter. The search
// covers just what readRecentLines(50) returns, which is why tests call it right after the action
// that logs.
bool anyLineHas(const std::string& text) {
  for (const std::string& line : tavora::hostlog::readRecentLines(50))
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// A router with the tablet lists of the test, the devices it builds kept
// in view, and every broadcast event recorded.
class DeviceRouterTest : public ::testing::Test {
 protected:
  // The services double is in place before the router exists, and the callback is set before the
  // first request, so no event of a test is missed.
  void SetUp() override {
    env.apply();
    tavora::hostlog::init();
    services = std::make_shared<tavora::TabletServicesDouble>();
    // The flags are read when a tablet is built: changing connectResult affects the next tablet
    // and leaves an open one as it is. The lambda captures the fixture, so the double must be
    // uninstalled before the fixture goes away.
    services->makeDevice = [this](const std::string& type, const std::string& id) -> std::unique_ptr<tavora::ITabletDevice> {
      // Noted before the refusal below, so built also holds attempts that returned nothing. An
      // entry reads like "wacom:056a:00a5:0100", with the id the router chose and not necessarily
      // the one requested.
      built.push_back(type + ":" + id);
      if (refuseToBuild) return nullptr;
      auto d = std::make_unique<FakeTablet>(type, &calls);
      d->id = id;
      d->connectResult = connectResult;
      // Differs from the serial in the lists, which lets a test tell whether a reply came from the
      // opened tablet or from its list entry.
      d->serial = "SN-" + id;
      // Borrowed pointer: the returned unique_ptr owns the tablet, so this is valid only until the
      // router drops it.
      last = d.get();
      return d;
    };
    install();
    router = std::make_unique<MessageRouter>();
    // Parsed back to JSON, so tests compare events by content and a broadcast that is no valid
    // JSON throws here.
    router->broadcastCallback = [this](const std::string& t) { events.push_back(json::parse(t)); };
  }
  // The router goes first because destroying it destroys the current tablet, which still writes to
  // calls. Removing the double afterwards keeps the factory, with its pointer to this fixture,
  // from being used by a later test.
  void TearDown() override {
    router.reset();
    tavora::setTabletServicesForTesting(nullptr);
  }
  // Tests edit the lists of the shared double and then call this again before the next request.
  void install() { tavora::setTabletServicesForTesting(services); }

  // The values follow from n so that entries can be told apart: display 0 starts at left 1920,
  // display 1 at 3840. isPrimary is false for both of these, as it is true for n = 5 alone.
  static tavora::DtuDisplay dtu(int n, const std::string& name) {
    tavora::DtuDisplay d;
    d.id = "dtu_" + std::to_string(n);
    d.name = d.model = name;
    d.serialNumber = "DTU-" + std::to_string(n);
    d.width = 1920;
    d.height = 1080;
    d.left = 1920 * (n + 1);
    d.top = 10;
    d.isPrimary = n == 5;
    d.index = n;
    return d;
  }
  // The serial "Unknown" is passed on as it stands by getDevices, whereas the description in
  // getStatus has an empty serial for the same pad.
  static tavora::SignotecDeviceEntry pad(int n) {
    tavora::SignotecDeviceEntry s;
    s.index = n;
    s.id = "signotec_" + std::to_string(n);
    s.name = s.model = "Signotec Omega";
    s.serialNumber = "Unknown";
    s.type = 2;
    s.width = 640;
    s.height = 480;
    return s;
  }
  // An STU entry carries no size or serial, so getDevices reports width 0, height 0 and an empty
  // serial for it even while it is connected.
  static tavora::StuDeviceEntry stu(const std::string& id, const std::string& model) { return {id, model, model}; }

  // Connects the tablet of type/id through the command and checks it opened.
  FakeTablet& connect(const std::string& type, const std::string& id) {
    // Goes through the real command and not straight to the factory, so the router owns the tablet
    // and has attached its event sink.
    json reply = ask(*router, {{"type", "connectDevice"}, {"deviceType", type}, {"deviceId", id}});
    EXPECT_EQ(reply["type"], "deviceConnected") << reply;
    // The factory set last while the request was handled, so this is the tablet just built. The
    // reference ends with the next connect or disconnect that makes the router let go of it.
    return *last;
  }
  // The events are const here, and operator[] on a const json requires the key to exist, so a
  // recorded event must have a "type".
  std::vector<std::string> eventTypes() const {
    std::vector<std::string> out;
    for (const json& e : events) out.push_back(e["type"]);
    return out;
  }

  testsupport::IsolatedEnv env;
  std::shared_ptr<tavora::TabletServicesDouble> services;
  std::vector<std::string> calls;  // outlives the router, which destroys the tablets
  // One "type:id" entry per factory call, including refused builds and the short-lived tablets of
  // a probe.
  std::vector<std::string> built;
  std::vector<json> events;
  bool connectResult = true;
  bool refuseToBuild = false;
  // Null until the first build; a refused build leaves the earlier pointer in place.
  FakeTablet* last = nullptr;
  // Declared last and thus destroyed first, ahead of the logs and services that its tablets use.
  std::unique_ptr<MessageRouter> router;
};

// The lists are filled STU first, yet the reply must come as dtu, signotec, wacom. Comparing the
// dumped text also fixes the set of fields, since an extra or missing one changes the string; the
// json type sorts the keys by name.
TEST_F(DeviceRouterTest, GetDevicesListsTheThreeKindsInOrder) {
  services->stuDevices = {stu("056a:00a5:0100", "STU-530")};
  services->signotecDevices = {pad(0)};
  services->dtuDisplays = {dtu(0, "DTU-1141"), dtu(1, "DTU-1031X")};
  install();
  // Opened before the listing so that one entry shows "connected":true; the other three stay
  // false.
  connect("wacom", "056a:00a5:0100");
  json reply = ask(*router, {{"type", "getDevices"}, {"id", "g"}});
  EXPECT_EQ(reply.dump(),
            R"({"data":{"devices":[)"
            R"({"connected":false,"height":1080,"id":"dtu_0","model":"DTU-1141","name":"DTU-1141","serialNumber":"DTU-0","type":"dtu","width":1920},)"
            R"({"connected":false,"height":1080,"id":"dtu_1","model":"DTU-1031X","name":"DTU-1031X","serialNumber":"DTU-1","type":"dtu","width":1920},)"
            R"({"connected":false,"height":480,"id":"signotec_0","model":"Signotec Omega","name":"Signotec Omega","serialNumber":"Unknown","type":"signotec","width":640},)"
            R"({"connected":true,"height":0,"id":"056a:00a5:0100","model":"STU-530","name":"STU-530","serialNumber":"","type":"wacom","width":0}]},"id":"g","type":"devices"})");

  // This reply has no "type" and puts the array straight under "data". The numeric id 7 comes back
  // as a number, not as text.
  json dtus = ask(*router, {{"type", "getDTUDevices"}, {"id", 7}});
  EXPECT_EQ(dtus.dump(),
            R"({"data":[{"height":1080,"index":0,"isPrimary":false,"left":1920,"model":"DTU-1141","name":"DTU-1141","serialNumber":"DTU-0","top":10,"width":1920},)"
            R"({"height":1080,"index":1,"isPrimary":false,"left":3840,"model":"DTU-1031X","name":"DTU-1031X","serialNumber":"DTU-1","top":10,"width":1920}],"id":7})");
}

// Runs the cases on one router without disconnecting in between, so from the second case on each
// connect must also replace the tablet left by the one before.
TEST_F(DeviceRouterTest, ConnectDeviceByIdAndByType) {
  services->dtuDisplays = {dtu(0, "DTU-1141"), dtu(1, "DTU-1031X")};
  services->signotecDevices = {pad(0), pad(1)};
  services->stuDevices = {stu("056a:00a5:0100", "STU-530"), stu("056a:00a8:0100", "STU-540")};
  install();
  // requested is what the page asks for, opened what the factory must be asked to build. They
  // differ when the id is not in the list: "auto" opens 056a:00a5:0100, the first STU entry.
  struct Case {
    std::string type, requested, opened;
  } cases[] = {
      {"dtu", "dtu_1", "dtu_1"},
      {"dtu", "no-such-display", "dtu_0"},  // unknown id: the first listed
      {"signotec", "signotec_1", "signotec_1"},
      {"signotec", "x", "signotec_0"},
      {"wacom", "056a:00a8:0100", "056a:00a8:0100"},
      {"wacom", "auto", "056a:00a5:0100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.requested);
    events.clear();
    // Read before the request, because afterwards a device is current either way. It is false for
    // the first case, which expects one event, and true for the rest, which expect two.
    const bool hadDevice = static_cast<bool>(router->currentDevice);
    json reply = ask(*router, {{"type", "connectDevice"}, {"deviceType", c.type}, {"deviceId", c.requested}, {"id", 1}});
    EXPECT_EQ(built.back(), c.type + ":" + c.opened);
    // The reply echoes the requested id; the pushed event names the one opened.
    EXPECT_EQ(reply["type"], "deviceConnected");
    EXPECT_EQ(reply["id"], 1);
    EXPECT_EQ(reply["data"]["success"], true);
    EXPECT_EQ(reply["data"]["deviceId"], c.requested);
    EXPECT_EQ(reply["data"]["deviceType"], c.type);
    // Fatal, since back() and front() on an empty vector would be undefined behaviour.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), json({{"type", "deviceConnected"}, {"deviceType", c.type}, {"deviceId", c.opened}}));
    // The previous device was closed first, its event still delivered.
    EXPECT_EQ(events.size(), hadDevice ? 2u : 1u);
    if (hadDevice) {
      EXPECT_EQ(events.front()["type"], "deviceDisconnected");
    }
  }
  // Reopens the first STU tablet to look at the full record in the reply. Its serial is
  // "SN-056a:00a5:0100", which the factory set, so the record is read from the open tablet and not
  // from the list.
  json info = ask(*router, {{"type", "connectDevice"}, {"deviceType", "wacom"}, {"deviceId", "auto"}})["data"]["deviceInfo"];
  EXPECT_EQ(info.dump(),
            R"({"capability":{"screenHeight":480,"screenWidth":800,"supportsColor":true,"tabletMaxPressure":1024,"tabletMaxX":10000,"tabletMaxY":6000},)"
            R"("connected":true,"deviceType":"wacom","height":480,)"
            R"("information":{"connectionType":"USB","deviceType":"wacom","firmwareVersion":"1.0","modelName":"Model","serialNumber":"SN-056a:00a5:0100"},"width":800})");
  // Empty texts in the record are shown as "N/A" and "USB".
  last->firmware = "";
  last->connectionType = "";
  // The type is passed in beside the record and wins over the tablet's own: this tablet is
  // "wacom", yet the result says "dtu".
  json fallback = tavora::deviceInfoToJson(last->getDeviceInfo(), "dtu");
  EXPECT_EQ(fallback["information"]["firmwareVersion"], "N/A");
  EXPECT_EQ(fallback["information"]["connectionType"], "USB");
  EXPECT_EQ(fallback["information"]["deviceType"], "dtu");
  EXPECT_FALSE(fallback.contains("id"));
}

// Walks through failures in the order a connect can meet them. As long as no new tablet has been
// built the current one survives; once the new one exists, the old one is already closed and a
// failure leaves no device at all.
TEST_F(DeviceRouterTest, ConnectDeviceFailuresAndTeardown) {
  services->stuDevices = {stu("056a:00a5:0100", "STU-530")};
  install();
  connect("wacom", "056a:00a5:0100");

  // No pad listed: the STU tablet stays connected.
  EXPECT_EQ(ask(*router, {{"type", "connectDevice"}, {"deviceType", "signotec"}, {"deviceId", "s"}})["message"],
            "No se encontro ninguna Signotec conectada");
  // The status shows that the lookup failed before the router touched the tablet that was open.
  EXPECT_EQ(ask(*router, {{"type", "getDeviceStatus"}})["data"]["status"]["connected"], true);

  // The family builds nothing: the current device stays as well.
  refuseToBuild = true;
  // The error names the requested id "z", although the entry the router would fall back to is
  // 056a:00a5:0100.
  EXPECT_EQ(ask(*router, {{"type", "connectDevice"}, {"deviceType", "wacom"}, {"deviceId", "z"}})["message"],
            "No se pudo conectar con el dispositivo z");
  EXPECT_EQ(ask(*router, {{"type", "getDeviceStatus"}})["data"]["status"]["connected"], true);
  refuseToBuild = false;

  // Connecting the same device again closes it and opens it again.
  events.clear();
  calls.clear();
  connect("wacom", "056a:00a5:0100");
  EXPECT_EQ(eventTypes(), (std::vector<std::string>{"deviceDisconnected", "deviceConnected"}));
  // The old tablet is closed, detached from its sink and destroyed before the new one connects, so
  // the two never hold the same hardware at once. The new sink is attached before connect, so
  // events raised while opening are already heard.
  EXPECT_EQ(calls, (std::vector<std::string>{"disconnect", "setEventSink(null)", "destroyed", "setEventSink",
                                             "connect"}));

  // A new device that fails to open: the old one was closed, none is current.
  events.clear();
  // Copied into the tablet at build time, so this affects the one built next; the open tablet
  // still closes normally.
  connectResult = false;
  json reply = ask(*router, {{"type", "connectDevice"}, {"deviceType", "wacom"}, {"deviceId", "056a:00a5:0100"}});
  EXPECT_EQ(reply["type"], "error");
  EXPECT_EQ(reply["message"], "No se pudo conectar con el dispositivo 056a:00a5:0100");
  // One event only: the old tablet's closing is announced, and a failed open must not push
  // deviceConnected.
  EXPECT_EQ(eventTypes(), (std::vector<std::string>{"deviceDisconnected"}));
  EXPECT_FALSE(router->currentDevice);
  EXPECT_EQ(ask(*router, {{"type", "getDeviceStatus"}})["data"]["status"]["connected"], false);

  // A device whose connect throws: the same answer, and an ERROR line.
  connectResult = true;
  // Replaces the factory for the rest of the test. It leaves last alone, so last must not be used
  // from here on.
  services->makeDevice = [this](const std::string& type, const std::string&) -> std::unique_ptr<tavora::ITabletDevice> {
    auto d = std::make_unique<FakeTablet>(type, &calls);
    d->throwOn = "connect";
    return d;
  };
  install();
  EXPECT_EQ(ask(*router, {{"type", "connectDevice"}, {"deviceType", "wacom"}, {"deviceId", "q"}})["message"],
            "No se pudo conectar con el dispositivo q");
  EXPECT_FALSE(router->currentDevice);
  EXPECT_TRUE(anyLineHas("[ERROR] [Device] Error del dispositivo en connect: fallo simulado en connect"));
}

// A tablet that throws while closing must not stay current: the command still answers success,
// clears the sink, destroys the tablet and announces the disconnect. The second request then finds
// no device.
TEST_F(DeviceRouterTest, DisconnectSurvivesAThrowingDevice) {
  services->stuDevices = {stu("056a:00a5:0100", "STU-530")};
  install();
  // Armed through the returned reference, after the open has succeeded, so the fault hits the
  // disconnect command and nothing earlier.
  connect("wacom", "056a:00a5:0100").throwOn = "disconnect";
  events.clear();
  calls.clear();
  EXPECT_EQ(ask(*router, {{"type", "disconnect"}, {"id", 2}}).dump(),
            R"({"data":{"success":true},"error":"","id":2,"type":"disconnectResponse"})");
  // "disconnect" is in the log although it threw, so the exception did not cut off the two cleanup
  // steps after it.
  EXPECT_EQ(calls, (std::vector<std::string>{"disconnect", "setEventSink(null)", "destroyed"}));
  EXPECT_EQ(eventTypes(), (std::vector<std::string>{"deviceDisconnected"}));
  EXPECT_EQ(ask(*router, {{"type", "disconnect"}})["error"], "No hay dispositivo conectado");
}

TEST_F(DeviceRouterTest, EveryOperationNeedsAConnectedDevice) {
  // Fixes the number of commands, so adding one means updating this test. It also keeps the loops
  // below from passing on an empty list.
  ASSERT_EQ(tavora::deviceCommandNames().size(), 21u);
  services->stuDevices = {stu("056a:00a5:0100", "STU-530")};
  install();
  // A tablet is listed but not open, which must not count as a device. The requests carry no
  // arguments, so writeImage without an image also shows that the device check comes before any
  // complaint about arguments.
  for (const std::string& name : tavora::deviceCommandNames())
    EXPECT_EQ(ask(*router, {{"type", name}, {"id", 3}}).dump(),
              R"({"id":3,"message":"No hay dispositivo conectado","type":"error"})")
        << name;
  // Present but no longer connected counts as no device.
  connect("wacom", "056a:00a5:0100").connected = false;
  calls.clear();
  for (const std::string& name : tavora::deviceCommandNames())
    EXPECT_EQ(ask(*router, {{"type", name}})["message"], "No hay dispositivo conectado") << name;
  // An unconnected tablet is refused before any logged operation is called on it.
  EXPECT_TRUE(calls.empty());
}

// Runs twenty commands with the device answering true and then false. Together with
// getSerialNumber, checked after the loop, that makes the 21 commands the count above expects.
TEST_F(DeviceRouterTest, EachOperationForwardsAndAnswersItsResult) {
  services->stuDevices = {stu("056a:00a5:0100", "STU-530")};
  install();
  FakeTablet& t = connect("wacom", "056a:00a5:0100");
  // Changed after the open, so the later getSerialNumber reply shows that the serial is asked for
  // at request time and not kept from the connect.
  t.serial = "STU-SERIAL";
  // Several requests may share one device call: stopCapture, endCapture and stopSignatureCapture
  // all expect "stopCapture", while the reply type keeps the name the page used.
  struct Case {
    json request;
    const char* operation;     // the device call
    const char* eventType;     // the event the fake raises, or null
    bool successFollows;       // "success" is the operation's result
  } cases[] = {
      {{{"type", "startCapture"}}, "startCapture", "captureStarted", true},
      {{{"type", "stopCapture"}}, "stopCapture", "captureStopped", true},
      {{{"type", "endCapture"}}, "stopCapture", "captureStopped", true},
      {{{"type", "stopSignatureCapture"}}, "stopCapture", "captureStopped", true},
      {{{"type", "startSignatureCapture"}}, "startSignatureCapture", nullptr, true},
      {{{"type", "confirmSignature"}}, "confirmSignature", "deviceEvent", true},  // signatureAccepted
      {{{"type", "cancelSignature"}}, "cancelSignature", nullptr, true},
      {{{"type", "restartSignature"}}, "restartSignature", nullptr, true},
      {{{"type", "clearScreen"}}, "clearScreen", nullptr, true},
      {{{"type", "clearDisplay"}}, "clearScreen", nullptr, true},
      {{{"type", "showWaitSignatureImage"}}, "showWaitSignatureImage", nullptr, true},
      {{{"type", "setInkingMode"}}, "setInkingMode", nullptr, true},
      {{{"type", "setHandwritingThicknessColor"}}, "setHandwritingThicknessColor", nullptr, true},
      {{{"type", "setHandwritingDisplayArea"}}, "setHandwritingDisplayArea", nullptr, true},
      {{{"type", "writeImage"}, {"imageData", "iVBO"}}, "writeImage", nullptr, true},
      {{{"type", "writeImageRom"}, {"imageData", "iVBO"}}, "writeImage", nullptr, true},
      {{{"type", "writeImageArea"}, {"imageData", "iVBO"}}, "writeImage", nullptr, true},
      {{{"type", "supportsRomImages"}}, "supportsRomImages", nullptr, false},
      {{{"type", "getSignature"}}, "getPoints", nullptr, false},
      {{{"type", "getSignatureImage"}}, "getPoints", nullptr, false},
  };
  // The false round matters as much as the true one: it shows that a command passes on the
  // device's refusal instead of reporting success for having made the call.
  for (bool result : {true, false}) {
    for (const Case& c : cases) {
      const std::string name = c.request["type"];
      SCOPED_TRACE(name + (result ? " true" : " false"));
      // Drops the result set for the case before, so just the operation under test has a chosen
      // outcome.
      t.results.clear();
      t.results[c.operation] = result;
      calls.clear();
      events.clear();
      json request = c.request;
      request["id"] = "op";
      json reply = ask(*router, request);
      EXPECT_EQ(reply["type"], name + "Response");
      EXPECT_EQ(reply["id"], "op");
      // For supportsRomImages a false result is a valid answer and not a failure, so success stays
      // true and "supported" carries the value. The two signature queries likewise succeed when
      // there are no points.
      EXPECT_EQ(reply["data"]["success"], c.successFollows ? result : true);
      // Looks at the last call alone, so a command may make other device calls before it.
      EXPECT_EQ(calls.back(), c.operation);
      if (c.eventType) {
        // The count is fatal because events[0] is read next. The event is expected in the false
        // round too, since the fake raises it whatever result is set.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0]["type"], c.eventType);
      } else {
        EXPECT_TRUE(events.empty());
      }
    }
  }
  EXPECT_EQ(ask(*router, {{"type", "getSerialNumber"}}).dump(),
            R"({"data":{"serialNumber":"STU-SERIAL","success":true},"type":"getSerialNumberResponse"})");
  t.results["supportsRomImages"] = false;
  // Shows where the false result goes: into "supported", beside a success that stays true.
  EXPECT_EQ(ask(*router, {{"type", "supportsRomImages"}})["data"], json({{"supported", false}, {"success", true}}));

  // A throwing operation answers false and leaves an ERROR line.
  t.throwOn = "startCapture";
  EXPECT_EQ(ask(*router, {{"type", "startCapture"}})["data"]["success"], false);
  EXPECT_TRUE(anyLineHas("[ERROR] [Device] Error del dispositivo en startCapture: fallo simulado en startCapture"));
  // Replaces the earlier fault, so startCapture no longer throws. The reply keeps the
  // "serialNumber" field, empty, so a page can read it without checking for it.
  t.throwOn = "getSerialNumber";
  EXPECT_EQ(ask(*router, {{"type", "getSerialNumber"}})["data"], json({{"serialNumber", ""}, {"success", false}}));
}

// Checks what the device receives, not just the reply, including the defaults for fields that are
// left out.
TEST_F(DeviceRouterTest, ArgumentsReachTheDevice) {
  services->stuDevices = {stu("056a:00a5:0100", "STU-530")};
  install();
  FakeTablet& t = connect("wacom", "056a:00a5:0100");

  ask(*router, {{"type", "setInkingMode"}});
  EXPECT_TRUE(t.inking);  // on when not given
  ask(*router, {{"type", "setInkingMode"}, {"enabled", false}});
  EXPECT_FALSE(t.inking);

  ask(*router, {{"type", "setHandwritingThicknessColor"}, {"penWidth", 4}, {"penColor", 255}});
  EXPECT_EQ(t.penWidth, 4);
  EXPECT_EQ(t.penColor, 255);
  // 0xFFFF0000 is 4294901760, beyond the signed 32-bit range, and must be taken over bit by bit
  // and not refused; as a signed value it reads -65536, hence the cast in the check. The missing
  // penWidth becomes 0 and does not keep the 4 set before.
  ask(*router, {{"type", "setHandwritingThicknessColor"}, {"penColor", 0xFFFF0000u}});
  EXPECT_EQ(t.penWidth, 0);
  EXPECT_EQ(static_cast<uint32_t>(t.penColor), 0xFFFF0000u);  // a colour keeps its bit pattern

  ask(*router, {{"type", "setHandwritingDisplayArea"}, {"x", 10}, {"y", 20}, {"width", 100}, {"height", 50}});
  EXPECT_EQ((std::vector<int>{t.area.x, t.area.y, t.area.width, t.area.height}), (std::vector<int>{10, 20, 100, 50}));

  // The first field present wins, in the order imageData, data, image. Presence decides, not
  // content: an empty imageData beside data "B" gives an empty image and does not fall through to
  // "B".
  struct ImageCase {
    json request;
    std::string image;
    bool rom, area;
    std::vector<int> rect;
  } images[] = {
      {{{"type", "writeImage"}, {"imageData", "A"}, {"data", "B"}}, "A", false, false, {0, 0, 0, 0}},
      {{{"type", "writeImage"}, {"data", "B"}, {"image", "C"}}, "B", false, false, {0, 0, 0, 0}},
      {{{"type", "writeImage"}, {"image", "C"}}, "C", false, false, {0, 0, 0, 0}},
      {{{"type", "writeImage"}, {"imageData", ""}, {"data", "B"}}, "", false, false, {0, 0, 0, 0}},
      // Only writeImageArea reads the rectangle, so a bad "x" elsewhere is never looked at.
      {{{"type", "writeImageRom"}, {"imageData", "R"}, {"x", "text"}}, "R", true, false, {0, 0, 0, 0}},
      {{{"type", "writeImageArea"}, {"imageData", "Z"}, {"x", 10}, {"y", 20}, {"width", 99}, {"height", 49}},
       "Z", false, true, {10, 20, 99, 49}},
  };
  for (const ImageCase& c : images) {
    SCOPED_TRACE(c.request.dump());
    json reply = ask(*router, c.request);
    // An empty image answers failure, yet it does reach the device: the case before left "C"
    // there, and the next check expects it replaced by an empty text.
    EXPECT_EQ(reply["data"]["success"], !c.image.empty());
    EXPECT_EQ(t.image.imageData, c.image);
    EXPECT_EQ(t.image.toRom, c.rom);
    EXPECT_EQ(t.image.toArea, c.area);
    EXPECT_EQ((std::vector<int>{t.image.x, t.image.y, t.image.width, t.image.height}), c.rect);
  }
  ask(*router, {{"type", "writeImageArea"}});
  EXPECT_TRUE(anyLineHas("[WARN] [Device] writeImageArea: imagen vacía (campos imageData/data/image ausentes)"));
}

// Unusable arguments leave handleMessage as an exception instead of a reply, and must do so before
// the first device call, so a request is never carried out in part.
TEST_F(DeviceRouterTest, BadArgumentsNeverReachTheDevice) {
  services->stuDevices = {stu("056a:00a5:0100", "STU-530")};
  install();
  connect("wacom", "056a:00a5:0100");
  calls.clear();
  // Covers wrong types, numbers beyond the integer range and values one step past a limit.
  // penColor may be signed or unsigned 32-bit, so it is refused at 4294967296 and at -2147483649.
  // Display areas take 0 to 65535, so -1 and 65536 fail. A width of 4294967295 must not wrap round
  // to -1.
  const json bad[] = {
      {{"type", "setInkingMode"}, {"enabled", 1}},
      {{"type", "setHandwritingThicknessColor"}, {"penWidth", "3"}},
      {{"type", "setHandwritingThicknessColor"}, {"penWidth", 1e10}},
      {{"type", "setHandwritingThicknessColor"}, {"penWidth", 2147483648LL}},
      {{"type", "setHandwritingThicknessColor"}, {"penColor", 4294967296LL}},
      {{"type", "setHandwritingThicknessColor"}, {"penColor", -2147483649LL}},
      {{"type", "setHandwritingDisplayArea"}, {"x", -1}},
      {{"type", "setHandwritingDisplayArea"}, {"width", 65536}},
      {{"type", "setHandwritingDisplayArea"}, {"height", true}},
      {{"type", "writeImageArea"}, {"imageData", "A"}, {"width", 4294967295LL}},
      {{"type", "writeImage"}, {"imageData", 5}},
      {{"type", "customCommand"}, {"command", "setDisplayPDF"}, {"params", {{"widgetPage", 1e300}}}},
      {{"type", "customCommand"}, {"command", "setDisplayPDF"}, {"params", {{"pdfData", 1}}}},
      {{"type", "customCommand"},
       {"command", "setDisplayPDF"},
       {"params", {{"ovlButtons", {{{"bounds", {{"x", "1"}}}}}}}}},
  };
  // The request is printed on failure, since the entries of the array have no names.
  for (const json& request : bad) EXPECT_ANY_THROW(router->handleMessage(request)) << request;
  EXPECT_TRUE(calls.empty());
  // The lock was released each time.
  EXPECT_EQ(ask(*router, {{"type", "clearScreen"}})["data"]["success"], true);
  // Limits themselves are accepted.
  EXPECT_EQ(ask(*router, {{"type", "setHandwritingDisplayArea"}, {"x", 0}, {"width", 65535}})["data"]["success"], true);
}

// Overlay areas and button bounds are relative to the overlay image: a
// negative position lies off its edge and a width or height below 1 means
// no area. Every member within -65535..65535 reaches the device as sent;
// beyond that it is refused before the device sees the request, so no sum
// of origin and size overflows in the window.
TEST_F(DeviceRouterTest, OverlayRectanglesTakeSignedValuesWithinTheirBounds) {
  services->dtuDisplays = {dtu(0, "DTU-1141")};
  install();
  FakeTablet& t = connect("dtu", "dtu_0");
  // Wraps the parameters in a complete command with a fixed id, so the success reply can be
  // compared as one string.
  auto display = [](const json& params) {
    return json{{"type", "customCommand"}, {"command", "setDisplayPDF"}, {"params", params}, {"id", 4}};
  };
  // 64 bits wide because two of the values do not fit into 32.
  struct Case {
    int64_t value;
    bool accepted;
  };
  // Pairs each limit with the value one past it, on both sides. The larger values show that
  // fitting into 32 bits is not enough, and that those which do not fit are refused and not
  // wrapped into the permitted range.
  const Case cases[] = {{-1, true},          {0, true},
                        {65535, true},       {-65535, true},
                        {65536, false},      {-65536, false},
                        {2147483647, false}, {-2147483647, false},
                        {2147483648LL, false}, {-2147483649LL, false}};
  const char* members[] = {"x", "y", "width", "height"};
  for (int m = 0; m < 4; ++m)
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(members[m]) + "=" + std::to_string(c.value));
      // Starts from four distinct values and replaces one, so a member written to the wrong place
      // shows up as a mismatch.
      json rect = {{"x", 1}, {"y", 2}, {"width", 30}, {"height", 40}};
      rect[members[m]] = c.value;
      std::vector<int64_t> expected = {1, 2, 30, 40};
      expected[m] = c.value;
      // The same rectangle goes in once as signature area and once as button bounds, so both must
      // obey the same limits. The index which tells them apart below.
      const json requests[] = {
          display({{"pdfData", "JVBERi0="}, {"ovlSignatureArea", rect}}),
          display({{"pdfData", "JVBERi0="}, {"ovlButtons", {{{"bounds", rect}, {"type", 1}}}}}),
      };
      for (int which = 0; which < 2; ++which) {
        calls.clear();
        // Without this reset a request that never arrived could pass on the values of the one
        // before.
        t.display = {};
        // The exception must be std::out_of_range and its text must name the offending member, for
        // example "x" in quotes. Another exception type is not caught here and fails the test.
        if (!c.accepted) {
          try {
            router->handleMessage(requests[which]);
            ADD_FAILURE() << "accepted";
          } catch (const std::out_of_range& e) {
            EXPECT_EQ(std::string(e.what()), std::string("\"") + members[m] + "\" fuera de rango");
          }
          EXPECT_TRUE(calls.empty());
          continue;
        }
        EXPECT_EQ(ask(*router, requests[which]).dump(), R"({"error":"","id":4,"success":true,"type":"response"})");
        // Stays empty if the number of buttons is not one, so the comparison fails without reading
        // past the end of the vector.
        std::vector<int64_t> got;
        if (which == 0) {
          const tavora::HandwritingArea& a = t.display.ovlSignatureArea;
          got = {a.x, a.y, a.width, a.height};
        } else if (t.display.ovlButtons.size() == 1) {
          const tavora::OvlButton& b = t.display.ovlButtons[0];
          got = {b.x, b.y, b.width, b.height};
        }
        EXPECT_EQ(got, expected) << (which == 0 ? "area" : "button");
      }
    }
}

// Builds the start of a BMP with the width at byte 18 and the height at byte 22, low byte first;
// the rest stays zero. The loops stop at size, so a 20-byte head holds two bytes of the width and
// no height. The cast to unsigned makes a negative height shift cleanly: -300 becomes D4 FE FF FF.
// size must be at least 2.
std::vector<uint8_t> bmpHead(int32_t width, int32_t height, size_t size) {
  std::vector<uint8_t> b(size, 0);
  b[0] = 'B';
  b[1] = 'M';
  for (int i = 0; i < 4 && 18 + i < static_cast<int>(size); ++i) b[18 + i] = static_cast<uint32_t>(width) >> (8 * i);
  for (int i = 0; i < 4 && 22 + i < static_cast<int>(size); ++i) b[22 + i] = static_cast<uint32_t>(height) >> (8 * i);
  return b;
}

TEST_F(DeviceRouterTest, GetSignatureAnswersImageOnceThenPoints) {
  services->signotecDevices = {pad(0)};
  install();
  FakeTablet& t = connect("signotec", "signotec_0");
  // The second timestamp is the largest 64-bit unsigned value, which would come out changed if it
  // passed through a double or a signed integer on its way to the reply.
  t.points = {{1.5, 2.25, 300, 1700000000123ULL, true}, {3, 4, 0, 18446744073709551615ULL, false}};
  EXPECT_EQ(ask(*router, {{"type", "getSignature"}, {"id", 1}}).dump(),
            R"({"data":{"points":[{"isDown":true,"pressure":300,"timestamp":1700000000123,"x":1.5,"y":2.25},)"
            R"({"isDown":false,"pressure":0,"timestamp":18446744073709551615,"x":3.0,"y":4.0}],"success":true},"id":1,"type":"getSignatureResponse"})");

  // The expected sizes are 64-bit because the height INT32_MIN has the magnitude 2147483648, which
  // a 32-bit int cannot hold. That case uses 26 bytes, the shortest head with both sizes complete.
  struct Case {
    std::vector<uint8_t> bmp;
    int64_t width, height;
  } cases[] = {
      {bmpHead(640, 200, 60), 640, 200},
      {bmpHead(640, -300, 60), 640, 300},  // top-down bitmap
      {bmpHead(5, 5, 20), 0, 0},           // too short to hold the sizes
      {bmpHead(1, INT32_MIN, 26), 1, 2147483648LL},
  };
  for (const Case& c : cases) {
    t.signatureImage = c.bmp;
    json reply = ask(*router, {{"type", "getSignatureImage"}, {"id", 2}});
    // With an image waiting, the reply changes its shape: type "signature" in place of
    // getSignatureImageResponse, and no "success" in the data.
    EXPECT_EQ(reply["type"], "signature");
    EXPECT_FALSE(reply["data"].contains("success"));
    EXPECT_EQ(reply["data"]["deviceType"], "signotec");
    const json& s = reply["data"]["signature"];
    EXPECT_EQ(s["width"], c.width);
    EXPECT_EQ(s["height"], c.height);
    // Counts the bytes of the image itself, not the longer base64 text sent as imageData.
    EXPECT_EQ(s["size"], c.bmp.size());
    EXPECT_EQ(s["format"], "bmp");
    EXPECT_EQ(s["dpi"], 96);
    EXPECT_EQ(s["fromStorage"], true);
    EXPECT_EQ(tavora::base64Decode(s["imageData"].get<std::string>()),
              std::string(c.bmp.begin(), c.bmp.end()));
    // Handed over once: the next request gets the points again.
    EXPECT_EQ(ask(*router, {{"type", "getSignatureImage"}})["type"], "getSignatureImageResponse");
  }
}

TEST_F(DeviceRouterTest, CustomCommand) {
  services->dtuDisplays = {dtu(0, "DTU-1141")};
  install();
  // Without a device this command still answers type "response" with success false and the text in
  // "error", unlike the other device commands, which answer type "error" with a "message".
  EXPECT_EQ(ask(*router, {{"type", "customCommand"}, {"command", "clearDisplay"}, {"id", 1}}).dump(),
            R"({"error":"No hay dispositivo conectado","id":1,"success":false,"type":"response"})");
  FakeTablet& t = connect("dtu", "dtu_0");

  // The button list mixes a text and a number in with two objects, and widgetPage is left out so
  // that its default of 1 shows in the check.
  const json params = {{"pdfData", "JVBERi0="},
                       {"widgetX", 10},
                       {"widgetY", 20},
                       {"widgetWidth", 200},
                       {"widgetHeight", 80},
                       {"ovlImageData", "iVBORw=="},
                       {"ovlSignatureArea", {{"x", 5}, {"y", 6}, {"width", 300}, {"height", 120}}},
                       {"ovlButtons",
                        {"text", {{"type", 1}}, 7, {{"bounds", {{"x", 1}, {"y", 2}, {"width", 30}, {"height", 40}}}, {"type", 2}}}}};
  // Both command names must fill the same request and end in the same device call.
  for (const char* command : {"setDisplayPDF", "displayPDFPage"}) {
    SCOPED_TRACE(command);
    t.display = {};
    EXPECT_EQ(ask(*router, {{"type", "customCommand"}, {"command", command}, {"params", params}, {"id", 2}}).dump(),
              R"({"error":"","id":2,"success":true,"type":"response"})");
    const tavora::SetDisplayPdfRequest& d = t.display;
    EXPECT_EQ(d.pdfData, "JVBERi0=");
    EXPECT_EQ((std::vector<int>{d.widgetX, d.widgetY, d.widgetWidth, d.widgetHeight, d.widgetPage}),
              (std::vector<int>{10, 20, 200, 80, 1}));
    EXPECT_EQ(d.ovlImageData, "iVBORw==");
    EXPECT_EQ((std::vector<int>{d.ovlSignatureArea.x, d.ovlSignatureArea.y, d.ovlSignatureArea.width,
                                d.ovlSignatureArea.height}),
              (std::vector<int>{5, 6, 300, 120}));
    // Elements that are no objects are skipped; a button without bounds sits at 0, 0 with no size.
    ASSERT_EQ(d.ovlButtons.size(), 2u);
    const tavora::OvlButton& a = d.ovlButtons[0];
    const tavora::OvlButton& b = d.ovlButtons[1];
    EXPECT_EQ((std::vector<int>{a.x, a.y, a.width, a.height, a.type}), (std::vector<int>{0, 0, 0, 0, 1}));
    EXPECT_EQ((std::vector<int>{b.x, b.y, b.width, b.height, b.type}), (std::vector<int>{1, 2, 30, 40, 2}));
  }
  // params of another type count as none.
  t.display.pdfData = "old";
  // {1, 2} becomes a JSON array, not an object. The command still goes through with default
  // values, and the empty pdfData shows that a fresh request replaced the "old" one.
  ask(*router, {{"type", "customCommand"}, {"command", "setDisplayPDF"}, {"params", {1, 2}}});
  EXPECT_EQ(t.display.pdfData, "");
  EXPECT_EQ(t.display.widgetPage, 1);
  EXPECT_TRUE(t.display.ovlButtons.empty());

  t.results["setDisplayPDF"] = false;
  EXPECT_EQ(ask(*router, {{"type", "customCommand"}, {"command", "setDisplayPDF"}}).dump(),
            R"({"error":"No se pudo mostrar el PDF en el dispositivo","success":false,"type":"response"})");
  // Here a refusal gives success false with an empty error text, whereas setDisplayPDF adds a
  // message.
  t.results["clearScreen"] = false;
  calls.clear();
  EXPECT_EQ(ask(*router, {{"type", "customCommand"}, {"command", "clearDisplay"}}).dump(),
            R"({"error":"","success":false,"type":"response"})");
  EXPECT_EQ(calls, (std::vector<std::string>{"clearScreen"}));
  EXPECT_EQ(ask(*router, {{"type", "customCommand"}, {"command", "rotate"}}).dump(),
            R"({"error":"Comando no soportado: rotate","success":false,"type":"response"})");
  // A device that throws must give the same answer as one that returns false.
  t.throwOn = "setDisplayPDF";
  EXPECT_EQ(ask(*router, {{"type", "customCommand"}, {"command", "setDisplayPDF"}})["error"],
            "No se pudo mostrar el PDF en el dispositivo");
}

// One router goes through a changing set of attached tablets, and each step builds on the probe
// remembered from the step before, so the order of the blocks matters.
TEST_F(DeviceRouterTest, StatusAndProbeFollowTheLists) {
  // Nothing attached: no description, and an old probe is forgotten.
  router->lastProbe = {{"deviceType", "dtu"}};
  json none = ask(*router, {{"type", "getStatus"}});
  EXPECT_EQ(none["data"]["deviceConnected"], false);
  EXPECT_TRUE(none["data"]["deviceInfo"].is_null());
  // getStatus itself dropped the old record, because no tablet of that kind is listed any more.
  EXPECT_TRUE(router->lastProbe.is_null());
  EXPECT_EQ(ask(*router, {{"type", "probeDevice"}}), none);

  // A listed pad: a description from the list, without capability.
  services->signotecDevices = {pad(0)};
  services->stuDevices = {stu("056a:00a5:0100", "STU-530")};
  install();
  // deviceConnected is true with no tablet open: it says that one is attached, while
  // "connected":false inside deviceInfo says that it is not in use. The pad is chosen although an
  // STU tablet is listed as well.
  EXPECT_EQ(ask(*router, {{"type", "getStatus"}, {"id", 1}}).dump(),
            R"({"data":{"connectedClients":0,"deviceConnected":true,"deviceInfo":{"connected":false,"detected":true,"deviceType":"signotec",)"
            R"("information":{"deviceType":"signotec","firmwareVersion":"","modelName":"Signotec Omega","serialNumber":""}},"serverRunning":true},"id":1,"type":"status"})");

  // A probe opens the first listed tablet for a moment, without a sink.
  calls.clear();
  json probed = ask(*router, {{"type", "probeDevice"}, {"id", 2}});
  EXPECT_EQ(built.back(), "signotec:signotec_0");
  // No setEventSink appears, so opening and closing the tablet for the probe cannot push events to
  // the pages.
  EXPECT_EQ(calls, (std::vector<std::string>{"connect", "disconnect", "destroyed"}));
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(router->currentDevice);
  const json& info = probed["data"]["deviceInfo"];
  // The record was read while the tablet was open, hence the capability and the real serial, but
  // it reports the state after the probe, which is closed.
  EXPECT_EQ(info["connected"], false);
  EXPECT_EQ(info["deviceType"], "signotec");
  EXPECT_EQ(info["capability"]["tabletMaxPressure"], 1024);
  EXPECT_EQ(info["information"]["serialNumber"], "SN-signotec_0");
  EXPECT_EQ(router->lastProbe, info);
  // getStatus then repeats the probe while signotec stays the first kind found.
  EXPECT_EQ(ask(*router, {{"type", "getStatus"}})["data"]["deviceInfo"], info);

  // A refused probe answers the status and keeps the last probe.
  connectResult = false;
  // The failed probe falls back to the status answer, and that still repeats the earlier
  // successful probe.
  EXPECT_EQ(ask(*router, {{"type", "probeDevice"}}), ask(*router, {{"type", "getStatus"}}));
  EXPECT_EQ(router->lastProbe, info);

  // A DTU display now comes first, with a fresh description.
  services->dtuDisplays = {dtu(0, "DTU-1141")};
  install();
  // The remembered probe is of a signotec pad, and the first kind found is now dtu, so it no
  // longer applies and the description comes from the list again.
  json withDtu = ask(*router, {{"type", "getStatus"}})["data"]["deviceInfo"];
  EXPECT_EQ(withDtu["deviceType"], "dtu");
  EXPECT_EQ(withDtu["information"]["modelName"], "DTU-1141");
  EXPECT_FALSE(withDtu.contains("capability"));

  // A connected tablet is described as connected, and probing leaves it alone.
  connectResult = true;
  connect("wacom", "056a:00a5:0100");
  // The open tablet takes precedence over the order of the lists: a DTU display is still attached,
  // yet the status describes the wacom.
  json status = ask(*router, {{"type", "getStatus"}});
  EXPECT_EQ(status["data"]["deviceInfo"]["connected"], true);
  EXPECT_EQ(status["data"]["deviceInfo"]["deviceType"], "wacom");
  // Compared after the probe to show that no second tablet was built beside the open one.
  const size_t builtBefore = built.size();
  EXPECT_EQ(ask(*router, {{"type", "probeDevice"}}), status);
  EXPECT_EQ(built.size(), builtBefore);
}

// With the double removed, the listings must be empty arrays and not null, and connecting must
// answer an error instead of failing on the absent families.
TEST_F(DeviceRouterTest, WithoutTabletFamiliesEverythingIsNoneFound) {
  tavora::setTabletServicesForTesting(nullptr);
  EXPECT_EQ(ask(*router, {{"type", "getDevices"}})["data"]["devices"], json::array());
  EXPECT_EQ(ask(*router, {{"type", "getDTUDevices"}})["data"], json::array());
  for (const char* type : {"dtu", "signotec", "wacom"})
    EXPECT_EQ(ask(*router, {{"type", "connectDevice"}, {"deviceType", type}, {"deviceId", "x"}})["type"], "error");
  EXPECT_EQ(ask(*router, {{"type", "probeDevice"}})["data"]["deviceConnected"], false);
}

TEST_F(DeviceRouterTest, IsDTUAvailableFollowsTheWinTabLibrary) {
  unsetenv("TAVORA_WINTAB_LIBRARY");
  // The load failure is remembered for the whole process, so one left by an earlier test has to be
  // cleared before this test can rely on its own first search.
  tavora::resetWinTabLoadFailure();
  EXPECT_EQ(ask(*router, {{"type", "isDTUAvailable"}, {"id", 7}}).dump(), R"({"data":false,"id":7})");
  EXPECT_EQ(tavora::lastWinTabLoadError(), 126u);
  // Remembered: the library is not searched for again.
  setenv("TAVORA_WINTAB_LIBRARY", TEST_WINTAB_LIBRARY, 1);
  EXPECT_EQ(ask(*router, {{"type", "isDTUAvailable"}})["data"], false);
  // Setting the variable is not enough after a failure; this reset is what makes the next request
  // search again and find the library.
  tavora::resetWinTabLoadFailure();
  EXPECT_EQ(ask(*router, {{"type", "isDTUAvailable"}})["data"], true);
  setenv("TEST_WINTAB_NO_DRIVER", "1", 1);
  EXPECT_EQ(ask(*router, {{"type", "isDTUAvailable"}})["data"], false);  // loaded, but no pen driver answers
  unsetenv("TEST_WINTAB_NO_DRIVER");
  // Environment and loaded library belong to the process and would carry over into later tests, so
  // both are undone; the loop goes on until nothing is loaded.
  unsetenv("TAVORA_WINTAB_LIBRARY");
  while (tavora::isWinTabLoaded()) tavora::unloadWinTab();
}

// Over the real server: events a device raises reach every page, in order,
// and those of a command come before its reply.
TEST(DeviceCommandsOverWebSocket, EventsReachEveryPageInOrder) {
  servertest::RunningServer s;
  ASSERT_TRUE(s.server);
  FakeTablet* device = nullptr;  // owned by the server's router once connected
  auto services = std::make_shared<tavora::TabletServicesDouble>();
  services->stuDevices = {{"056a:00a5:0100", "STU-530", "STU-530"}};
  // Captures the local device pointer by reference, so the double must not stay installed once
  // this test returns. The null passed to the tablet means that its calls are not logged here.
  services->makeDevice = [&](const std::string& type, const std::string& id) {
    auto d = std::make_unique<FakeTablet>(type, nullptr);
    d->id = id;
    device = d.get();
    return d;
  };
  tavora::setTabletServicesForTesting(services);
  // An ASSERT returns from the middle of the test, so the double is removed by a destructor and
  // not by a last statement that might be skipped.
  struct Uninstall {
    ~Uninstall() { tavora::setTabletServicesForTesting(nullptr); }
  } uninstall;

  servertest::RawClient page, watcher;
  // The messages sent on joining are read off first, so that the next readText returns what the
  // test causes. The page has one more to read, because the second client changes the count.
  ASSERT_TRUE(page.wsHandshake(s.ws, s.keyPath()));
  page.readText();  // connected
  page.readText();  // clientsCount
  ASSERT_TRUE(watcher.wsHandshake(s.ws, s.keyPath()));
  watcher.readText();
  watcher.readText();
  page.readText();  // clientsCount 2

  ASSERT_TRUE(page.sendFrame(0x1, R"({"type":"connectDevice","deviceType":"wacom","deviceId":"056a:00a5:0100","id":1})"));
  const std::string connected = R"({"deviceId":"056a:00a5:0100","deviceType":"wacom","type":"deviceConnected"})";
  // The event must be on the wire before the reply, so a page already knows of the tablet when its
  // request is answered.
  EXPECT_EQ(page.readText(), connected);
  json reply = json::parse(page.readText());
  EXPECT_EQ(reply["type"], "deviceConnected");
  EXPECT_EQ(reply["id"], 1);
  EXPECT_EQ(watcher.readText(), connected);

  ASSERT_TRUE(page.sendFrame(0x1, R"({"type":"startCapture","id":2})"));
  EXPECT_EQ(page.readText(), R"({"data":{"deviceType":"wacom"},"type":"captureStarted"})");
  EXPECT_EQ(page.readText(), R"({"data":{"success":true},"id":2,"type":"startCaptureResponse"})");
  // The watcher's next text after the connect event is this one, which shows that the reply to the
  // connect went to the requesting page alone.
  EXPECT_EQ(watcher.readText(), R"({"data":{"deviceType":"wacom"},"type":"captureStarted"})");

  // Pen samples raised on a thread of the device's own.
  ASSERT_NE(device, nullptr);
  // points is overwritten as soon as raise returns, so an event must take its samples along during
  // the call; one that read them later could show a newer pressure.
  std::thread input([&] {
    for (int i = 0; i < 3; ++i) {
      device->points = {{double(i), double(i * 2), 100 + i, uint64_t(i), true}};
      device->raise(tavora::DeviceEventKind::signatureObtained);
    }
  });
  // Joined before the messages are read and before the disconnect, so the thread cannot touch the
  // tablet once the router has destroyed it.
  input.join();
  for (servertest::RawClient* c : {&page, &watcher})
    for (int i = 0; i < 3; ++i) {
      json e = json::parse(c->readText());
      EXPECT_EQ(e["type"], "signatureObtained");
      // Pressures 100, 101 and 102 must arrive in this order at both clients, which shows that no
      // event was lost, repeated or overtaken.
      EXPECT_EQ(e["data"]["points"][0]["pressure"], 100 + i);
    }

  // Ends the life of the tablet, so device must not be used after this.
  ASSERT_TRUE(page.sendFrame(0x1, R"({"type":"disconnect","id":3})"));
  EXPECT_EQ(page.readText(), R"({"deviceId":"056a:00a5:0100","deviceType":"wacom","type":"deviceDisconnected"})");
  EXPECT_EQ(json::parse(page.readText())["type"], "disconnectResponse");
  s.server->stop();
}

}  // namespace
