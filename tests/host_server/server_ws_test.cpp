#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/server/message_router.h"
#include "server_fixture.h"

using namespace servertest;
using nlohmann::json;
using testsupport::runProcess;

namespace {

// A real WebSocket peer: Debian's python3-websockets.
const char* kPythonClient = R"PY(
import asyncio, json, sys
import websockets

async def main():
    url, mode = sys.argv[1], sys.argv[2]
    extra = {}
    if url.startswith("wss:"):
        import ssl
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        extra["ssl"] = ctx
    async with websockets.connect(url, max_size=None, open_timeout=10, **extra) as ws:
        if mode == "closewait":
            try:
                await asyncio.wait_for(ws.recv(), 10)
                print("UNEXPECTED MESSAGE")
            except websockets.exceptions.ConnectionClosed as e:
                print("CLOSED", e.rcvd.code if e.rcvd else None, e.rcvd.reason if e.rcvd else None)
            return
        print(await asyncio.wait_for(ws.recv(), 10))
        print(await asyncio.wait_for(ws.recv(), 10))
        for i, req in enumerate(sys.argv[3:]):
            await ws.send(req)
            print(await asyncio.wait_for(ws.recv(), 10))

asyncio.run(main())
)PY";

TEST(ServerWebSocket, PythonClientGetsGreetingCountAndEnvelopes) {
  RunningServer s;
  ASSERT_TRUE(s.server);
  testsupport::TempDir dir;
  const std::string script = writeScript(dir, "client.py", kPythonClient);
  const std::string url = "ws://127.0.0.1:" + std::to_string(s.ws) + s.keyPath();
  auto r = runProcess({pythonPath(), script, url, "run", R"({"type":"getVersion","id":7})",
                       R"({"type":"getClientsCount","id":"a"})", R"({"type":"nope"})", "not json",
                       R"([1,2])", R"({"id":3})"},
                      {}, std::chrono::seconds(60));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 8u) << r.out;
  EXPECT_EQ(lines[0], R"({"message":"Conectado al servidor Tavora Vedoze","protocol":"ws","type":"connected"})");
  EXPECT_EQ(lines[1], R"({"data":{"count":1},"type":"clientsCount"})");
  json v = json::parse(lines[2]);
  EXPECT_EQ(v["id"], 7);
  EXPECT_EQ(v["type"], "getVersionResponse");
  EXPECT_EQ(v["data"]["success"], true);
  EXPECT_EQ(lines[3], R"({"data":{"count":1,"success":true},"id":"a","type":"clientsCount"})");
  EXPECT_EQ(lines[4], R"({"message":"Comando no reconocido: nope","type":"error"})");
  EXPECT_EQ(lines[5].rfind(R"({"message":"Error procesando mensaje: [json.exception.parse_error)", 0), 0u) << lines[5];
  const std::string invalid =
      R"({"message":"Mensaje inválido: se esperaba un objeto con un campo \"type\" de tipo cadena","type":"error"})";
  EXPECT_EQ(lines[6], invalid);
  EXPECT_EQ(lines[7], invalid);
}

