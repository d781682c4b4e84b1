// A client that stops reading holds up nobody but itself: broadcasts wait
// in its own queue, its reply arrives whole once it reads again, followed by
// what was broadcast meanwhile, and a client that takes nothing for 30 s on
// the host's clock, or falls too far behind, is closed.

#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/hostlog.h"
#include "host/platform/clock.h"
#include "host/string_util.h"
#include "server_fixture.h"
#include "support/day_log.h"
#include "support/pdf_builder.h"
#include "support/pki_builder.h"

using namespace servertest;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

std::atomic<std::chrono::steady_clock::rep> g_fakeTicks{0};
std::chrono::steady_clock::time_point fakeNow() {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(g_fakeTicks.load()));
}

// The host's steady clock stands still unless a case moves it, so the 30 s
// limit passes only when the case says so, however slow the machine.
struct FrozenClock {
  FrozenClock() {
    g_fakeTicks = std::chrono::steady_clock::now().time_since_epoch().count();
    tavora::platform::setSteadyClockForTesting(fakeNow);
  }
  ~FrozenClock() { tavora::platform::setSteadyClockForTesting(nullptr); }
  void advance(std::chrono::seconds by) {
    g_fakeTicks += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by).count();
  }
};

bool greeted(RawClient& c, const RunningServer& s) {
  return c.wsHandshake(s.ws, s.keyPath()) && c.readText().find("\"connected\"") != std::string::npos &&
         c.readText().find("clientsCount") != std::string::npos;
}

// The next text frame holding `marker`, skipping broadcasts; "" when none comes.
std::string textWith(RawClient& c, const std::string& marker) {
  for (;;) {
    const std::string text = c.readText();
    if (text.empty() || text.find(marker) != std::string::npos) return text;
  }
}

// Far more than a loopback socket's buffers on both sides hold, so the
// reply's write cannot end while the client is not reading.
const std::string& largePdf() {
  static const std::string pdf = [] {
    testsupport::PdfBuilder builder = testsupport::simplePdfBuilder();
    std::string bulk(12u << 20, '\0');
    for (size_t i = 0; i < bulk.size(); ++i) bulk[i] = static_cast<char>(i * 131 + (i >> 11));
    builder.addStream("<< >>", bulk);
    return builder.write();
  }();
  return pdf;
}

json clientsCount(int n) { return {{"type", "clientsCount"}, {"data", {{"count", n}}}}; }

}  // namespace

// A client with a small receive buffer has sent a large signPDF and stops
// reading once its reply has begun to arrive.
class SlowReader : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::runningAsRoot()) GTEST_SKIP() << "a trusted settings.json needs root";
    server_ = std::make_unique<RunningServer>(kTestKey, signingSettings(pkiDir_));
    ASSERT_TRUE(server_->server);
    ASSERT_TRUE(server_->trustedSettings);
    ASSERT_TRUE(tavora::hostlog::init());
    slow_.setReceiveBuffer(4096);
    ASSERT_TRUE(greeted(slow_, *server_));
    const json request = {
        {"type", "signPDF"}, {"id", 1}, {"b64PDFContent", testsupport::base64(largePdf(), 0)}};
    ASSERT_TRUE(slow_.sendFrame(1, request.dump()));
    int waiting = 0;
    for (int i = 0; i < 6000 && waiting == 0; ++i) {
      std::this_thread::sleep_for(50ms);
      ASSERT_EQ(ioctl(slow_.fd(), FIONREAD, &waiting), 0);
    }
    ASSERT_GT(waiting, 0) << "the reply never began";
  }

  FrozenClock clock_;
  testsupport::TempDir pkiDir_;
  std::unique_ptr<RunningServer> server_;
  RawClient slow_;
};

TEST_F(SlowReader, OthersAreServedMeanwhileAndItsReplyComesWholeBeforeTheBroadcasts) {
  RawClient later[4];
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(later[i].wsHandshake(server_->ws, server_->keyPath())) << i;
    ASSERT_NE(later[i].readText().find("\"connected\""), std::string::npos) << i;
    ASSERT_TRUE(later[i].sendFrame(1, R"({"type":"getVersion","id":)" + std::to_string(i) + "}"));
    ASSERT_NE(textWith(later[i], "getVersionResponse"), "") << "client " << i << " was not answered";
  }
  // Events of some length, written in more than one piece each.
  std::vector<json> events;
  for (int i = 0; i < 3; ++i) {
    events.push_back({{"type", "aviso"}, {"n", i}, {"texto", std::string(200000, static_cast<char>('a' + i))}});
    server_->server->broadcast(events.back().dump());
  }

  const RawClient::Frame reply = slow_.readFrame(5min);
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.opcode, 1);
  const json r = json::parse(reply.payload, nullptr, false);
  ASSERT_EQ(r.value("type", ""), "signPDFResponse") << reply.payload.substr(0, 300);
  EXPECT_EQ(r["id"], 1);
  const std::string signedPdf = tavora::base64Decode(r["data"]["signedPDF"].get<std::string>());
  ASSERT_GT(signedPdf.size(), largePdf().size());
  EXPECT_EQ(signedPdf.compare(0, largePdf().size(), largePdf()), 0) << "not the document sent, updated";
  std::string check;
  EXPECT_TRUE(testsupport::qpdfCheck(signedPdf, &check)) << check;
  // Then, whole and in the order they were made, what came meanwhile.
  for (int n = 2; n <= 5; ++n) EXPECT_EQ(json::parse(slow_.readText(), nullptr, false), clientsCount(n));
  for (const json& e : events) EXPECT_EQ(json::parse(slow_.readText(), nullptr, false), e);
}

