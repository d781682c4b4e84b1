// Sharing the server between pages and its last words: a share of the
// connection cap per Origin, room made by heads that never finish, the
// close frame at stop with the replies it leaves undelivered, and the
// refusal of an oversized message reaching a client that still sends.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/hostlog.h"
#include "host/server/connection_shares.h"
#include "server_fixture.h"
#include "support/day_log.h"
#include "support/http_stub.h"
#include "support/pdf_builder.h"
#include "support/pki_builder.h"

using namespace servertest;
using nlohmann::json;
using tavora::ConnectionShares;
using tavora::SOCKET;
namespace fs = std::filesystem;

namespace {

std::string originHeader(const std::string& origin) { return "Origin: " + origin + "\r\n"; }

// A WebSocket client that got its greeting: the server took it in.
bool served(RawClient& c, const RunningServer& s, const std::string& origin) {
  return c.wsHandshake(s.ws, s.keyPath(), origin.empty() ? "" : originHeader(origin)) &&
         c.readText().find("\"connected\"") != std::string::npos;
}

// The next read after what was read so far: 0 at a clean end, -1 on a reset
// or when nothing comes within 10 s.
int endOfStream(RawClient& c) {
  timeval tv{10, 0};
  setsockopt(c.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char b;
  const ssize_t n = recv(c.fd(), &b, 1, 0);
  return n == 0 ? 0 : -1;
}

}  // namespace

TEST(ConnectionShares, GroupsReserveAndEviction) {
  ConnectionShares shares;
  SOCKET next = 100;
  // Admitted and placed, or let go again.
  auto admitPlaced = [&](const std::string& group, bool local) {
    const SOCKET s = next++;
    if (!shares.admit(s).admitted) return false;
    if (shares.place(s, group, local)) return true;
    shares.release(s);
    return false;
  };
  struct Case {
    const char* name;
    std::string group;
    bool local;
    int fits;
  };
  // Each origin, the origin-less group and the local pages take 16; once
  // three outside groups hold 48, only local pages fit.
  const std::vector<Case> cases = {{"first origin", "https://a.example", false, 16},
                                   {"no Origin", "", false, 16},
                                   {"second origin", "https://b.example", false, 16},
                                   {"third origin: outside the reserve", "https://c.example", false, 0},
                                   {"local pages", "http://127.0.0.1:1", true, 16}};
  for (const Case& c : cases) {
    int fitted = 0;
    for (int i = 0; i < 20; ++i) fitted += admitPlaced(c.group, c.local) ? 1 : 0;
    EXPECT_EQ(fitted, c.fits) << c.name;
  }
  // All 64 have finished their heads: a newcomer is refused outright.
  EXPECT_EQ(shares.liveCount(), 64);
  EXPECT_FALSE(shares.admit(next++).admitted);

  // With heads pending, the oldest of them makes room.
  ConnectionShares pending;
  for (SOCKET s = 1; s <= 64; ++s) ASSERT_TRUE(pending.admit(s).admitted);
  ASSERT_TRUE(pending.place(1, "", false));
  const ConnectionShares::Admission a = pending.admit(65);
  EXPECT_TRUE(a.admitted);
  EXPECT_EQ(a.evicted, 2);
  EXPECT_FALSE(pending.place(2, "", false));  // the evicted one is on its way out
  EXPECT_EQ(pending.admit(66).evicted, 3);
}

TEST(ServerShares, OneOriginCannotTakeEveryConnection) {
  RunningServer s;
  ASSERT_TRUE(s.server);
  ASSERT_TRUE(tavora::hostlog::init());
  const std::string page = "https://pagina.example";
  std::vector<std::unique_ptr<RawClient>> held;
  int greeted = 0;
  for (int i = 0; i < 64; ++i) {
    auto c = std::make_unique<RawClient>();
    if (served(*c, s, page)) {
      ++greeted;
      held.push_back(std::move(c));
    } else {
      EXPECT_EQ(c->buffer(), "") << i;  // refused like a full cap: no bytes
    }
  }
  EXPECT_EQ(greeted, ConnectionShares::kMaxPerGroup);
  for (const std::string& other : {std::string("https://otra.example"), std::string(),
                                   "http://127.0.0.1:" + std::to_string(s.ws)}) {
    RawClient c;
    EXPECT_TRUE(served(c, s, other)) << other;
  }
  // One line for the 48 refusals within the minute.
  const std::string line = "para el origen https://pagina.example";
  EXPECT_TRUE(testsupport::waitForDayLog(s.env, line, std::chrono::seconds(5)));
  EXPECT_EQ(testsupport::countInDayLogs(s.env, line), 1u);
}

// The full cap of established connections still refuses at once, and a
// freed slot is served again.
TEST(ServerShares, FullCapOfFinishedHeadsRefusesTheNext) {
  RunningServer s;
  ASSERT_TRUE(s.server);
  const std::vector<std::string> groups = {"https://a.example", "https://b.example", "",
                                           "http://localhost:" + std::to_string(s.ws)};
  std::vector<std::unique_ptr<RawClient>> held;
  for (const std::string& g : groups) {
    for (int i = 0; i < ConnectionShares::kMaxPerGroup; ++i) {
      held.push_back(std::make_unique<RawClient>());
      ASSERT_TRUE(served(*held.back(), s, g)) << g << " " << i;
    }
  }
  RawClient extra;
  ASSERT_TRUE(extra.connect(s.ws));
  extra.send("GET /ui/styles.css HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(extra.waitClosed(std::chrono::seconds(5)));
  EXPECT_EQ(extra.buffer(), "");

  held.front()->close();
  bool servedAgain = false;
  for (int attempt = 0; attempt < 50 && !servedAgain; ++attempt) {
    RawClient next;
    ASSERT_TRUE(next.connect(s.ws));
    next.send("GET /ui/styles.css HTTP/1.1\r\n" + originHeader(groups.front()) + "\r\n");
    servedAgain = next.readAll(std::chrono::seconds(5)).rfind("HTTP/1.1 200 OK", 0) == 0;
    if (!servedAgain) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(servedAgain);
}

// Heads that never finish, reconnecting whenever they are closed, do not
// keep a page out: each newcomer takes the slot of the oldest of them.
TEST(ServerShares, UnfinishedHeadsMakeRoomForPages) {
  RunningServer s;
  ASSERT_TRUE(s.server);
  const std::string slowHead = "GET / HTTP/1.1\r\nX-Slow: a";
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < ConnectionShares::kMaxLive; ++i) {
    slow.push_back(std::make_unique<RawClient>());
    ASSERT_TRUE(slow.back()->connect(s.ws) && slow.back()->send(slowHead)) << i;
  }
  std::vector<std::unique_ptr<RawClient>> pages;
  for (size_t round = 0; round < 5; ++round) {
    pages.push_back(std::make_unique<RawClient>());
    EXPECT_TRUE(served(*pages.back(), s, "")) << round;
    EXPECT_TRUE(slow[round]->waitClosed(std::chrono::seconds(5))) << round;
    // It comes straight back, as the newest.
    slow[round] = std::make_unique<RawClient>();
    ASSERT_TRUE(slow[round]->connect(s.ws) && slow[round]->send(slowHead));
  }
  EXPECT_FALSE(slow[5]->waitClosed(std::chrono::milliseconds(0)));
}

TEST(ServerShares, OversizedMessageRefusalArrivesWhileTheClientStillSends) {
  RunningServer s;
  ASSERT_TRUE(s.server);
  ASSERT_TRUE(tavora::hostlog::init());
  RawClient c;
  ASSERT_TRUE(c.wsHandshake(s.ws, s.keyPath()));
  c.readText();
  c.readText();
  // The head and the start of its payload in one go: the server has unread
  // bytes when it refuses.
  std::string bytes = {static_cast<char>(0x81), static_cast<char>(127)};
  const uint64_t declared = 157286401ull;
  for (int sh = 56; sh >= 0; sh -= 8) bytes.push_back(static_cast<char>((declared >> sh) & 0xFF));
  bytes += std::string(256 * 1024, 'x');
  ASSERT_TRUE(c.send(bytes));
  c.shutdownWrite();
  EXPECT_EQ(c.readText(), R"({"message":"Mensaje demasiado grande","type":"error"})");
  EXPECT_EQ(endOfStream(c), 0) << "reset instead of a clean end";
  EXPECT_TRUE(testsupport::waitForDayLog(s.env, "Mensaje rechazado por superar el límite de tamaño: 157286401 bytes",
                                         std::chrono::seconds(5)));
}

TEST(ServerShares, StopSaysGoingAwayAndLogsUndeliveredReplies) {
  testsupport::TempDir pkiDir;
  // A timestamp service that answers late keeps the signing in flight.
  testsupport::HttpStub tsa;
  tsa.setRoute("/lento", {{"sleep", 2}, {"status", 503}, {"repeat", {{"byte", 65}, {"count", 1}}}});
  RunningServer s(kTestKey, signingSettings(pkiDir));
  if (!s.trustedSettings) GTEST_SKIP() << "a trusted settings.json needs root";
  ASSERT_TRUE(s.server);
  ASSERT_TRUE(tavora::hostlog::init());

  RawClient idle, busy;
  ASSERT_TRUE(served(idle, s, ""));
  ASSERT_TRUE(served(busy, s, ""));
  const json request = {{"type", "signPDF"},
                        {"id", "firma\n7"},
                        {"b64PDFContent", testsupport::base64(testsupport::simplePdf(), 0)},
                        {"timestampProviderUrl", tsa.url("/lento")}};
  ASSERT_TRUE(busy.sendFrame(1, request.dump()));
  for (int i = 0; i < 200 && tsa.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(tsa.requests().empty());

  s.server->stop();
  for (RawClient* c : {&idle, &busy}) {
    RawClient::Frame f;
    do f = c->readFrame(); while (f.ok && f.opcode != 8);  // a client count may come first
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.payload, std::string("\x03\xe9", 2));
    EXPECT_TRUE(c->waitClosed(std::chrono::seconds(5)));
  }
  // The type and the id (escaped) of the reply that found its client gone.
  EXPECT_TRUE(testsupport::waitForDayLog(s.env, R"(no está conectado): signPDF (id firma\n7))",
                                         std::chrono::seconds(20)));
}
