// The host program over simulated STU pads, driven by real WebSocket pages:
// listing, connection, pen data to every page, images, pen settings,
// removal, injected faults, the probe and the self-test.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <tuple>

#include <nlohmann/json.hpp>

#include "host/platform/media/image_codec.h"
#include "host/string_util.h"
#include "support/free_port.h"
#include "support/pdf_builder.h"
#include "support/pki_builder.h"
#include "support/test_env.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace testsupport;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kAccessKey = "TvZ7qK2mR9xW4nB8cL5pD3fH6jS1gA0e";
const std::string kClient = std::string(TEST_SOURCE_DIR) + "/tests/host_devices/device_client.py";
// start() looks for this text in the host's output before a test connects. If the host prints
// other words on serving, start() waits out its 30 seconds and fails.
constexpr const char* kListening = "Host nativo escuchando en ws://";

// Finds a port where both it and the port 363 above it can be bound, for example 40000 and 40363.
// A short Python process holds both sockets at once and ends with code 1 if either bind fails. A
// second port above 65535 also ends the script with an error, so that candidate is rejected too.
// Returns 0 after 50 tries without a pair. Both sockets close with the script, so the pair was
// free at that moment but is not reserved.
int freePortNumber() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int port = testsupport::freeLoopbackPort();
    // Zero means that no free port was found. It still uses up one of the 50 attempts, so the loop
    // always ends.
    if (port == 0) continue;
    const auto r = runProcess({kPython, "-c",
                               "import socket,sys\ns=socket.socket()\ntry:\n s.bind(('127.0.0.1',int(sys.argv[1])))\n"
                               " s2=socket.socket(); s2.bind(('127.0.0.1',int(sys.argv[1])+363))\nexcept OSError:\n"
                               " sys.exit(1)\n",
                               std::to_string(port)});
    if (r.exitCode == 0) return port;
  }
  return 0;
}

// A 2 x 2 PNG (red, green / blue, white).
std::string pngBase64() {
  tavora::platform::Image img;
  img.width = 2;
  img.height = 2;
  // One 32-bit value per pixel, row by row from the top: alpha in the highest byte, then red,
  // green and blue. 0xFFFF0000 is therefore opaque red at the top left.
  img.pixels = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFFFF};
  const std::vector<uint8_t> png = tavora::platform::encodePng(img);
  return tavora::base64Encode(png.data(), png.size());
}