TEST(ServerWebSocket, WrongOrMissingKeyClosesWith1008) {
  RunningServer s;
  ASSERT_TRUE(s.server);
  testsupport::TempDir dir;
  const std::string script = writeScript(dir, "client.py", kPythonClient);
  const std::string base = "ws://127.0.0.1:" + std::to_string(s.ws);
  // A watcher sees no client-count change from the refused clients.
  RawClient watcher;
  ASSERT_TRUE(watcher.wsHandshake(s.ws, s.keyPath()));
  ASSERT_NE(watcher.readText().find("connected"), std::string::npos);
  ASSERT_EQ(watcher.readText(), R"({"data":{"count":1},"type":"clientsCount"})");
  const std::string key = kTestKey;
  // No percent-decoding: "%41" is not the "A" the key starts with.
  const std::vector<std::string> paths = {"/", "/?key=wrong", "/?key=" + key.substr(1), "/?xkey=" + key,
                                          "/?key=%41" + key.substr(1)};
  for (const std::string& path : paths) {
    auto r = runProcess({pythonPath(), script, base + path, "closewait"}, {}, std::chrono::seconds(60));
    EXPECT_EQ(r.out, "CLOSED 1008 Clave de acceso inválida\n") << path << r.err;
  }
  // The first key= inside another name is skipped; the real one counts.
  auto r = runProcess({pythonPath(), script, base + "/?monkey=1&key=" + key, "run"}, {}, std::chrono::seconds(60));
  EXPECT_NE(r.out.find("connected"), std::string::npos) << r.err;
  // Only the accepted client changed the count (up, then down).
  EXPECT_EQ(watcher.readText(), R"({"data":{"count":2},"type":"clientsCount"})");
  EXPECT_EQ(watcher.readText(), R"({"data":{"count":1},"type":"clientsCount"})");
}

TEST(ServerWebSocket, FramesFragmentsPingAndClose) {
  RunningServer s;
  ASSERT_TRUE(s.server);
  RawClient c;
  ASSERT_TRUE(c.wsHandshake(s.ws, s.keyPath()));
  c.readText();
  c.readText();

  // Three fragments with a ping between them: one message.
  ASSERT_TRUE(c.sendFrame(1, R"({"type":"getCli)", false));
  ASSERT_TRUE(c.sendFrame(9, "hi"));
  ASSERT_TRUE(c.sendFrame(0, R"(entsCount",)", false));
  ASSERT_TRUE(c.sendFrame(0, R"("id":1})", true));
  auto pong = c.readFrame();
  EXPECT_EQ(pong.opcode, 0x0A);
  EXPECT_EQ(pong.payload, "hi");
  EXPECT_EQ(c.readText(), R"({"data":{"count":1,"success":true},"id":1,"type":"clientsCount"})");

  // Binary opcode and an unmasked frame are read as text.
  ASSERT_TRUE(c.sendFrame(2, R"({"type":"getClientsCount","id":2})"));
  EXPECT_EQ(c.readText(), R"({"data":{"count":1,"success":true},"id":2,"type":"clientsCount"})");
  ASSERT_TRUE(c.sendFrame(1, R"({"type":"getClientsCount","id":3})", true, false));
  EXPECT_EQ(c.readText(), R"({"data":{"count":1,"success":true},"id":3,"type":"clientsCount"})");
  // A pong from the client is ignored.
  ASSERT_TRUE(c.sendFrame(10, "x"));
  ASSERT_TRUE(c.sendFrame(1, R"({"type":"getClientsCount","id":4})"));
  EXPECT_EQ(json::parse(c.readText())["id"], 4);

  RawClient other;
  ASSERT_TRUE(other.wsHandshake(s.ws, s.keyPath()));
  other.readText();
  EXPECT_EQ(other.readText(), R"({"data":{"count":2},"type":"clientsCount"})");
  EXPECT_EQ(c.readText(), R"({"data":{"count":2},"type":"clientsCount"})");

  ASSERT_TRUE(c.sendFrame(8, std::string("\x03\xe8", 2) + "bye"));
  auto close = c.readFrame();
  EXPECT_EQ(close.opcode, 8);
  EXPECT_EQ(close.payload, std::string("\x03\xe8", 2));
  EXPECT_TRUE(c.waitClosed(std::chrono::seconds(10)));
  EXPECT_EQ(other.readText(), R"({"data":{"count":1},"type":"clientsCount"})");
}

TEST(ServerWebSocket, OversizedControlFrameEndsWith1002) {
  RunningServer s;
  ASSERT_TRUE(s.server);
  RawClient c;
  ASSERT_TRUE(c.wsHandshake(s.ws, s.keyPath()));
  c.readText();
  c.readText();
  ASSERT_TRUE(c.sendFrame(9, std::string(126, 'p')));
  auto close = c.readFrame();
  EXPECT_EQ(close.opcode, 8);
  EXPECT_EQ(close.payload, std::string("\x03\xea", 2));
  EXPECT_TRUE(c.waitClosed(std::chrono::seconds(10)));
}

TEST(ServerWebSocket, SizeLimitIsCheckedBeforeThePayload) {
  RunningServer s;
  ASSERT_TRUE(s.server);
  const std::string tooLarge = R"({"message":"Mensaje demasiado grande","type":"error"})";
  {
    RawClient c;
    ASSERT_TRUE(c.wsHandshake(s.ws, s.keyPath()));
    c.readText();
    c.readText();
    ASSERT_TRUE(c.sendFrameHeadOnly(1, 157286401ull));
    EXPECT_EQ(c.readText(), tooLarge);
    EXPECT_TRUE(c.waitClosed(std::chrono::seconds(10)));
  }
  {
    // Exactly at the limit: a whole message that is read and answered.
    std::string msg = R"({"type":"getClientsCount","id":9,"pad":")";
    const std::string tail = R"("})";
    msg += std::string(157286400 - msg.size() - tail.size(), 'x');
    msg += tail;
    ASSERT_EQ(msg.size(), 157286400u);
    RawClient c;
    ASSERT_TRUE(c.wsHandshake(s.ws, s.keyPath()));
    c.readText();
    c.readText();
    ASSERT_TRUE(c.sendFrame(1, msg));
    EXPECT_EQ(c.readText(std::chrono::seconds(120)), R"({"data":{"count":1,"success":true},"id":9,"type":"clientsCount"})");
  }
  {
    // Fragments that add up to more than the limit.
    RawClient c;
    ASSERT_TRUE(c.wsHandshake(s.ws, s.keyPath()));
    c.readText();
    c.readText();
    const std::string half(80 * 1024 * 1024, ' ');
    ASSERT_TRUE(c.sendFrame(1, half, false));
    ASSERT_TRUE(c.sendFrame(0, half, true));
    EXPECT_EQ(c.readText(std::chrono::seconds(60)), tooLarge);
    EXPECT_TRUE(c.waitClosed(std::chrono::seconds(10)));
  }
}

