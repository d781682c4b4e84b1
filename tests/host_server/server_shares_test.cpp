// Sharing the server between pages and its last words: the connection cap
// shared fairly between origins, room made by heads that never finish, the
// close frame at stop with the replies it leaves undelivered, and the
// refusal of an oversized message reaching a client that still sends.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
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

// Polls a state the server reaches on its own, for at most ten seconds.
template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 400; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return pred();
}

const char* kWssGreeting = R"PY(
import asyncio, ssl, sys
import websockets

async def main():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    async with websockets.connect(sys.argv[1], ssl=ctx, open_timeout=120) as ws:
        print(await asyncio.wait_for(ws.recv(), 60))

asyncio.run(main())
)PY";

// Raw sockets that keep their TLS handshake or head unfinished, each one
// opened again as soon as the server closes it, on a thread of their own.
class Flood {
 public:
  Flood(std::vector<std::pair<int, std::string>> targets, int perTarget) {
    for (const auto& [port, bytes] : targets)
      for (int i = 0; i < perTarget; ++i) heads_.push_back({port, bytes, std::make_unique<RawClient>()});
    for (Head& h : heads_) open(h);
    thread_ = std::thread([this] { run(); });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
  }
  int reopened() const { return reopened_; }

 private:
  struct Head {
    int port;
    std::string bytes;
    std::unique_ptr<RawClient> client;
  };
  static void open(Head& h) {
    if (h.client->connect(h.port) && !h.bytes.empty()) h.client->send(h.bytes);
  }
  void run() {
    std::vector<pollfd> fds(heads_.size());
    while (!stop_) {
      for (size_t i = 0; i < heads_.size(); ++i) fds[i] = {heads_[i].client->fd(), POLLIN, 0};
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (size_t i = 0; i < heads_.size() && !stop_; ++i) {
        if (fds[i].revents == 0) continue;
        char b[256];
        if (recv(fds[i].fd, b, sizeof b, MSG_DONTWAIT) > 0) continue;
        open(heads_[i]);
        ++reopened_;
      }
    }
  }
  std::vector<Head> heads_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reopened_{0};
  std::thread thread_;
};

// The pools' rules run on moments the test names: milliseconds from its
// start.
class SharesClock {
 public:
  ConnectionShares::Clock::time_point at(int ms) const { return start_ + std::chrono::milliseconds(ms); }

 private:
  ConnectionShares::Clock::time_point start_ = ConnectionShares::Clock::now();
};

}  // namespace

TEST(ConnectionShares, ServedPoolGoesToWhoeverHoldsFewest) {
  const SharesClock clock;
  ConnectionShares shares;
  SOCKET next = 100;
  // A newcomer's head from `group`, the placement it got.
  auto arrive = [&](const std::string& group, bool local, int ms, SOCKET* socket = nullptr) {
    const SOCKET s = next++;
    EXPECT_TRUE(shares.admit(s, clock.at(ms)).admitted);
    const ConnectionShares::Placement p = shares.place(s, group, local, clock.at(ms));
    if (!p.placed) shares.release(s);
    if (socket) *socket = s;
    return p;
  };
  auto fill = [&](const std::string& group, int n, int fromMs) {
    std::vector<SOCKET> held(n);
    for (int i = 0; i < n; ++i) EXPECT_EQ(arrive(group, false, fromMs + i, &held[i]).evicted, tavora::INVALID_SOCKET);
    return held;
  };
  const std::vector<SOCKET> b = fill("https://b.example", 24, 0);
  const std::vector<SOCKET> c = fill("https://c.example", 24, 24);
  // b[0] runs a command; everyone else spoke after it and is idle again.
  shares.active(b[0], true, clock.at(50));
  for (int i = 1; i < 24; ++i) {
    for (const std::vector<SOCKET>* g : {&b, &c}) {
      shares.active((*g)[i], true, clock.at(60 + i));
      shares.active((*g)[i], false, clock.at(60 + i));
    }
  }
  shares.active(c[0], false, clock.at(90));

  // Both largest groups may give room: the idlest of them, not the busy one.
  EXPECT_EQ(arrive("https://d.example", false, 100).evicted, b[1]);
  // Now only c is the largest.
  EXPECT_EQ(arrive("", false, 101).evicted, c[1]);
  // b and c are level again: refused, naming the other of the two.
  const ConnectionShares::Placement refused = arrive("https://b.example", false, 102);
  EXPECT_FALSE(refused.placed);
  EXPECT_EQ(refused.evicted, tavora::INVALID_SOCKET);
  EXPECT_EQ(refused.largestGroup, "https://c.example");
  EXPECT_EQ(refused.largestCount, 23);
  EXPECT_FALSE(refused.largestLocal);
  // The local pages have their reserve with nobody evicted.
  for (int i = 0; i < ConnectionShares::kLocalReserve; ++i)
    EXPECT_EQ(arrive("http://127.0.0.1:1", true, 110 + i).evicted, tavora::INVALID_SOCKET) << i;

  // Busy connections give room last, when a largest group has nothing else.
  ConnectionShares busy;
  for (SOCKET s = 1; s <= 48; ++s) {
    ASSERT_TRUE(busy.admit(s, clock.at(0)).admitted);
    ASSERT_TRUE(busy.place(s, "https://o" + std::to_string(s) + ".example", false, clock.at(s)).placed);
    busy.active(s, true, clock.at(100 + s));
  }
  ASSERT_TRUE(busy.admit(49, clock.at(200)).admitted);
  EXPECT_EQ(busy.place(49, "https://nuevo.example", false, clock.at(200)).evicted, 1);
}