// Runs the real host program as a child process over simulated devices. A test calls start() with
// a scenario, then talk() or one() with scripted steps, which a Python client plays as WebSocket
// pages. It then checks the messages the pages received, the host's log and the transfer log. The
// host keeps running between two talk() calls of one test, so device state and log lines carry
// over from the first to the second.
class SimHost : public ::testing::Test {
 protected:
  // The ASSERT macros here leave only this function, not the test that called it. After a failed
  // start the test goes on, with url_ still empty.
  void start(const std::string& scenario) {
    // The child gets its environment when it is created, so each variable has to be set before
    // that. A test that needs one more, such as TAVORA_SIM_PAD_CALLS, sets it before it calls
    // start().
    env_.set("TAVORA_SIM_SCENARIO", scenario);
    env_.set("TAVORA_SIM_TRANSFER_LOG", (env_.root() / "transfers.txt").string());
    const int port = freePortNumber();
    ASSERT_NE(port, 0);
    host_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{TEST_SIM_HOST_EXE, "--serve", "--port", std::to_string(port), "--log-level", "DEBUG"},
        env_.vars());
    ASSERT_TRUE(host_->waitForOutput(kListening, std::chrono::seconds(30))) << host_->outSoFar() << host_->errSoFar();
    // The address is built from the port the host reports in its output, not from the one it was
    // asked to use, so the pages still find a host that ended up on another port.
    const int serving = testsupport::servePortFrom(host_->outSoFar());
    ASSERT_NE(0, serving) << host_->outSoFar();
    url_ = "ws://127.0.0.1:" + std::to_string(serving) + "/?key=" + kAccessKey;
  }
  // Ends the host with SIGTERM and expects exit code 0, so each test of this fixture also checks
  // an orderly shutdown after its own scenario. host_ is null when start() failed before it
  // launched anything.
  void TearDown() override {
    if (host_) {
      const ProcessResult r = host_->stop(SIGTERM);
      EXPECT_EQ(r.exitCode, 0) << "the host ended badly: " << r.err;
    }
  }

  // Every message each page received, in order.
  std::vector<std::vector<json>> talk(const json& scripts) {
    const fs::path in = env_.root() / "scripts.json";
    const fs::path out = env_.root() / "messages.json";
    std::ofstream(in) << scripts.dump();
    // A test may talk more than once and the file name is the same each time. Without the removal,
    // a client that failed to write would leave the previous messages to be read as the new ones.
    fs::remove(out);
    const ProcessResult r = runProcess({kPython, kClient, url_, in.string(), out.string()}, {}, std::chrono::seconds(90));
    // A function that returns a value cannot use the ASSERT macros, so a failure is recorded here
    // and the code goes on with whatever the client wrote.
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    std::vector<std::vector<json>> pages;
    // The last argument turns parse exceptions off: an absent or broken file gives a value that is
    // not an array, and the caller gets an empty list instead of an exception.
    const json doc = json::parse(readFile(out), nullptr, false);
    if (!doc.is_array()) return pages;
    for (const auto& page : doc) {
      // A page that went wrong is an object with an error member instead of an array. It fails the
      // test but still adds an empty list, so pages[1] remains the second script's page.
      EXPECT_FALSE(page.is_object() && page.contains("error")) << page.dump();
      std::vector<json> list;
      if (page.is_array())
        for (const auto& m : page) list.push_back(m);
      pages.push_back(std::move(list));
    }
    return pages;
  }
  // Plays the steps as a single page and returns its messages. When the run gave no pages the
  // result is empty, so the checks that follow fail on their values instead of reading pages[0]
  // out of bounds.
  std::vector<json> one(const json& steps) {
    auto pages = talk(json::array({steps}));
    return pages.empty() ? std::vector<json>{} : pages[0];
  }

  // Builds one client step of the form {"send": {..., "id": 1, "type": "getDevices"}}. The extra
  // members are taken by value and completed here, so the caller's object stays as it was, and an
  // id or type already among them is replaced.
  static json send(int id, const std::string& type, json extra = json::object()) {
    extra["id"] = id;
    extra["type"] = type;
    return {{"send", extra}};
  }
  // Finds the answer to a request by its id. Pushed events carry no id, so an event of the same
  // type is not mistaken for the answer. Without a match the result is null, and reading members
  // from that temporary value gives null again, which then fails the comparison.
  static json reply(const std::vector<json>& messages, int id) {
    for (const auto& m : messages)
      if (m.contains("id") && m["id"] == id) return m;
    return json();
  }
  // Gives the position of the first match, or the number of messages when there is none. In the
  // order checks made with EXPECT_LT, a first message that never came therefore counts as last and
  // fails the check.
  static size_t indexOf(const std::vector<json>& messages, const std::function<bool(const json&)>& match) {
    for (size_t i = 0; i < messages.size(); ++i)
      if (match(messages[i])) return i;
    return messages.size();
  }
  // Collects pushed events only. Messages with an id are answers and are left out, because an
  // answer such as deviceConnected has the same type as its event and would be counted twice.
  static std::vector<json> ofType(const std::vector<json>& messages, const std::string& type) {
    std::vector<json> out;
    for (const auto& m : messages)
      if (m.value("type", "") == type && !m.contains("id")) out.push_back(m);
    return out;
  }

  // Reads the lines of the file that start() named in TAVORA_SIM_TRANSFER_LOG. As used below, a
  // line is the kind of transfer, the report number in hex, the length in decimal and the bytes in
  // hex, or "bulk" and a length. No file gives an empty list.
  std::vector<std::string> transfers() {
    std::vector<std::string> lines;
    std::ifstream in(env_.root() / "transfers.txt");
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // The host's log file of today (all of them, joined).
  std::string hostLog() {
    std::string all;
    // With an error code the iterator does not throw when the Logs folder does not exist yet; the
    // loop runs zero times and the result is empty, so logHas() can simply try again.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(env_.dataDir() / "Logs", ec)) all += readFile(e.path());
    return all;
  }
  // Looks for the text up to 50 times with 100 ms between tries, so about 5 seconds before it
  // gives up. The log is written by another process, and a line may reach the file only after the
  // page has had its answer.
  bool logHas(const std::string& text) {
    for (int i = 0; i < 50; ++i) {
      if (hostLog().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Declared before host_, so it is destroyed after it: the child process object goes first, while
  // the environment it was started with still exists.
  IsolatedEnv env_;
  std::unique_ptr<ChildProcess> host_;
  std::string url_;
};

TEST_F(SimHost, ListsConnectsAndDisconnects) {
  start("stu430,stu540");
  // The id has three hex parts, of which 056a is Wacom's USB vendor number. The middle part tells
  // the models apart, 00a4 for the STU-430 and 00a8 for the STU-540, and the last is the release.
  const json connect = {{"deviceId", "056a:00a8:0100"}, {"deviceType", "wacom"}};
  const auto m = one({send(1, "getDevices"), send(2, "connectDevice", connect), send(3, "getDevices"),
                      send(4, "getDeviceStatus"), send(5, "disconnect")});
  // This listing comes before the connection, so the pads must be in scenario order and not
  // connected. The second listing, request 3, must show the change on the STU-540 alone.
  const json devices = reply(m, 1)["data"]["devices"];
  ASSERT_EQ(devices.size(), 2u) << devices.dump();
  EXPECT_EQ(devices[0]["id"], "056a:00a4:0100");
  EXPECT_EQ(devices[0]["model"], "STU-430");
  EXPECT_EQ(devices[1]["id"], "056a:00a8:0100");
  EXPECT_EQ(devices[1]["name"], "STU-540");
  EXPECT_EQ(devices[1]["type"], "wacom");
  EXPECT_EQ(devices[1]["connected"], false);

  const json connected = reply(m, 2);
  ASSERT_EQ(connected["type"], "deviceConnected") << connected.dump();
  EXPECT_EQ(connected["data"]["success"], true);
  const json info = connected["data"]["deviceInfo"];
  EXPECT_EQ(info["information"]["modelName"], "STU-540");
  EXPECT_EQ(info["information"]["serialNumber"], "5400001234");
  EXPECT_EQ(info["information"]["firmwareVersion"], "1.2");
  EXPECT_EQ(info["capability"]["screenWidth"], 800);
  EXPECT_EQ(info["width"], 800);
  // The pushed event comes before the reply of the same type.
  const size_t event = indexOf(m, [](const json& x) { return x.value("type", "") == "deviceConnected" && !x.contains("id"); });
  const size_t answer = indexOf(m, [](const json& x) { return x.contains("id") && x["id"] == 2; });
  EXPECT_LT(event, answer);
  EXPECT_EQ(m[event]["deviceId"], "056a:00a8:0100");
  EXPECT_EQ(m[event]["deviceType"], "wacom");

  EXPECT_EQ(reply(m, 3)["data"]["devices"][1]["connected"], true);
  EXPECT_EQ(reply(m, 3)["data"]["devices"][0]["connected"], false);
  EXPECT_EQ(reply(m, 4)["data"]["status"]["device"]["model"], "STU-540");
  EXPECT_EQ(reply(m, 5)["data"]["success"], true);
  const auto gone = ofType(m, "deviceDisconnected");
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0]["deviceId"], "056a:00a8:0100");
}

TEST_F(SimHost, PenDataReachesEveryPageAndTheCaptureKeepsIt) {
  // The +pen part makes the simulated pad send a scripted series of samples once a capture starts,
  // so the test needs no further input.
  start("stu540+pen");
  const json connect = {{"deviceId", "056a:00a8:0100"}, {"deviceType", "wacom"}};
  const auto pages = talk(json::array(
      {json::array({json{{"clients", 2}}, send(1, "connectDevice", connect), send(2, "startCapture"),
                    json{{"wait", "penData"}, {"count", 6}}, json{{"sleep", 0.3}}, send(3, "stopCapture"),
                    send(4, "getSignature"), send(5, "disconnect")}),
       // The other page, open before the capture starts, reads until the
       // capture's end has reached it too.
       json::array({json{{"wait", "penData"}, {"count", 6}}, json{{"wait", "captureStopped"}}})}));
  ASSERT_EQ(pages.size(), 2u);
  const auto& m = pages[0];
  EXPECT_EQ(reply(m, 2)["type"], "startCaptureResponse");
  EXPECT_EQ(reply(m, 2)["data"]["success"], true);
  // Hover, a stroke, one pen-up (the second dropped), a sample above 30000
  // dropped, a second stroke.
  const json points = reply(m, 4)["data"]["points"];
  ASSERT_EQ(points.size(), 6u) << points.dump();
  // The times show what was filtered out: they run 1, 2, 3, 4 and then 7, 8. The two samples
  // between them, 5 and 6, are the repeated pen-up and the one above 30000, and they must not
  // appear among the points.
  const struct {
    double x, y;
    int pressure;
    bool down;
    uint64_t t;
  } expected[] = {{100, 100, 0, false, 1}, {1000, 1000, 500, true, 2}, {1010, 1005, 600, true, 3},
                  {1015, 1010, 0, false, 4}, {5000, 3000, 400, true, 7}, {5010, 3010, 450, true, 8}};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(points[i]["x"].get<double>(), expected[i].x) << i;
    EXPECT_EQ(points[i]["y"].get<double>(), expected[i].y) << i;
    EXPECT_EQ(points[i]["pressure"], expected[i].pressure) << i;
    EXPECT_EQ(points[i]["isDown"], expected[i].down) << i;
    EXPECT_EQ(points[i]["timestamp"], expected[i].t) << i;
  }
  // Both pages must have the same six samples and one start and one stop each, although only the
  // first page sent any command.
  for (const auto& page : pages) {
    const auto pens = ofType(page, "penData");
    ASSERT_EQ(pens.size(), 6u);
    EXPECT_EQ(pens[1]["data"]["x"].get<double>(), 1000.0);
    EXPECT_EQ(pens[1]["data"]["deviceType"], "wacom");
    EXPECT_EQ(ofType(page, "captureStarted").size(), 1u);
    EXPECT_EQ(ofType(page, "captureStopped").size(), 1u);
  }
}