TEST(ServerWebSocket, SlowClientDoesNotHoldUpBroadcasts) {
  RunningServer s;
  ASSERT_TRUE(s.server);
  RawClient slow;  // never reads after its handshake
  ASSERT_TRUE(slow.wsHandshake(s.ws, s.keyPath()));
  RawClient quick;
  ASSERT_TRUE(quick.wsHandshake(s.ws, s.keyPath()));
  quick.readText();
  quick.readText();

  const int kEvents = 64;
  const std::string big = R"({"type":"penData","pad":")" + std::string(1 << 20, 'z') + "\"}";
  std::atomic<bool> done{false};
  std::thread broadcaster([&] {
    for (int i = 0; i < kEvents; ++i) s.server->broadcast(big);
    done = true;
  });
  int received = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (received < kEvents && std::chrono::steady_clock::now() < deadline) {
    std::string t = quick.readText(std::chrono::seconds(30));
    if (t.empty()) break;
    if (t.size() == big.size()) ++received;
  }
  broadcaster.join();
  EXPECT_EQ(received, kEvents);
  EXPECT_TRUE(done);
  // What the stalled client has not read waits in its own queue; its end at
  // the stall limit is tested with the server's clock.
}

TEST(ServerWebSocket, BroadcastReachesEveryClientWithWholeFrames) {
  RunningServer s;
  ASSERT_TRUE(s.server);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<RawClient>());
    ASSERT_TRUE(clients.back()->wsHandshake(s.ws, s.keyPath()));
  }
  for (auto& c : clients) {
    bool sawThree = false;
    for (int i = 0; i < 6 && !sawThree; ++i) sawThree = c->readText().find("\"count\":3") != std::string::npos;
    ASSERT_TRUE(sawThree);
  }
  // Replies and broadcasts to the same client interleave only between frames.
  std::thread events([&] {
    for (int i = 0; i < 200; ++i) s.server->broadcast(R"({"type":"captureStarted","data":{"deviceType":"dtu"}})");
  });
  const std::string pad(300000, 'q');
  for (int i = 0; i < 5; ++i) {
    clients[0]->sendFrame(1, R"({"type":"getClientsCount","id":)" + std::to_string(i) + R"(,"pad":")" + pad + "\"}");
  }
  events.join();
  int replies = 0, eventsSeen = 0;
  while (replies < 5 || eventsSeen < 200) {
    std::string t = clients[0]->readText(std::chrono::seconds(20));
    ASSERT_FALSE(t.empty());
    json j = json::parse(t);  // every frame is whole JSON
    if (j["type"] == "clientsCount" && j.contains("id")) ++replies;
    if (j["type"] == "captureStarted") ++eventsSeen;
  }
  for (size_t k = 1; k < clients.size(); ++k) {
    int seen = 0;
    while (seen < 200) {
      std::string t = clients[k]->readText(std::chrono::seconds(20));
      ASSERT_FALSE(t.empty());
      if (t.find("captureStarted") != std::string::npos) ++seen;
    }
  }
}