TEST(ConnectionShares, LocalReserveOutlastsTheLargestGroup) {
  const SharesClock clock;
  ConnectionShares shares;
  // 48 origins with one connection each, and the host's pages with 16.
  for (SOCKET s = 1; s <= 64; ++s) {
    const bool local = s > 48;
    ASSERT_TRUE(shares.admit(s, clock.at(0)).admitted);
    ASSERT_TRUE(shares.place(s, local ? "http://localhost:1" : "https://o" + std::to_string(s) + ".example", local,
                             clock.at(static_cast<int>(s)))
                    .placed);
  }
  // The local group is the largest, but an outside newcomer takes an
  // outside place: the idlest origin's.
  ASSERT_TRUE(shares.admit(70, clock.at(100)).admitted);
  EXPECT_EQ(shares.place(70, "https://nuevo.example", false, clock.at(100)).evicted, 1);
  // A 17th local page is refused, its own group being the largest.
  ASSERT_TRUE(shares.admit(71, clock.at(101)).admitted);
  const ConnectionShares::Placement p = shares.place(71, "http://127.0.0.1:1", true, clock.at(101));
  EXPECT_FALSE(p.placed);
  EXPECT_TRUE(p.largestLocal);
  EXPECT_EQ(p.largestCount, 16);
}

TEST(ConnectionShares, HeadsGetTheirGraceThenTheLongestSilentMakesRoom) {
  const SharesClock clock;
  ConnectionShares shares;
  const int grace = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         ConnectionShares::kHeadGrace)
                                         .count());
  for (SOCKET s = 1; s <= ConnectionShares::kMaxHeads; ++s) ASSERT_TRUE(shares.admit(s, clock.at(s)).admitted);
  // A finished head leaves the pool of heads: its place goes to a newcomer.
  ASSERT_TRUE(shares.place(64, "", false, clock.at(70)).placed);
  ConnectionShares::Admission a = shares.admit(65, clock.at(70));
  EXPECT_TRUE(a.admitted);
  EXPECT_EQ(a.evicted, tavora::INVALID_SOCKET);
  // Every head within its grace: the newcomer waits until the first one's ends.
  shares.progressed(1, clock.at(80));
  a = shares.admit(66, clock.at(90));
  EXPECT_FALSE(a.admitted);
  EXPECT_EQ(a.retryAt, clock.at(1 + grace));
  // Past their grace, the head whose bytes came last stays: 1 has sent some,
  // so 2 goes first.
  a = shares.admit(66, clock.at(grace + 100));
  EXPECT_TRUE(a.admitted);
  EXPECT_EQ(a.evicted, 2);
  EXPECT_TRUE(shares.evicted(2));
  const ConnectionShares::Placement late = shares.place(2, "", false, clock.at(grace + 101));
  EXPECT_FALSE(late.placed);
  EXPECT_TRUE(late.wasEvicted);
  EXPECT_EQ(shares.admit(67, clock.at(grace + 102)).evicted, 3);
  // A head that ends makes room without anyone evicted.
  shares.release(4);
  a = shares.admit(68, clock.at(grace + 103));
  EXPECT_TRUE(a.admitted);
  EXPECT_EQ(a.evicted, tavora::INVALID_SOCKET);
}