TEST_F(SimHost, ImagesGoInChunksByBulkOrFromRom) {
  start("stu430,stu540+bulk");
  // Width and height are 79 and 59, yet the upload covers 80 x 60 pixels: for this command,
  // starting at 0, they name the last column and row, both included.
  const json area = {{"imageData", pngBase64()}, {"x", 0}, {"y", 0}, {"width", 79}, {"height", 59}};
  auto m = one({send(1, "connectDevice", {{"deviceId", "056a:00a4:0100"}, {"deviceType", "wacom"}}),
                send(2, "writeImageArea", area), send(3, "writeImageRom", {{"imageData", pngBase64()}})});
  EXPECT_EQ(reply(m, 2)["data"]["success"], true) << reply(m, 2).dump();
  // 80 x 60 monochrome pixels are 600 bytes: 253, 253 and 94 in 256-byte reports.
  std::vector<std::string> image;
  // Keeps the three kinds of report that make up a chunked upload: 24 opens it, 26 carries data
  // and 27 closes it. Lines are cut to 16 characters, enough for the report header, so the
  // picture's own bytes play no part in the comparison.
  for (const auto& l : transfers())
    if (l.rfind("set 24", 0) == 0 || l.rfind("set 26", 0) == 0 || l.rfind("set 27", 0) == 0) image.push_back(l.substr(0, 16));
  ASSERT_GE(image.size(), 5u);
  // A data report has 256 bytes: its number, a two-byte length with the low byte first, and up to
  // 253 bytes of picture. "26fd0" is the start of 26 fd 00, so 253 bytes, and "265e0" the start of
  // 26 5e 00, so the last 94. The last report is still sent at its full 256 bytes.
  EXPECT_EQ(image[0], "set 24 11 240001");
  EXPECT_EQ(image[1], "set 26 256 26fd0");
  EXPECT_EQ(image[2], "set 26 256 26fd0");
  EXPECT_EQ(image[3], "set 26 256 265e0");
  EXPECT_EQ(image[4], "set 27 2 2700");
  // The STU-430 keeps no ROM images: the plain upload stands in.
  EXPECT_EQ(reply(m, 3)["data"]["success"], true);
  EXPECT_TRUE(logHas("no soporta imágenes ROM, usando writeImage normal como fallback"));

  // The transfer log keeps growing while the host runs. Its length at this point separates the
  // STU-430's transfers from those of the STU-540 that follow.
  const size_t before = transfers().size();
  m = one({send(1, "connectDevice", {{"deviceId", "056a:00a8:0100"}, {"deviceType", "wacom"}}),
           send(2, "writeImage", {{"imageData", pngBase64()}}), send(3, "writeImageRom", {{"imageData", pngBase64()}}),
           send(4, "writeImageRom", {{"data", pngBase64()}})});
  for (int id : {2, 3, 4}) EXPECT_EQ(reply(m, id)["data"]["success"], true) << id;
  const auto all = transfers();
  const std::vector<std::string> lines(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  // A full screen of 800 x 480 pixels at 3 bytes each is 1152000 bytes, so the line sought is
  // "bulk 1152000". Three image requests but two such lines show that the repeated ROM image was
  // not sent again.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "bulk " + std::to_string(800 * 480 * 3)), 2)
      << "one bulk write each for the screen and the first ROM upload";
  // With bulk transfer available, not one chunked data report may go out.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("set 26", 0) == 0; }), 0);
  EXPECT_TRUE(logHas("Imagen ya existe en ROM, usando imagen existente"));
  EXPECT_TRUE(logHas("Imagen escrita en ROM - Tiempo: "));
}

TEST_F(SimHost, PenColourAndWidthOnTheModelsThatHaveThem) {
  start("stu540,stu430");
  // Requests 2 and 7 carry the same colour and width, one for the STU-540 and one for the STU-430.
  // Requests 3 and 4 go past either end of the width range of 1 to 100; 70000 is also more than 16
  // bits can hold, so a value cut down to 4464 would show in the log text checked below.
  auto m = one({send(1, "connectDevice", {{"deviceId", "056a:00a8:0100"}, {"deviceType", "wacom"}}),
                send(2, "setHandwritingThicknessColor", {{"penWidth", 5}, {"penColor", 0xFF0000}}),
                send(3, "setHandwritingThicknessColor", {{"penWidth", 0}, {"penColor", 0xFF0000}}),
                send(4, "setHandwritingThicknessColor", {{"penWidth", 70000}, {"penColor", 0}}),
                send(5, "setHandwritingDisplayArea", {{"x", 10}, {"y", 20}, {"width", 100}, {"height", 50}}),
                send(6, "connectDevice", {{"deviceId", "056a:00a4:0100"}, {"deviceType", "wacom"}}),
                send(7, "setHandwritingThicknessColor", {{"penWidth", 5}, {"penColor", 0xFF0000}})});
  EXPECT_EQ(reply(m, 2)["data"]["success"], true);
  EXPECT_EQ(reply(m, 3)["data"]["success"], false);
  EXPECT_EQ(reply(m, 4)["data"]["success"], false);
  EXPECT_EQ(reply(m, 5)["data"]["success"], true);
  EXPECT_EQ(reply(m, 7)["data"]["success"], false);
  const auto lines = transfers();
  // The colour is packed into 16 bits, 5 for red, 6 for green and 5 for blue: 0xFF0000 becomes
  // 0xF800, sent low byte first as 00 f8, followed by the width 05. The count of one also shows
  // that the STU-430 got no such report.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "set 28 4 2800f805"), 1);
  // The area goes out as left, top, right and bottom, each in two bytes with the low byte first:
  // 0a00 is 10, 1400 is 20, 6e00 is 10 + 100 = 110 and 4600 is 20 + 50 = 70.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "set 2a 9 2a0a0014006e004600"), 1);
  EXPECT_TRUE(logHas("Grosor de lápiz inválido (debe estar entre 1 y 100): 0"));
  EXPECT_TRUE(logHas("Grosor de lápiz inválido (debe estar entre 1 y 100): 70000"));
  EXPECT_TRUE(logHas("La tableta no soporta configuración de color y grosor del lápiz"));
}

TEST_F(SimHost, PadRemovedMidCaptureEndsTheSession) {
  start("stu540+pen+unplug");
  const json connect = {{"deviceId", "056a:00a8:0100"}, {"deviceType", "wacom"}};
  // The pad goes away after its scripted samples. The pause of one second gives the host time to
  // notice before the status is asked for; without it, request 3 could still find the pad
  // connected.
  const auto m = one({send(1, "connectDevice", connect), send(2, "startCapture"),
                      json{{"wait", "penData"}, {"count", 6}}, json{{"sleep", 1.0}}, send(3, "getDeviceStatus"),
                      send(4, "stopCapture"), send(5, "getSignature"), send(6, "disconnect"),
                      send(7, "connectDevice", connect), send(8, "getDevices")});
  EXPECT_TRUE(logHas("Dispositivo desconectado"));
  EXPECT_EQ(reply(m, 3)["data"]["status"]["connected"], false);
  // The pad is gone: its commands answer so, the page closes the session.
  EXPECT_EQ(reply(m, 4)["message"], "No hay dispositivo conectado");
  EXPECT_EQ(reply(m, 5)["message"], "No hay dispositivo conectado");
  EXPECT_EQ(reply(m, 6)["data"]["success"], true);
  const auto gone = ofType(m, "deviceDisconnected");
  // The removal and the page's own disconnect both bear on the same session, but the page may be
  // told only once that it ended.
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0]["deviceId"], "056a:00a8:0100");
  EXPECT_EQ(reply(m, 7)["message"], "No se encontro ninguna tableta Wacom STU conectada");
  EXPECT_TRUE(reply(m, 8)["data"]["devices"].empty());
  // The page hears of the removal as it happens.
  const auto asked = ofType(m, "deviceEvent");
  ASSERT_EQ(asked.size(), 1u);
  // The JSON library keeps object members sorted by name, so dump() gives the same text whatever
  // order the host added them in, and one comparison covers the whole message, including that it
  // has no further members.
  EXPECT_EQ(asked[0].dump(),
            R"({"data":{"deviceType":"wacom","reason":"device_disconnected"},"eventType":"requestDisconnect","type":"deviceEvent"})");
  // Events have no id and read as 0 here, so only the answer to request 3 matches. The event must
  // have arrived before it, which shows that the host spoke up unasked.
  EXPECT_LT(indexOf(m, [](const json& x) { return x.value("type", "") == "deviceEvent"; }),
            indexOf(m, [](const json& x) { return x.value("id", 0) == 3; }));
}