TEST(ServerLifecycle, StopEndsClientsAndIsIdempotent) {
  RunningServer s;
  ASSERT_TRUE(s.server);
  RawClient c;
  ASSERT_TRUE(c.wsHandshake(s.ws, s.keyPath()));
  c.readText();
  const auto t0 = std::chrono::steady_clock::now();
  s.server->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(6));
  RawClient::Frame f;
  do f = c.readFrame(); while (f.ok && f.opcode != 8);
  EXPECT_EQ(f.payload, std::string("\x03\xe9", 2)) << f.ok << " " << int(f.opcode);  // 1001, going away
  EXPECT_TRUE(c.waitClosed(std::chrono::seconds(5)));
  s.server->stop();
  s.server->wait();
  RawClient after;
  EXPECT_FALSE(after.connect(s.ws));
}

TEST(ServerLifecycle, LocalRequestsAndRestartGate) {
  RunningServer s;
  ASSERT_TRUE(s.server);
  tavora::WsServer& w = *s.server;
  EXPECT_EQ(w.handleLocalRequest("[1]"), "");
  EXPECT_EQ(w.handleLocalRequest("not json"), "");
  EXPECT_EQ(w.handleLocalRequest("{}"), R"({"message":"Comando no reconocido: ","type":"error"})");
  EXPECT_EQ(w.handleLocalRequest(R"({"type":7})"), "");
  EXPECT_EQ(w.handleLocalRequest(R"({"type":"getClientsCount"})"), R"({"data":{"count":0,"success":true},"type":"clientsCount"})");
  EXPECT_TRUE(w.tryBeginRestart());
  EXPECT_EQ(json::parse(w.handleLocalRequest(R"({"type":"getVersion"})"))["message"],
            tavora::routertext::kRestarting);
  w.clearRestart();
  EXPECT_EQ(json::parse(w.handleLocalRequest(R"({"type":"getVersion"})"))["type"], "getVersionResponse");
}

TEST(ServerLifecycle, BusyPortFailsStartAndBindAddressFallsBack) {
  RunningServer s;
  ASSERT_TRUE(s.server);
  tavora::WsServer second(s.ws, freePort(), "127.0.0.1", kTestKey);
  EXPECT_FALSE(second.start());
  // A host name is not an IPv4 literal: the listeners bind 127.0.0.1.
  const int port = freePort();
  tavora::WsServer named(port, freePort(), "localhost", kTestKey);
  ASSERT_TRUE(named.start());
  RawClient c;
  ASSERT_TRUE(c.connect(port));
  c.send("GET /ui/styles.css HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.readAll().rfind("HTTP/1.1 200 OK", 0), 0u);
}

}  // namespace
