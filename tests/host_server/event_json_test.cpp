/*
 * Pins the exact JSON text that device events turn into. One table pairs events with their
 * expected text, and each pair is checked twice: through deviceEventToJson directly and through a
 * WsEventSink whose emit callback catches the text. The comparison is by string, so a change in
 * key order or number format fails as well as a changed value. A second test covers a kind with no
 * JSON form and a sink without a callback.
 */
#include <gtest/gtest.h>

#include "host/server/ws_event_sink.h"

using tavora::DeviceEvent;
using tavora::DeviceEventKind;
using tavora::PenPoint;

namespace {

DeviceEvent ev(DeviceEventKind k, const char* type) {
  DeviceEvent e;
  e.kind = k;
  e.deviceType = type;
  return e;
}

TEST(DeviceEventJson, EveryKind) {
  // The fields are x, y, pressure, timestamp and isDown. The whole-number coordinates show that
  // 1024 is written as 1024.0, while pressure stays an integer.
  const PenPoint p1{1024, 768, 512, 1710000000000ull, true};
  const PenPoint p2{1.5, 2.25, 0, 7, false};
  struct Case {
    DeviceEvent event;
    const char* json;
  };
  std::vector<Case> cases;
  {
    DeviceEvent e = ev(DeviceEventKind::penData, "dtu");
    e.point = p1;
    e.points = {p2};  // only kind 0's own point is written
    cases.push_back({e, R"({"data":{"deviceType":"dtu","isDown":true,"isRealData":true,"pressure":512,"timestamp":1710000000000,"x":1024.0,"y":768.0},"type":"penData"})"});
  }
  {
    DeviceEvent e = ev(DeviceEventKind::buttonPressed, "dtu");
    e.button = "ok";
    e.action = "pressed";
    // A field that this kind does not use is filled in to prove that it stays out of the text.
    e.reason = "ignored";
    cases.push_back({e, R"({"data":{"action":"pressed","button":"ok","deviceType":"dtu"},"type":"buttonPressed"})"});
  }
  {
    DeviceEvent e = ev(DeviceEventKind::signatureAccepted, "signotec");
    // The later timestamp comes second here on purpose of order: the points must be written as
    // listed, each repeating the device type.
    e.points = {p2, p1};
    cases.push_back({e, R"({"data":{"deviceType":"signotec","points":[{"deviceType":"signotec","isDown":false,"isRealData":true,"pressure":0,"timestamp":7,"x":1.5,"y":2.25},{"deviceType":"signotec","isDown":true,"isRealData":true,"pressure":512,"timestamp":1710000000000,"x":1024.0,"y":768.0}]},"eventType":"signatureAccepted","type":"deviceEvent"})"});
  }
  // Without points the array is still written, as [], so a reader can rely on the member being
  // there.
  cases.push_back({ev(DeviceEventKind::signatureAccepted, "signotec"),
                   R"({"data":{"deviceType":"signotec","points":[]},"eventType":"signatureAccepted","type":"deviceEvent"})"});
  cases.push_back({ev(DeviceEventKind::signatureObtained, "dtu"),
                   R"({"data":{"deviceType":"dtu","pointCount":0,"points":[]},"type":"signatureObtained"})"});
  // These two kinds have no "data" object: the device type sits at the top level.
  cases.push_back({ev(DeviceEventKind::signatureCaptured, "dtu"), R"({"deviceType":"dtu","type":"signatureCaptured"})"});
  cases.push_back({ev(DeviceEventKind::signatureStarted, "dtu"), R"({"deviceType":"dtu","type":"signatureStarted"})"});
  cases.push_back({ev(DeviceEventKind::signatureCancelled, "signotec"),
                   R"({"data":{"deviceType":"signotec"},"eventType":"signatureCancelled","type":"deviceEvent"})"});
  cases.push_back({ev(DeviceEventKind::signatureRestarted, "dtu"), R"({"data":{"deviceType":"dtu"},"type":"signatureRestarted"})"});
  {
    DeviceEvent e = ev(DeviceEventKind::captureStopped, "signotec");
    e.reason = "cancelled";
    e.button = "ignored";
    cases.push_back({e, R"({"data":{"deviceType":"signotec","reason":"cancelled"},"type":"captureStopped"})"});
  }
  {
    DeviceEvent e = ev(DeviceEventKind::requestDisconnect, "signotec");
    e.reason = "device_disconnected";
    cases.push_back({e, R"({"data":{"deviceType":"signotec","reason":"device_disconnected"},"eventType":"requestDisconnect","type":"deviceEvent"})"});
  }
  {
    DeviceEvent e = ev(DeviceEventKind::deviceConnected, "dtu");
    e.deviceId = "dtu_0";
    cases.push_back({e, R"({"deviceId":"dtu_0","deviceType":"dtu","type":"deviceConnected"})"});
    // push_back stored a copy, so changing e here leaves the deviceConnected case as it was.
    e.kind = DeviceEventKind::deviceDisconnected;
    cases.push_back({e, R"({"deviceId":"dtu_0","deviceType":"dtu","type":"deviceDisconnected"})"});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(tavora::deviceEventToJson(c.event), c.json) << static_cast<int>(c.event.kind);
    tavora::WsEventSink sink;
    // Fresh for each case: a sink that emits nothing leaves it empty and fails, instead of passing
    // on the previous text.
    std::string got;
    sink.emit = [&](const std::string& t) { got = t; };
    sink.onEvent(c.event);
    EXPECT_EQ(got, c.json);
  }
}

TEST(DeviceEventJson, UnknownKindIsNotEmitted) {
  // The cast makes a kind the converter does not know. It answers with the text "null", and the
  // sink must hold that back rather than send it to clients.
  DeviceEvent e = ev(static_cast<DeviceEventKind>(13), "dtu");
  EXPECT_EQ(tavora::deviceEventToJson(e), "null");
  tavora::WsEventSink sink;
  int calls = 0;
  sink.emit = [&](const std::string&) { ++calls; };
  sink.onEvent(e);
  EXPECT_EQ(calls, 0);
  tavora::WsEventSink empty;
  empty.onEvent(ev(DeviceEventKind::captureStarted, "dtu"));  // no emit: nothing happens
}

}  // namespace