// Three pads of one model and release: each has an id of its own and is
// opened by it; the ones left keep theirs when the first goes.
TEST_F(SimHost, PadsOfOneModelEachHaveTheirOwnId) {
  // The second pad has no pen script, so samples after opening "#3" can only come if the id led to
  // the third pad and not to the next one of the same model. The first pad then streams and is
  // pulled out, and its deviceEvent lets the script go on to list what is left.
  start("stu540+pen+unplug,stu540,stu540+pen");
  const std::string base = "056a:00a8:0100";
  auto wacom = [](const std::string& id) { return json{{"deviceId", id}, {"deviceType", "wacom"}}; };
  const auto m = one({send(1, "getDevices"), send(2, "connectDevice", wacom(base + "#3")), send(3, "startCapture"),
                      json{{"wait", "penData"}, {"count", 6}}, send(4, "connectDevice", wacom(base)),
                      send(5, "startCapture"), json{{"wait", "deviceEvent"}, {"count", 1}}, send(6, "getDevices"),
                      send(7, "connectDevice", wacom(base + "#2")), send(8, "getDevices")});
  auto ids = [](const json& r) {
    std::vector<std::string> out;
    for (const auto& d : r["data"]["devices"]) out.push_back(d["id"]);
    return out;
  };
  EXPECT_EQ(ids(reply(m, 1)), (std::vector<std::string>{base, base + "#2", base + "#3"}));
  // Only the third pad streams after a capture start: it was the one opened.
  EXPECT_EQ(reply(m, 3)["data"]["success"], true);
  EXPECT_EQ(reply(m, 5)["data"]["success"], true);
  EXPECT_EQ(ids(reply(m, 6)), (std::vector<std::string>{base + "#2", base + "#3"}));
  std::vector<std::string> connected;
  for (const auto& e : ofType(m, "deviceConnected")) connected.push_back(e["deviceId"]);
  EXPECT_EQ(connected, (std::vector<std::string>{base + "#3", base, base + "#2"}));
  // With the first pad gone the list has two entries: index 0 is "#2", just opened, and index 1 is
  // "#3", which must have been closed when another pad was connected after it.
  const json status = reply(m, 8)["data"]["devices"];
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0]["connected"], true);
  EXPECT_EQ(status[1]["connected"], false);
}

TEST_F(SimHost, InjectedFaultsFailTheirOperationAndTheNextConnectWorks) {
  // Each fault is used up by the first operation that meets it, so each request below is sent
  // twice: the first must fail and the second succeed. failget hits the connection, result the
  // inking mode and failset the clearing of the screen.
  start("stu540+failget=0x03+result=0x21+failset=0x20");
  const json connect = {{"deviceId", "056a:00a8:0100"}, {"deviceType", "wacom"}};
  const auto m = one({send(1, "connectDevice", connect), send(2, "connectDevice", connect),
                      send(3, "setInkingMode", {{"enabled", true}}), send(4, "setInkingMode", {{"enabled", true}}),
                      send(5, "clearScreen"), send(6, "clearScreen")});
  EXPECT_EQ(reply(m, 1)["type"], "error");
  EXPECT_EQ(reply(m, 1)["message"], "No se pudo conectar con el dispositivo 056a:00a8:0100");
  EXPECT_EQ(reply(m, 2)["data"]["success"], true);
  EXPECT_EQ(reply(m, 3)["data"]["success"], false);
  EXPECT_EQ(reply(m, 4)["data"]["success"], true);
  EXPECT_EQ(reply(m, 5)["data"]["success"], false);
  EXPECT_EQ(reply(m, 6)["data"]["success"], true);
  // The log has to name the step that failed: a report that could not be read, a result the pad
  // refused, and a report that could not be written.
  EXPECT_TRUE(logHas("Excepción durante la conexión: HidD_GetFeature: Input/output error"));
  EXPECT_TRUE(logHas("Error al configurar modo de tinta: API failed"));
  EXPECT_TRUE(logHas("Error al limpiar pantalla: HidD_SetFeature: Input/output error"));
}

TEST_F(SimHost, ProbeDescribesAnAttachedPad) {
  start("stu540");
  const auto m = one({send(1, "probeDevice"), send(2, "getStatus")});
  const json probe = reply(m, 1)["data"];
  EXPECT_EQ(probe["deviceConnected"], true) << probe.dump();
  EXPECT_EQ(probe["deviceInfo"]["deviceType"], "wacom");
  // The probe has to open the pad to read its size and serial number, yet it describes it as not
  // connected, because no page holds a session on it. The getStatus that follows must give the
  // same description.
  EXPECT_EQ(probe["deviceInfo"]["connected"], false);
  EXPECT_EQ(probe["deviceInfo"]["capability"]["screenWidth"], 800);
  EXPECT_EQ(probe["deviceInfo"]["information"]["modelName"], "STU-540");
  EXPECT_EQ(probe["deviceInfo"]["information"]["serialNumber"], "5400001234");
  EXPECT_EQ(reply(m, 2)["data"]["deviceInfo"], probe["deviceInfo"]);
  // The probe's temporary connection is closed again.
  EXPECT_TRUE(ofType(m, "deviceConnected").empty());
}

TEST_F(SimHost, ProbeWithoutAPad) {
  start("");
  // The array is spelled out because a brace list with a single JSON value in it may be taken as a
  // copy of that value, and the page would then get an object instead of a list of steps.
  const auto m = one(json::array({send(1, "probeDevice")}));
  EXPECT_EQ(reply(m, 1)["data"]["deviceConnected"], false);
  EXPECT_TRUE(reply(m, 1)["data"]["deviceInfo"].is_null());
}

TEST(SimHostSelfTest, ListsTheAttachedPads) {
  IsolatedEnv env;
  env.set("TAVORA_SIM_SCENARIO", "stu540,stu430+bulk");
  // In this mode the program prints its result and ends by itself, so no port, page or fixture is
  // needed, only a limit of 30 seconds.
  const auto r = runProcess({TEST_SIM_HOST_EXE, "--selftest-stu"}, env.vars(), std::chrono::seconds(30));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // One search for the whole block checks the count, the ids and their order together; the order
  // is that of the scenario, not that of the product numbers.
  EXPECT_NE(r.out.find("[selftest-stu] Tabletas Wacom STU detectadas: 2\n  - id=056a:00a8:0100\n  - id=056a:00a4:0100\n"),
            std::string::npos)
      << r.out;
}

// signotec pads of the simulated pad library, driven the same way.

std::string threePagePdfBase64() {
  testsupport::SimplePdfOptions o;
  o.pages = 3;
  return tavora::base64Encode(testsupport::simplePdf(o));
}