namespace {

// Each row fills the server from some groups and then sends three
// newcomers; `victims` are indexes into the fill's greeted connections
// (-1: nobody had to make room, -2: the newcomer is refused).
struct FillCase {
  const char* name;
  std::vector<std::string> fill;  // one origin per connection tried
  int greeted;
  int victims[3];  // for a newcomer from another origin, one without, a local page
};

std::vector<std::string> repeated(const std::string& origin, int n) { return std::vector<std::string>(n, origin); }

std::vector<FillCase> fillCases() {
  std::vector<std::string> three, many;
  for (const char* o : {"https://a.example", "https://b.example", "https://c.example"})
    for (int i = 0; i < 16; ++i) three.push_back(o);
  for (int i = 0; i < 48; ++i) many.push_back("https://o" + std::to_string(i) + ".example");
  // held[0] has sent a message, so held[1] is the idlest at the start.
  return {{"one origin x 64", repeated("https://pagina.example", 64), 48, {1, 2, -1}},
          // After a[1] is gone only b and c are the largest: b[0] goes next.
          {"three origins x 16", three, 48, {1, 16, -1}},
          {"48 origins x 1", many, 48, {1, 2, -1}},
          {"no-Origin flood", repeated("", 64), 48, {1, -2, -1}}};
}

// The close frame's code and reason, skipping what was sent before it.
std::string closePayload(RawClient& c) {
  for (int i = 0; i < 500; ++i) {
    const RawClient::Frame f = c.readFrame();
    if (!f.ok) return "(no close frame)";
    if (f.opcode == 8) return f.payload;
  }
  return "(no close frame)";
}

// Answers a ping: the connection is still served.
bool answersPing(RawClient& c) {
  if (!c.sendFrame(9, "vivo")) return false;
  for (int i = 0; i < 500; ++i) {
    const RawClient::Frame f = c.readFrame();
    if (!f.ok || f.opcode == 8) return false;
    if (f.opcode == 10) return f.payload == "vivo";
  }
  return false;
}

}  // namespace

TEST(ServerShares, FullCapServesEachNewcomerInPlaceOfTheLargestGroupsIdlest) {
  for (const FillCase& row : fillCases()) {
    SCOPED_TRACE(row.name);
    RunningServer s;
    ASSERT_TRUE(s.server);
    ASSERT_TRUE(tavora::hostlog::init());
    std::vector<std::unique_ptr<RawClient>> held;
    for (size_t i = 0; i < row.fill.size(); ++i) {
      auto c = std::make_unique<RawClient>();
      if (served(*c, s, row.fill[i])) {
        held.push_back(std::move(c));
      } else {
        EXPECT_EQ(c->buffer(), "") << i;  // refused like a full cap: no bytes
      }
    }
    ASSERT_EQ(static_cast<int>(held.size()), row.greeted);
    ASSERT_TRUE(held[0]->sendFrame(1, R"({"type":"getClientsCount","id":"activo"})"));
    ASSERT_TRUE(held[0]->readUntil("\"activo\""));

    const std::string newcomers[3] = {"https://recien.example", "", "http://127.0.0.1:" + std::to_string(s.ws)};
    std::vector<bool> gone(held.size(), false);
    std::vector<std::unique_ptr<RawClient>> arrived;
    for (int n = 0; n < 3; ++n) {
      SCOPED_TRACE(newcomers[n]);
      auto c = std::make_unique<RawClient>();
      const bool greeted = served(*c, s, newcomers[n]);
      const int victim = row.victims[n];
      EXPECT_EQ(greeted, victim != -2);
      if (victim >= 0) {
        EXPECT_EQ(closePayload(*held[victim]), std::string("\x03\xf5Try Again Later", 17)) << victim;
        EXPECT_TRUE(held[victim]->waitClosed(std::chrono::seconds(10)));
        gone[victim] = true;
      }
      if (greeted) arrived.push_back(std::move(c));
    }
    // Nobody else was closed.
    for (size_t i = 0; i < held.size(); ++i) {
      if (!gone[i]) {
        EXPECT_TRUE(answersPing(*held[i])) << i;
      }
    }
    for (auto& c : arrived) EXPECT_TRUE(answersPing(*c));
  }
}

