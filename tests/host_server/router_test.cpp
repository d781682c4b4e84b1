/*
 * Sends JSON requests straight into a MessageRouter, without sockets, and compares the replies.
 * The envelope tests cover what holds across commands, such as the copied id and errors; the
 * command tests pin whole reply texts with no tablet attached. The device tests put a fake tablet
 * into currentDevice and watch the calls made on it and the texts handed to broadcastCallback. The
 * last tests cover the router's lock and events that arrive before a callback is set.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "host/devices/tablet_services.h"
#include "host/server/message_router.h"
#include "host/host_version.h"
#include "fake_tablet.h"
#include "support/test_env.h"

using nlohmann::json;
using tavora::MessageRouter;

namespace {

// Each request here must give exactly one reply. If none comes, a null value is returned, so the
// failure is recorded without reading the front of an empty vector.
json ask(MessageRouter& r, const json& request) {
  auto replies = r.handleMessage(request);
  EXPECT_EQ(replies.size(), 1u);
  return replies.empty() ? json() : replies.front();
}

TEST(RouterEnvelope, IdIsCopiedWhateverItsType) {
  MessageRouter r;
  // Null is among the ids on purpose: an id that is present but null must come back, while a
  // request without one gets a reply without one.
  const json ids[] = {7, "abc", json::object({{"k", 1}}), nullptr, json::array({1, 2})};
  for (const json& id : ids) {
    json reply = ask(r, {{"type", "getVersion"}, {"id", id}});
    ASSERT_TRUE(reply.contains("id")) << id;
    EXPECT_EQ(reply["id"], id);
    EXPECT_EQ(reply["type"], "getVersionResponse");
  }
  EXPECT_FALSE(ask(r, {{"type", "getVersion"}}).contains("id"));
}

TEST(RouterEnvelope, UnknownAndMissingTypes) {
  MessageRouter r;
  EXPECT_EQ(ask(r, {{"type", "foo"}, {"id", 1}}).dump(),
            R"({"id":1,"message":"Comando no reconocido: foo","type":"error"})");
  EXPECT_EQ(ask(r, json::object()).dump(), R"({"message":"Comando no reconocido: ","type":"error"})");
  // A type that is not a string is not answered with an error reply; the exception passes out to
  // the caller of handleMessage.
  EXPECT_THROW(r.handleMessage({{"type", 5}}), json::type_error);
  // The lock is released on the way out of a throwing request.
  EXPECT_EQ(ask(r, {{"type", "getClientsCount"}})["data"]["count"], 0);
}

TEST(RouterEnvelope, SuccessHelperKeepsAnExplicitSuccess) {
  const json req = {{"id", 3}};
  // Null data turns into an object so that success has somewhere to go. The flag is added as true
  // only when the data does not already have one, so the false below survives.
  EXPECT_EQ(tavora::makeSuccessReply(req, "x", nullptr).dump(), R"({"data":{"success":true},"id":3,"type":"x"})");
  EXPECT_EQ(tavora::makeSuccessReply(req, "x", {{"success", false}})["data"]["success"], false);
  EXPECT_EQ(tavora::makeSuccessReply(req, "x", {{"a", 1}})["data"], json({{"a", 1}, {"success", true}}));
}

TEST(RouterEnvelope, RestartingRefusesEverything) {
  MessageRouter r;
  r.restartingForUpdate = true;
  // An unknown type is in the list to show that the refusal comes before the command is looked up;
  // otherwise it would get the "Comando no reconocido" answer.
  for (const char* type : {"getVersion", "signPDF", "nothing-like-this", "startCapture"}) {
    json reply = ask(r, {{"type", type}, {"id", "x"}});
    EXPECT_EQ(reply["type"], "error");
    EXPECT_EQ(reply["message"], tavora::routertext::kRestarting) << type;
    EXPECT_EQ(reply["id"], "x");
  }
}

// The release host: no tablet family is built in, so nothing is attached.
TEST(RouterCommands, FixedAnswers) {
  testsupport::IsolatedEnv env;  // listing pads may touch the machine registry
  env.apply();
  tavora::setTabletServicesForTesting(nullptr);
  MessageRouter r;
  // The 3 has to show up in the replies to getClientsCount, getStatus and probeDevice, which
  // proves that they ask the callback.
  r.clientCountCallback = [] { return 3; };
  struct Case {
    const char* type;
    // The whole reply is compared as text. The JSON library keeps object keys sorted, so expected
    // texts must list them alphabetically, and an added or renamed field breaks its row.
    const char* expected;
  } cases[] = {
      {"regenerateKey", R"({"data":{"success":false},"id":1,"type":"regenerateKeyResponse"})"},
      {"setAutoReconnect", R"({"data":{"success":true},"id":1,"type":"setAutoReconnectResponse"})"},
      {"connect",
       R"({"data":{"message":"No se pudo conectar con ningún dispositivo","success":false},"id":1,"type":"connectResponse"})"},
      {"getClientsCount", R"({"data":{"count":3,"success":true},"id":1,"type":"clientsCount"})"},
      {"getStatus",
       R"({"data":{"connectedClients":3,"deviceConnected":false,"deviceInfo":null,"serverRunning":true},"id":1,"type":"status"})"},
      {"probeDevice",
       R"({"data":{"connectedClients":3,"deviceConnected":false,"deviceInfo":null,"serverRunning":true},"id":1,"type":"status"})"},
      {"reconnect", R"({"data":{"success":false},"id":1,"type":"reconnectResponse"})"},
      {"startCapture", R"({"id":1,"message":"No hay dispositivo conectado","type":"error"})"},
      {"getSerialNumber", R"({"id":1,"message":"No hay dispositivo conectado","type":"error"})"},
      {"customCommand", R"({"error":"No hay dispositivo conectado","id":1,"success":false,"type":"response"})"},
      {"disconnect", R"({"data":{"success":false},"error":"No hay dispositivo conectado","id":1,"type":"disconnectResponse"})"},
      {"getDevices", R"({"data":{"devices":[]},"id":1,"type":"devices"})"},
      {"getDTUDevices", R"({"data":[],"id":1})"},
      {"isDTUAvailable", R"({"data":false,"id":1})"},
      {"getDeviceStatus",
       R"({"data":{"status":{"captureState":"idle","connected":false,"device":null,"deviceType":"","signotecAvailable":false,"wacomAvailable":false}},"id":1,"type":"deviceStatus"})"},
      {"hardResetSignotec",
       R"({"data":{"success":false},"error":"No hay dispositivo Signotec conectado","id":1,"type":"hardResetSignotecResponse"})"},
      {"applyUpdateAndRestart",
       R"({"data":{"message":"No hay ninguna actualización descargada pendiente de aplicar","pending":false,"status":"no-update"},"id":1,"type":"updateStatus"})"},
  };
  // One router answers all rows in turn, so each row also relies on the earlier commands having
  // left no device or other visible state behind.
  for (const Case& c : cases) {
    EXPECT_EQ(ask(r, {{"type", c.type}, {"id", 1}}).dump(), c.expected) << c.type;
  }
}

TEST(RouterCommands, ConnectDeviceArgumentErrors) {
  testsupport::IsolatedEnv env;
  env.apply();
  tavora::setTabletServicesForTesting(nullptr);
  MessageRouter r;
  struct Case {
    json request;
    // The device type is matched by case: "DTU" is refused as unsupported, while "dtu" leads to a
    // search that finds nothing.
    const char* message;
  } cases[] = {
      {{{"type", "connectDevice"}}, "Se requiere deviceId y deviceType"},
      {{{"type", "connectDevice"}, {"deviceId", "x"}}, "Se requiere deviceId y deviceType"},
      {{{"type", "connectDevice"}, {"deviceId", "x"}, {"deviceType", "DTU"}},
       "Tipo de dispositivo no soportado aun en host nativo: DTU"},
      {{{"type", "connectDevice"}, {"deviceId", "x"}, {"deviceType", "dtu"}}, "No se encontro ninguna DTU conectada"},
      {{{"type", "connectDevice"}, {"deviceId", "x"}, {"deviceType", "signotec"}},
       "No se encontro ninguna Signotec conectada"},
      {{{"type", "connectDevice"}, {"deviceId", "x"}, {"deviceType", "wacom"}},
       "No se encontro ninguna tableta Wacom STU conectada"},
  };
  for (const Case& c : cases) {
    json reply = ask(r, c.request);
    EXPECT_EQ(reply["type"], "error");
    EXPECT_EQ(reply["message"], c.message) << c.request;
  }
  // A numeric deviceId throws instead of giving the missing-argument message, even though
  // deviceType is missing as well.
  EXPECT_THROW(r.handleMessage({{"type", "connectDevice"}, {"deviceId", 3}}), json::type_error);
}

TEST(RouterVersion, DescriptionAndBuildDate) {
  json a = tavora::buildVersionInfo();
  EXPECT_EQ(a["version"], "2.0.21");
  EXPECT_EQ(a["buildNumber"], 2021);
  EXPECT_EQ(a["features"].size(), 15u);
  EXPECT_EQ(a["features"][14], "transparent-signature-background");
  EXPECT_EQ(a["updateConfig"]["autoUpdateEnabled"], true);
  const std::string date = a["buildDate"];
  // 24 characters fit a UTC time with milliseconds: 10 for the date, the T, 12 for a time such as
  // 03:04:05.678, and the Z.
  ASSERT_EQ(date.size(), 24u) << date;
  EXPECT_EQ(date[10], 'T');
  EXPECT_EQ(date.back(), 'Z');
  // The date is made at each call, so the pause must outlast its millisecond resolution for the
  // two values to differ.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  json b = tavora::buildVersionInfo();
  EXPECT_NE(a["buildDate"], b["buildDate"]);
  // With the dates removed, everything else must be the same from call to call.
  a.erase("buildDate");
  b.erase("buildDate");
  EXPECT_EQ(a, b);
  MessageRouter r;
  json reply = ask(r, {{"type", "getVersion"}});
  EXPECT_EQ(reply["data"]["success"], true);
  EXPECT_EQ(reply["data"]["name"], "Tavora Vedoze Server");
}

TEST(RouterDevice, DisconnectTearsDownInOrderAndEventsReachBroadcast) {
  MessageRouter r;
  std::vector<std::string> sent;
  r.broadcastCallback = [&](const std::string& t) { sent.push_back(t); };
  std::vector<std::string> calls;
  auto tablet = std::make_unique<servertest::FakeTablet>("wacom", &calls);
  // The sink is attached before connecting and the tablet is then handed to the router, which owns
  // it from there on.
  tablet->setEventSink(&r.traceSink);
  tablet->connect();
  r.currentDevice = std::move(tablet);
  // Both records are emptied so that the checks below see only what the disconnect request causes,
  // not the set-up.
  calls.clear();
  sent.clear();

  std::string type, serial;
  ASSERT_TRUE(r.tryDescribeDevice(type, serial));
  EXPECT_EQ(type, "wacom");
  EXPECT_EQ(serial, "wacom_0");  // no serial: the device id stands in

  json status = ask(r, {{"type", "getStatus"}});
  EXPECT_EQ(status["data"]["deviceInfo"]["connected"], true);
  EXPECT_EQ(status["data"]["deviceInfo"]["capability"]["tabletMaxPressure"], 1024);

  EXPECT_EQ(ask(r, {{"type", "disconnect"}}).dump(),
            R"({"data":{"success":true},"error":"","type":"disconnectResponse"})");
  // The order matters: the sink is taken off before the tablet is destroyed, so it no longer
  // points at the router's traceSink while going away.
  EXPECT_EQ(calls, (std::vector<std::string>{"disconnect", "setEventSink(null)", "destroyed"}));
  // Exactly one text may go out, so clients are not told twice about the same disconnect.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], R"({"deviceId":"wacom_0","deviceType":"wacom","type":"deviceDisconnected"})");
  EXPECT_FALSE(r.currentDevice);
}

TEST(RouterDevice, HardResetOnlyForSignotec) {
  for (const char* kind : {"wacom", "signotec"}) {
    std::vector<std::string> calls;  // outlives the router, which destroys the tablet
    MessageRouter r;
    auto tablet = std::make_unique<servertest::FakeTablet>(kind, &calls);
    // The flag is set directly, so no connect call is needed before the tablet is handed over.
    tablet->connected = true;
    r.currentDevice = std::move(tablet);
    json reply = ask(r, {{"type", "hardResetSignotec"}});
    // For a signotec the reset succeeds and the router lets go of the device. For a wacom the
    // reply carries an error and the device stays in place.
    const bool signotec = std::string(kind) == "signotec";
    EXPECT_EQ(reply["data"]["success"], signotec) << kind;
    EXPECT_EQ(reply.contains("error"), !signotec);
    EXPECT_EQ(static_cast<bool>(r.currentDevice), !signotec);
  }
}

TEST(RouterLocks, TryDescribeDeviceDoesNotWaitForACommand) {
  MessageRouter r;
  // Holding the mutex plays the part of a long command in progress.
  std::unique_lock<std::mutex> busy(r.routerMutex);
  std::string type = "unchanged", serial = "unchanged";
  // The call needs its own thread: trying to lock a std::mutex that the same thread already holds
  // is undefined.
  auto f = std::async(std::launch::async, [&] { return r.tryDescribeDevice(type, serial); });
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // False means the router was busy, and the outputs are left untouched. Once the lock is free,
  // true with an empty type means that no device is attached, so callers can tell the two apart.
  EXPECT_FALSE(f.get());
  EXPECT_EQ(type, "unchanged");
  busy.unlock();
  EXPECT_TRUE(r.tryDescribeDevice(type, serial));
  EXPECT_EQ(type, "");
}

TEST(RouterEvents, DroppedWithoutBroadcastCallback) {
  MessageRouter r;
  tavora::DeviceEvent e;
  e.kind = tavora::DeviceEventKind::captureStarted;
  r.traceSink.onEvent(e);  // nothing installed: no effect, no crash
  std::string got;
  // The callback is installed after the first event, so the second one gets through only if the
  // sink looks it up at each event.
  r.broadcastCallback = [&](const std::string& t) { got = t; };
  e.deviceType = "dtu";
  r.traceSink.onEvent(e);
  EXPECT_EQ(got, R"({"data":{"deviceType":"dtu"},"type":"captureStarted"})");
}

}  // namespace