// Builds the command that shows a three-page PDF with a 2 x 2 overlay whose top row is the
// signature area. Each button covers one pixel, and its place in the list equals its type, so
// +sign=0 in a scenario presses the ok button and +sign=2 the clear button.
json signotecDocument() {
  return {{"command", "setDisplayPDF"},
          {"params",
           {{"pdfData", threePagePdfBase64()},
            {"ovlImageData", pngBase64()},
            {"ovlSignatureArea", {{"x", 0}, {"y", 0}, {"width", 2}, {"height", 1}}},
            {"ovlButtons",
             json::array({{{"bounds", {{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}}}, {"type", 0}},
                          {{"bounds", {{"x", 1}, {"y", 0}, {"width", 1}, {"height", 1}}}, {"type", 1}},
                          {{"bounds", {{"x", 0}, {"y", 1}, {"width", 1}, {"height", 1}}}, {"type", 2}}})}}}};
}

const json kSignotec0 = {{"deviceId", "signotec_0"}, {"deviceType", "signotec"}};

TEST_F(SimHost, SignotecPadsListedProbedConnectedAndReset) {
  start("signotec+serial=OM-77,signotec+type=21+infofail");
  const auto m = one({send(1, "probeDevice"), send(2, "getStatus"), send(3, "getDevices"),
                      send(4, "connectDevice", {{"deviceId", "signotec_1"}, {"deviceType", "signotec"}}),
                      send(5, "getDevices"), send(6, "getDeviceStatus"), send(7, "getSerialNumber"),
                      send(8, "supportsRomImages"), send(9, "writeImage", {{"imageData", pngBase64()}}),
                      send(10, "hardResetSignotec"), send(11, "getDeviceStatus"), send(12, "hardResetSignotec"),
                      send(13, "connectDevice", {{"deviceId", "nope"}, {"deviceType", "signotec"}})});
  const json probe = reply(m, 1)["data"]["deviceInfo"];
  EXPECT_EQ(probe["deviceType"], "signotec");
  EXPECT_EQ(probe["connected"], false);
  EXPECT_EQ(probe["capability"]["screenWidth"], 1280);
  EXPECT_EQ(probe["capability"]["tabletMaxPressure"], 1024);
  EXPECT_EQ(probe["capability"]["supportsColor"], true);
  EXPECT_EQ(probe["information"]["modelName"], "Signotec Omega");
  EXPECT_EQ(probe["information"]["serialNumber"], "OM-77");
  EXPECT_EQ(reply(m, 2)["data"]["deviceInfo"], probe);

  const json devices = reply(m, 3)["data"]["devices"];
  ASSERT_EQ(devices.size(), 2u) << devices.dump();
  EXPECT_EQ(devices[0].dump(),
            R"({"connected":false,"height":800,"id":"signotec_0","model":"Signotec Omega","name":"Signotec Omega","serialNumber":"OM-77","type":"signotec","width":1280})");
  // The pad that does not describe itself: a Delta of unknown size.
  EXPECT_EQ(devices[1].dump(),
            R"({"connected":false,"height":480,"id":"signotec_1","model":"Signotec Delta","name":"Signotec Delta","serialNumber":"Unknown","type":"signotec","width":800})");

  const json connected = reply(m, 4);
  ASSERT_EQ(connected["type"], "deviceConnected") << connected.dump();
  EXPECT_EQ(connected["data"]["deviceType"], "signotec");
  const json info = connected["data"]["deviceInfo"];
  // Once open, the pad's real display size replaces the listed one.
  EXPECT_EQ(info["width"], 1280);
  EXPECT_EQ(info["capability"]["screenHeight"], 800);
  EXPECT_EQ(info["information"]["firmwareVersion"], "N/A");
  EXPECT_EQ(info["information"]["connectionType"], "USB");
  const auto connectedEvents = ofType(m, "deviceConnected");
  // The script also connects another pad at its end, so there is more than one event of this kind.
  // The test only looks at the first, which belongs to request 4.
  ASSERT_FALSE(connectedEvents.empty());
  EXPECT_EQ(connectedEvents[0]["deviceId"], "signotec_1");
  EXPECT_EQ(reply(m, 5)["data"]["devices"][1]["connected"], true);
  EXPECT_EQ(reply(m, 5)["data"]["devices"][0]["connected"], false);
  const json status = reply(m, 6)["data"]["status"];
  EXPECT_EQ(status["deviceType"], "signotec");
  EXPECT_EQ(status["device"]["id"], "signotec_1");
  EXPECT_EQ(status["device"]["width"], 1280);
  EXPECT_EQ(reply(m, 7)["data"]["serialNumber"], "Unknown");
  EXPECT_EQ(reply(m, 8)["data"]["supported"], false);
  EXPECT_EQ(reply(m, 9)["data"]["success"], false);

  // The first reset closes the pad, as the status after it shows. The second then finds no pad and
  // must fail with an error text, which stands beside the data member and not inside it.
  EXPECT_EQ(reply(m, 10)["data"]["success"], true);
  EXPECT_EQ(reply(m, 11)["data"]["status"]["connected"], false);
  const json again = reply(m, 12);
  EXPECT_EQ(again["data"]["success"], false);
  EXPECT_EQ(again["error"], "No hay dispositivo Signotec conectado");
  const auto gone = ofType(m, "deviceDisconnected");
  ASSERT_FALSE(gone.empty());
  EXPECT_EQ(gone[0]["deviceId"], "signotec_1");
  // An id that names no pad opens the first one.
  EXPECT_EQ(reply(m, 13)["data"]["deviceId"], "nope");
  EXPECT_EQ(ofType(m, "deviceConnected").back()["deviceId"], "signotec_0");
}

TEST_F(SimHost, SignotecSignatureConfirmedOnThePad) {
  // Has to come before start(), because the host reads the variable as it starts up, before its
  // main function runs.
  env_.set("TAVORA_SIM_PAD_CALLS", (env_.root() / "pad_calls.txt").string());
  start("signotec+sign=0");
  // The same object is sent twice on purpose: both requests must succeed, and the call file read
  // at the end tells whether the host loaded the PDF again.
  const json doc = signotecDocument();
  const auto pages = talk(json::array(
      {json::array({json{{"clients", 2}}, send(1, "connectDevice", kSignotec0), send(2, "customCommand", doc),
                    send(3, "customCommand", doc), send(4, "startCapture"),
                    json{{"wait", "deviceEvent"}, {"count", 1}}, send(5, "getSignature"), send(6, "getSignatureImage"),
                    send(7, "confirmSignature"), send(8, "disconnect")}),
       json::array({json{{"wait", "penData"}, {"count", 5}}, json{{"wait", "deviceEvent"}}})}));
  ASSERT_EQ(pages.size(), 2u);
  const auto& m = pages[0];
  EXPECT_EQ(reply(m, 2)["success"], true) << reply(m, 2).dump();
  EXPECT_EQ(reply(m, 2)["error"], "");
  EXPECT_EQ(reply(m, 3)["success"], true);
  EXPECT_EQ(reply(m, 4)["type"], "startCaptureResponse");
  EXPECT_EQ(reply(m, 4)["data"]["success"], true);

  // The pad's "ok" button: signatureAccepted with the points written.
  const auto accepted = ofType(m, "deviceEvent");
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0]["eventType"], "signatureAccepted");
  EXPECT_EQ(accepted[0]["data"]["points"].size(), 5u);
  // The scripted signature has five samples, and the second is written with pressure 420. Finding
  // it at index 1 shows that the points arrive complete and in order.
  EXPECT_EQ(accepted[0]["data"]["points"][1]["pressure"], 420);
  EXPECT_EQ(ofType(m, "penData").size(), 5u);
  EXPECT_LT(indexOf(m, [](const json& x) { return x.value("type", "") == "captureStarted"; }),
            indexOf(m, [](const json& x) { return x.value("type", "") == "penData"; }));

  // The image once, then the points.
  const json sig = reply(m, 5);
  ASSERT_EQ(sig["type"], "signature") << sig.dump().substr(0, 300);
  const json s = sig["data"]["signature"];
  EXPECT_EQ(s["format"], "bmp");
  EXPECT_EQ(s["width"], 800);
  EXPECT_EQ(s["height"], 600);
  EXPECT_EQ(s["dpi"], 96);
  EXPECT_EQ(s["fromStorage"], true);
  // The stated size is that of the decoded picture, not of its base64 text, and the decoded bytes
  // must begin with "BM", the mark of a BMP file.
  const std::string bmp = tavora::base64Decode(s["imageData"].get<std::string>());
  EXPECT_EQ(s["size"], bmp.size());
  EXPECT_EQ(bmp.substr(0, 2), "BM");
  EXPECT_EQ(sig["data"]["deviceType"], "signotec");
  const json points = reply(m, 6);
  EXPECT_EQ(points["type"], "getSignatureImageResponse");
  EXPECT_EQ(points["data"]["success"], true);
  EXPECT_EQ(points["data"]["points"].size(), 5u);
  // Nothing is open on the pad any more: the page's confirm is refused.
  EXPECT_EQ(reply(m, 7)["data"]["success"], false);

  // Every page hears the pad.
  EXPECT_EQ(ofType(pages[1], "penData").size(), 5u);
  EXPECT_EQ(ofType(pages[1], "deviceEvent").size(), 1u);

  // The same document sent twice is loaded once.
  std::ifstream calls(env_.root() / "pad_calls.txt");
  // The simulation flushes the file after each line, so it can be read while the host is still
  // running. Each comparison adds 1 or 0 to the count.
  size_t loads = 0;
  for (std::string line; std::getline(calls, line);) loads += line.rfind("STPDFLoad(", 0) == 0;
  EXPECT_EQ(loads, 1u);
}