TEST(ServerShares, RefusalNamesTheRefusedOriginAndTheLargestGroup) {
  RunningServer s;
  ASSERT_TRUE(s.server);
  ASSERT_TRUE(tavora::hostlog::init());
  std::vector<std::unique_ptr<RawClient>> held;
  for (const char* origin : {"https://a.example", "https://b.example"}) {
    for (int i = 0; i < 24; ++i) {
      held.push_back(std::make_unique<RawClient>());
      ASSERT_TRUE(served(*held.back(), s, origin)) << origin << " " << i;
    }
  }
  // Three refusals of b within the minute: one line, naming a as well.
  for (int i = 0; i < 3; ++i) {
    RawClient c;
    EXPECT_FALSE(served(c, s, "https://B.example/"));
    EXPECT_EQ(c.buffer(), "");
  }
  const std::string line =
      "para el origen https://b.example; el origen con más conexiones es https://a.example (24)";
  EXPECT_TRUE(testsupport::waitForDayLog(s.env, line, std::chrono::seconds(5)));
  EXPECT_EQ(testsupport::countInDayLogs(s.env, "límite de conexiones alcanzado"), 1u);
}

// A full cap of level groups refuses the next one of them at once, with no
// bytes, and a freed slot is served again.
TEST(ServerShares, FullCapOfFinishedHeadsRefusesTheNext) {
  RunningServer s;
  ASSERT_TRUE(s.server);
  const std::vector<std::string> groups = {"https://a.example", "https://b.example", "",
                                           "http://localhost:" + std::to_string(s.ws)};
  std::vector<std::unique_ptr<RawClient>> held;
  for (const std::string& g : groups) {
    for (int i = 0; i < ConnectionShares::kMaxLive / 4; ++i) {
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
// keep a page out: once their grace is over, each newcomer takes the place
// of one of them.
TEST(ServerShares, UnfinishedHeadsMakeRoomForPages) {
  RunningServer s;
  ASSERT_TRUE(s.server);
  Flood slow({{s.ws, "GET / HTTP/1.1\r\nX-Slow: a"}}, ConnectionShares::kMaxHeads);
  ASSERT_TRUE(eventually([&] { return s.server->unfinishedConnections() >= ConnectionShares::kMaxHeads; }));
  std::vector<std::unique_ptr<RawClient>> pages;
  for (int round = 0; round < 3; ++round) {
    pages.push_back(std::make_unique<RawClient>());
    EXPECT_TRUE(served(*pages.back(), s, "")) << round;
    // Each one took a slow head's place, which came straight back.
    EXPECT_TRUE(eventually([&] { return slow.reopened() > round; })) << round;
  }
}

// A flood of unfinished heads on the ws port and unfinished handshakes on
// the wss port, far more than the pool of heads holds, still lets through a
// ws and a wss client that finish theirs: the newcomers wait in the listen
// queue in their turn instead of pushing out a handshake under way.
TEST(ServerShares, FloodOfUnfinishedHeadsAndHandshakesLetsClientsThrough) {
  RunningServer s;
  ASSERT_TRUE(s.server);
  ASSERT_TRUE(s.server->tlsAvailable());
  const std::string clientHelloStart("\x16\x03\x01\x02\x00\x01", 6);
  Flood flood({{s.ws, "GET / HTTP/1.1\r\nX-Slow: a"}, {s.wss, clientHelloStart}, {s.wss, ""}}, 60);
  ASSERT_TRUE(eventually([&] { return s.server->unfinishedConnections() >= ConnectionShares::kMaxHeads; }));

  RawClient ws;
  EXPECT_TRUE(ws.wsHandshake(s.ws, s.keyPath(), "", std::chrono::seconds(120)) &&
              ws.readText().find("\"connected\"") != std::string::npos);
  testsupport::TempDir dir;
  const std::string script = writeScript(dir, "wss.py", kWssGreeting);
  auto r = testsupport::runProcess({pythonPath(), script, "wss://127.0.0.1:" + std::to_string(s.wss) + s.keyPath()},
                                   {}, std::chrono::seconds(180));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("\"protocol\":\"wss\""), std::string::npos) << r.out;
  EXPECT_GT(flood.reopened(), 0);  // the flood did fill the pool and churn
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