TEST_F(SlowReader, ClosedOnceItHasTakenNothingFor30Seconds) {
  RawClient other;
  ASSERT_TRUE(greeted(other, *server_));
  const std::string stalled = "Cliente cerrado por no leer lo que se le envía en 30 s: signPDF (id 1)";
  // The limit counts from the last byte the client took, which the writes
  // under way may still have stamped with the clock's last value.
  bool closed = false;
  for (int i = 0; i < 60 && !closed; ++i) {
    clock_.advance(31s);
    closed = testsupport::waitForDayLog(server_->env, stalled, 1s);
  }
  ASSERT_TRUE(closed);
  EXPECT_TRUE(testsupport::waitForDayLog(
      server_->env, "Respuesta no entregada (el cliente ya no está conectado): signPDF (id 1)", 10s));
  EXPECT_EQ(testsupport::countInDayLogs(server_->env, "Cliente cerrado por no leer"), 1u);
  EXPECT_TRUE(slow_.waitClosed(1min));
  // The others carry on and hear that it left.
  EXPECT_NE(textWith(other, R"("count":1)"), "");
  ASSERT_TRUE(other.sendFrame(1, R"({"type":"getVersion","id":9})"));
  EXPECT_NE(textWith(other, "getVersionResponse"), "");
}

// Stop does not wait on it: the other client hears the close, the reply
// under way is given up and said in the log, and no connection is left.
TEST_F(SlowReader, StopEndsItMidReply) {
  RawClient other;
  ASSERT_TRUE(greeted(other, *server_));
  server_->server->stop();
  RawClient::Frame f;
  do f = other.readFrame(); while (f.ok && f.opcode != 8);  // a client count may come first
  ASSERT_TRUE(f.ok);
  EXPECT_EQ(f.payload, std::string("\x03\xe9", 2));
  EXPECT_TRUE(slow_.waitClosed(1min));
  EXPECT_TRUE(testsupport::waitForDayLog(
      server_->env, "Respuesta no entregada (el cliente ya no está conectado): signPDF (id 1)", 10s));
  EXPECT_EQ(server_->server->unfinishedConnections(), 0);
}

// Broadcasts only, to a client that never reads: each broadcast returns at
// once, a reading client gets every one, and the other is closed once what
// waits for it passes its queue's bound.
TEST(ServerQueue, ClientFallingTooFarBehindIsClosedWithoutHoldingBroadcasts) {
  FrozenClock clock;  // the 30 s limit never passes here
  RunningServer s;
  ASSERT_TRUE(s.server);
  ASSERT_TRUE(tavora::hostlog::init());
  RawClient stuck, reader;
  stuck.setReceiveBuffer(4096);
  ASSERT_TRUE(greeted(stuck, s));
  ASSERT_TRUE(greeted(reader, s));
  const std::string piece(1u << 20, 'x');
  bool heardLeave = false;  // the count that follows the stuck client's end
  for (int i = 0; i < 136; ++i) {
    const json event = {{"type", "aviso"}, {"n", i}, {"texto", piece}};
    s.server->broadcast(event.dump());
    json got = json::parse(reader.readText(), nullptr, false);
    if (got == clientsCount(1)) {
      heardLeave = true;
      got = json::parse(reader.readText(), nullptr, false);
    }
    ASSERT_EQ(got, event) << i;
  }
  EXPECT_TRUE(testsupport::waitForDayLog(
      s.env, "Cliente cerrado por no leer: los avisos pendientes superan los 128 MiB", 10s));
  EXPECT_TRUE(stuck.waitClosed(1min));
  if (!heardLeave) {
    EXPECT_EQ(json::parse(textWith(reader, "clientsCount"), nullptr, false), clientsCount(1));
  }
}