TEST_F(SimHost, SignotecSignButtonOnThePadStartsTheSignature) {
  // The page never sends startCapture. With +firma the simulation presses the pad's own sign
  // button once the document is shown, which has to start the capture; then the scripted signature
  // is written and button 2, the clear button, is pressed.
  start("signotec+firma+sign=2");
  const auto m = one({send(1, "connectDevice", kSignotec0), send(2, "customCommand", signotecDocument()),
                      json{{"wait", "signatureRestarted"}, {"count", 1}}, send(4, "getSignature"), send(5, "cancelSignature"), send(6, "getSignature")});
  EXPECT_EQ(reply(m, 2)["success"], true);
  EXPECT_EQ(ofType(m, "captureStarted").size(), 1u);
  EXPECT_EQ(ofType(m, "penData").size(), 5u);
  // "clear" on the pad dropped the points; nothing was confirmed.
  EXPECT_EQ(reply(m, 4)["type"], "getSignatureResponse");
  EXPECT_TRUE(reply(m, 4)["data"]["points"].empty());
  EXPECT_EQ(reply(m, 5)["data"]["success"], true);
  const auto cancelled = ofType(m, "deviceEvent");
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0]["eventType"], "signatureCancelled");
}

TEST_F(SimHost, SignotecPadRemovedAsksForDisconnection) {
  // Without a scripted signature the pad goes away right as it is opened, before the host has
  // finished connecting. The removal must still reach the page, as exactly one request to
  // disconnect.
  start("signotec+unplug");
  const auto m = one({send(1, "connectDevice", kSignotec0), json{{"wait", "deviceEvent"}, {"count", 1}},
                      send(2, "getDeviceStatus"), send(3, "disconnect"), send(4, "getDevices")});
  const auto asked = ofType(m, "deviceEvent");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].dump(),
            R"({"data":{"deviceType":"signotec","reason":"device_disconnected"},"eventType":"requestDisconnect","type":"deviceEvent"})");
  // The page decides: the pad stays the current device until it disconnects.
  EXPECT_EQ(reply(m, 2)["data"]["status"]["connected"], true);
  EXPECT_EQ(reply(m, 3)["data"]["success"], true);
  EXPECT_TRUE(reply(m, 4)["data"]["devices"].empty());
}

TEST_F(SimHost, SignotecCommandsThePadRefuses) {
  start("stu540,signotec+openfail");
  const json stu = {{"deviceId", "056a:00a8:0100"}, {"deviceType", "wacom"}};
  // The reset is first tried with a Wacom tablet open: it must be refused and leave that tablet
  // connected, as request 3 checks. Only then is the signotec pad tried, which fails to open and
  // leaves no device at all.
  const auto m = one({send(1, "connectDevice", stu), send(2, "hardResetSignotec"), send(3, "getDeviceStatus"),
                      send(4, "connectDevice", kSignotec0), send(5, "getDeviceStatus")});
  EXPECT_EQ(reply(m, 2)["data"]["success"], false);
  EXPECT_EQ(reply(m, 2)["error"], "No hay dispositivo Signotec conectado");
  EXPECT_EQ(reply(m, 3)["data"]["status"]["deviceType"], "wacom");
  EXPECT_EQ(reply(m, 4)["type"], "error");
  EXPECT_EQ(reply(m, 4)["message"], "No se pudo conectar con el dispositivo signotec_0");
  // The STU tablet was closed before the pad was tried.
  EXPECT_EQ(ofType(m, "deviceDisconnected").size(), 1u);
  EXPECT_EQ(reply(m, 5)["data"]["status"]["connected"], false);
  EXPECT_TRUE(logHas("[WARN] [Signotec] No se pudo abrir la Signotec signotec_0"));
  EXPECT_TRUE(logHas("[ERROR] [Signotec] STDeviceOpen(0) falló: Device busy"));
  // The pad's refusal comes before the warning it caused.
  const std::string log = hostLog();
  // The logHas() calls before this made sure that both texts are in the log, so two real positions
  // are compared here.
  EXPECT_LT(log.find("STDeviceOpen(0) falló"), log.find("No se pudo abrir la Signotec signotec_0"));
}

// The pad confirms but makes no image: the page still gets the signature,
// with its points, and the image is never offered.
TEST_F(SimHost, SignotecOkWithoutAnImageIsStillAccepted) {
  start("signotec+sign=0+noimage");
  const auto m = one({send(1, "connectDevice", kSignotec0), send(2, "customCommand", signotecDocument()),
                      send(3, "startCapture"), json{{"wait", "deviceEvent"}, {"count", 1}},
                      send(4, "getSignature"), send(5, "disconnect")});
  const auto accepted = ofType(m, "deviceEvent");
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0]["eventType"], "signatureAccepted");
  EXPECT_EQ(accepted[0]["data"]["points"].size(), 5u);
  // With a picture the answer would be of type "signature", as in the test of the confirmed
  // signature. Here getSignature falls back to the plain points.
  EXPECT_EQ(reply(m, 4)["type"], "getSignatureResponse");
  EXPECT_EQ(reply(m, 4)["data"]["points"].size(), 5u);
  EXPECT_TRUE(logHas("[WARN] [Signotec] STSignatureSaveAsStreamEx falló (código -1)"));
  EXPECT_TRUE(logHas("[INFO] [Signotec] Firma confirmada (5 puntos)"));
}

TEST_F(SimHost, SignotecDisplayAndCaptureFailures) {
  // An erase that fails is tried once more, so two failures use up one whole clearDisplay: request
  // 3 fails and request 6 succeeds. This count works only while the refused PDF of request 2
  // causes no erase of its own.
  start("signotec+erasefail=2+stopfail");
  json badPdf = signotecDocument();
  badPdf["params"]["pdfData"] = "%%%";
  const auto m = one({send(1, "connectDevice", kSignotec0), send(2, "customCommand", badPdf),
                      send(3, "customCommand", {{"command", "clearDisplay"}}), send(4, "startCapture"),
                      send(5, "stopCapture"), send(6, "customCommand", {{"command", "clearDisplay"}}),
                      send(7, "confirmSignature"), send(8, "cancelSignature")});
  EXPECT_EQ(reply(m, 2)["success"], false);
  EXPECT_EQ(reply(m, 2)["error"], "No se pudo mostrar el PDF en el dispositivo");
  EXPECT_EQ(reply(m, 3)["success"], false);  // both erases failed
  // Stopping fails on the pad, but the page is still told, once, that the capture has ended. The
  // signature stays open on the pad until the erase of request 6 cancels it, which raises the
  // single signatureCancelled event; the later cancelSignature succeeds without raising a second
  // one.
  EXPECT_EQ(reply(m, 5)["data"]["success"], false);
  EXPECT_EQ(ofType(m, "captureStopped").size(), 1u);
  EXPECT_EQ(reply(m, 6)["success"], true);
  EXPECT_EQ(reply(m, 6)["error"], "");
  // The erase cancelled the open signature: nothing to confirm.
  EXPECT_EQ(reply(m, 7)["data"]["success"], false);
  EXPECT_EQ(reply(m, 8)["data"]["success"], true);
  EXPECT_EQ(ofType(m, "deviceEvent").size(), 1u);  // signatureCancelled only
  EXPECT_TRUE(logHas("[WARN] [Signotec] PDF vacío o base64 inválido en setDisplayPDF"));
  EXPECT_TRUE(logHas("STDisplayErase falló tras reintento (código -1)"));
}

// DTU pen displays of the simulated host: monitors named like pen
// displays, the test WinTab library as the driver, a simulated pen.

std::string overlayPngBase64(int32_t w, int32_t h) {
  tavora::platform::Image img;
  img.width = w;
  img.height = h;
  // The width is widened before the multiplication so that the product is worked out in size_t and
  // not in 32 bits. The colour is an even, opaque light grey.
  img.pixels.assign(static_cast<size_t>(w) * h, 0xFFE0E0E0);
  const std::vector<uint8_t> png = tavora::platform::encodePng(img);
  return tavora::base64Encode(png.data(), png.size());
}

// A document with an overlay of 400 x 200, its signature area and an ok
// button below it.
json dtuDocument() {
  testsupport::SimplePdfOptions o;
  o.pages = 2;
  return {{"command", "setDisplayPDF"},
          {"params",
           {{"pdfData", tavora::base64Encode(testsupport::simplePdf(o))},
            {"ovlImageData", overlayPngBase64(400, 200)},
            {"ovlSignatureArea", {{"x", 40}, {"y", 20}, {"width", 300}, {"height", 100}}},
            {"ovlButtons", json::array({{{"bounds", {{"x", 20}, {"y", 150}, {"width", 100}, {"height", 40}}},
                                         {"type", 0}}})}}}};
}

// Connection data for a DTU display; like the signotec pads, these are numbered from 0 in scenario
// order.
json dtu(int n) { return {{"deviceId", "dtu_" + std::to_string(n)}, {"deviceType", "dtu"}}; }

TEST_F(SimHost, DtuDisplaysDiscoveredAndConnected) {
  start("dtu,dtu+name=DTU-1031X");
  const auto m = one({send(1, "getDevices"), send(2, "getDTUDevices"), send(3, "connectDevice", dtu(1)),
                      send(4, "getDeviceStatus"), send(5, "disconnect")});
  const json devices = reply(m, 1)["data"]["devices"];
  ASSERT_EQ(devices.size(), 2u) << devices.dump();
  EXPECT_EQ(devices[0].dump(),
            R"({"connected":false,"height":600,"id":"dtu_0","model":"DTU-1141B","name":"DTU-1141B","serialNumber":"WACF00E","type":"dtu","width":800})");
  EXPECT_EQ(devices[1]["id"], "dtu_1");
  EXPECT_EQ(devices[1]["name"], "DTU-1031X");
  const json displays = reply(m, 2)["data"];
  ASSERT_EQ(displays.size(), 2u);
  // The simulated monitors stand side by side: the first begins at 1920 and is 800 wide, so the
  // second begins at 1920 + 800 = 2720.
  EXPECT_EQ(displays[0]["left"], 1920);
  EXPECT_EQ(displays[1]["left"], 2720);
  EXPECT_EQ(reply(m, 3)["type"], "deviceConnected") << reply(m, 3).dump();
  EXPECT_EQ(ofType(m, "deviceConnected").at(0)["deviceId"], "dtu_1");
  EXPECT_EQ(reply(m, 4)["data"]["status"]["device"]["id"], "dtu_1");
  EXPECT_EQ(ofType(m, "deviceDisconnected").size(), 1u);
  EXPECT_TRUE(logHas("Descubrimiento: 2 DTU detectada(s); WinTab=si"));
  EXPECT_TRUE(logHas("Conectada DTU dtu_1 (DTU-1031X)"));
}

// Two signatures in a row, each written with the pen and confirmed on the
// overlay's ok button: each raises its events and hands over its points;
// the second one's points then go into a signed PDF as its biometric data.
TEST_F(SimHost, DtuTwoSignaturesInARowAndSignedWithTheirPoints) {
  const bool canSign = geteuid() == 0;  // settings.json must be owned by root
  PkiBuilder pki(env_.root() / "pki");
  if (canSign) {
    fs::create_directories(env_.root() / "pki");
    CertOptions rootOptions;
    rootOptions.commonName = "Raiz Prueba";
    CertOptions leaf;
    leaf.commonName = "Firmante Prueba";
    leaf.nonRepudiation = true;
    // A test root issues the signer's certificate, and both go into one password-protected PKCS#12
    // file. The settings file written next points the host to it, and both must exist before the
    // host is started.
    const Identity root = pki.makeRoot(rootOptions);
    const Der p12 = pki.pkcs12(pki.makeSigner(root, leaf), {root}, "clave");
    std::ofstream(env_.root() / "firma.p12", std::ios::binary)
        .write(reinterpret_cast<const char*>(p12.data()), static_cast<std::streamsize>(p12.size()));
    std::ofstream(env_.settingsFile()) << json{{"Signature",
                                                {{"Certificate",
                                                  {{"PKCS12FilePath", (env_.root() / "firma.p12").string()},
                                                   {"PKCS12Password", "clave"}}}}}}
                                              .dump();
  }
  start("dtu+pen");
  // The count of a wait step runs over all messages since the page opened, not from the step
  // before. The second wait therefore asks for 2, one event from each signature; with 1 it would
  // be met at once by the first.
  const auto m = one({send(1, "connectDevice", dtu(0)), send(2, "customCommand", dtuDocument()),
                      send(3, "startCapture"), json{{"wait", "signatureCaptured"}, {"count", 1}},
                      send(4, "getSignature"), send(5, "startCapture"), json{{"wait", "signatureCaptured"}, {"count", 2}},
                      send(6, "getSignature"), send(7, "disconnect")});
  EXPECT_EQ(reply(m, 2)["success"], true) << reply(m, 2).dump();
  std::vector<std::string> kinds;
  // These events belong to the connection or come once per sample. They are left out so that what
  // remains is the exact order of a signature's own events, which must come twice in the same
  // sequence.
  const std::set<std::string> others = {"connected", "clientsCount", "penData", "deviceConnected", "deviceDisconnected"};
  for (const auto& x : m) {
    const std::string type = x.value("type", "");
    if (!x.contains("id") && others.count(type) == 0) kinds.push_back(type);
  }
  const std::vector<std::string> each = {"captureStarted", "signatureStarted", "buttonPressed", "captureStopped",
                                         "signatureObtained", "signatureCaptured"};
  std::vector<std::string> two = each;
  two.insert(two.end(), each.begin(), each.end());
  EXPECT_EQ(kinds, two);
  const auto obtained = ofType(m, "signatureObtained");
  ASSERT_EQ(obtained.size(), 2u);
  for (const auto& o : obtained) {
    // Five samples down and the lift, relative to the signature area.
    const json points = o["data"]["points"];
    ASSERT_EQ(points.size(), 6u) << points.dump();
    EXPECT_EQ(o["data"]["pointCount"], 6);
    EXPECT_EQ(points[0]["x"].get<double>(), 10.0);
    EXPECT_EQ(points[0]["y"].get<double>(), 50.0);
    EXPECT_EQ(points[0]["pressure"], 300);
    EXPECT_EQ(points[0]["isDown"], true);
    EXPECT_EQ(points[5]["isDown"], false);
    EXPECT_EQ(o["data"]["deviceType"], "dtu");
  }
  EXPECT_EQ(ofType(m, "buttonPressed").at(1)["data"]["button"], "ok");
  EXPECT_EQ(ofType(m, "penData").size(), 12u);
  // Each signature's points are its own.
  auto samples = [](const json& points) {
    std::vector<std::tuple<double, double, int, bool, uint64_t>> out;
    for (const auto& p : points) out.emplace_back(p["x"], p["y"], p["pressure"], p["isDown"], p["timestamp"]);
    return out;
  };
  EXPECT_EQ(samples(reply(m, 4)["data"]["points"]), samples(obtained[0]["data"]["points"]));
  EXPECT_EQ(samples(reply(m, 6)["data"]["points"]), samples(obtained[1]["data"]["points"]));
  // The scripted strokes are alike, so equal coordinates would not show whether the host handed
  // over the first signature again. The time of the first point tells them apart.
  EXPECT_NE(obtained[0]["data"]["points"][0]["timestamp"], obtained[1]["data"]["points"][0]["timestamp"]);
  EXPECT_TRUE(logHas("Firma confirmada (6 puntos)"));
  EXPECT_TRUE(logHas("Modo firma DESACTIVADO"));
  // Without root the host would not accept the settings file, so the signing half is left out; the
  // checks of the two signatures have already run.
  if (!canSign) return;

  // The page's biometric parts, built from the second signature's points.
  const json second = reply(m, 6)["data"]["points"];
  // The public part keeps only x, y and pressure, as [[10.0,50.0,300],...], while the private part
  // holds the points whole, with their times and pen state. Both go as base64 of their JSON text.
  json publicPart = json::array();
  for (const auto& p : second) publicPart.push_back({p["x"], p["y"], p["pressure"]});
  const std::string bioPublic = tavora::base64Encode(publicPart.dump());
  const std::string bioPrivate = tavora::base64Encode(second.dump());
  const std::string pdf = testsupport::simplePdf();
  const auto signedReply = one(json::array({send(20, "signPDF",
                                                 {{"b64PDFContent", tavora::base64Encode(pdf)},
                                                  {"b64PublicBioData", bioPublic},
                                                  {"b64PrivateBioData", bioPrivate},
                                                  {"reason", "Conforme"}})}));
  const json r = reply(signedReply, 20);
  ASSERT_EQ(r["data"]["success"], true) << r.dump().substr(0, 400);
  const std::string out = tavora::base64Decode(r["data"]["signedPDF"].get<std::string>());
  ASSERT_GT(out.size(), pdf.size());
  // A signature added as an incremental update leaves the original bytes untouched at the start of
  // the file, so the output has to begin with the whole input.
  EXPECT_EQ(out.compare(0, pdf.size(), pdf), 0) << "not an incremental update";
  const fs::path file = env_.root() / "signed.pdf";
  std::ofstream(file, std::ios::binary) << out;
  // Two outside tools judge the result: qpdf checks the structure of the file and pdfsig the
  // signature itself. Both must be installed where the test runs.
  const ProcessResult check = runProcess({"qpdf", "--check", file.string()});
  EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
  const ProcessResult sig = runProcess({"pdfsig", file.string()});
  EXPECT_NE(sig.out.find("Signature Validation: Signature is Valid."), std::string::npos) << sig.out;
  // The public part travels in the signature as it was given.
  std::string hex;
  // The signature is stored in the PDF as hex digits, so the base64 text is turned into hex before
  // the search: its first characters "W1" become "5731".
  for (unsigned char c : bioPublic) {
    static const char* digits = "0123456789abcdef";
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  // Hex digits may be written in either case, so the search runs on a lower-case copy. The cast to
  // unsigned char is needed because tolower is undefined for negative values, which bytes above
  // 127 could be.
  std::string lower = out;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(lower.find(hex), std::string::npos) << "biometric public part not in the signature";
}

// What a page sends that the display cannot take is refused, and the host
// carries on: bytes that are no PDF, rectangles beyond any screen.
TEST_F(SimHost, DtuRefusesBadDocumentsAndStaysUp) {
  start("dtu");
  json notPdf = dtuDocument();
  // This is valid base64 whose content is no PDF, so the refusal has to come from opening the
  // document and not from decoding it.
  notPdf["params"]["pdfData"] = tavora::base64Encode(std::string("hello, not a document"));
  std::vector<json> steps = {send(1, "connectDevice", dtu(0)), send(2, "customCommand", notPdf)};
  int id = 10;
  for (const char* member : {"x", "y", "width", "height"})
    for (int64_t v : {2147483647LL, -2147483648LL, 65536LL}) {
      json area = dtuDocument();
      // Each request starts from a fresh good document and spoils one member, so a refusal can
      // only be due to that member.
      area["params"]["ovlSignatureArea"][member] = v;
      steps.push_back(send(id++, "customCommand", area));
      json button = dtuDocument();
      button["params"]["ovlButtons"][0]["bounds"][member] = v;
      steps.push_back(send(id++, "customCommand", button));
    }
  // A good document follows all the refused ones: it must still be shown and the display still be
  // connected.
  steps.push_back(send(3, "customCommand", dtuDocument()));
  steps.push_back(send(4, "getDeviceStatus"));
  const auto m = one(steps);
  // A broken PDF is a command that ran and failed, so its answer is a normal response with success
  // false. The rectangles out of range get an answer of type "error" instead.
  EXPECT_EQ(reply(m, 2).dump(),
            R"({"error":"No se pudo mostrar el PDF en el dispositivo","id":2,"success":false,"type":"response"})");
  for (int i = 10; i < id; ++i) {
    EXPECT_EQ(reply(m, i)["type"], "error") << i;
    EXPECT_NE(reply(m, i).value("message", "").find("fuera de rango"), std::string::npos) << reply(m, i).dump();
  }
  EXPECT_EQ(reply(m, 3)["success"], true);
  EXPECT_EQ(reply(m, 4)["data"]["status"]["connected"], true);
  EXPECT_TRUE(logHas("El motor PDF no pudo abrir el documento de setDisplayPDF (código 1)"));
}

}  // namespace
