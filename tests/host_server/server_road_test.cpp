// The signing road under load and under hostile peers: reply latency, bytes
// that are not UTF-8, slow senders, values that try to forge log lines, and
// the TLS suites offered.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/hostlog.h"
#include "server_fixture.h"

using namespace servertest;
using nlohmann::json;
using testsupport::runProcess;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Takes the greeting and then the first client count off the stream, in that order, since && runs
// its operands left to right. With both consumed, the next readText() in a test is the reply to
// that test's own request.
bool openClient(RawClient& c, const RunningServer& s) {
  if (!c.wsHandshake(s.ws, s.keyPath())) return false;
  return c.readText().find("connected") != std::string::npos && c.readText().find("clientsCount") != std::string::npos;
}

bool allPrintableAscii(const std::string& text) {
  // Unsigned, so a byte from 0x80 up compares as greater than 0x7E instead of turning negative
  // where char is signed.
  for (unsigned char ch : text)
    if (ch < 0x20 || ch > 0x7E) return false;
  return true;
}

// Joins each file in the log directory, read in binary so its bytes reach the checks unchanged.
// The order of the files is whatever the iterator gives, so callers search the text and do not
// rely on its sequence.
std::string todaysLog() {
  std::string all;
  for (const auto& e : fs::directory_iterator(tavora::hostlog::logDirectory())) {
    std::ifstream in(e.path(), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

}  // namespace

// A reply leaves as a head write and a payload write; with Nagle on, each
// one waits for the client's delayed acknowledgement (about 40 ms).
TEST(ServerRoad, SequentialRepliesDoNotWaitForDelayedAcks) {
  RunningServer s;
  ASSERT_TRUE(s.server);
  RawClient c;
  ASSERT_TRUE(openClient(c, s));
  // Timed from here so that the server's start and the handshake do not count.
  const auto started = Clock::now();
  // Strictly one request at a time: a wait of 40 ms per reply would add up to about 4 s over 100
  // rounds, well past the 1 s allowed.
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(c.sendFrame(1, R"({"type":"getVersion","id":)" + std::to_string(i) + "}"));
    const std::string reply = c.readText();
    ASSERT_NE(reply.find("getVersionResponse"), std::string::npos) << reply;
  }
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(1));
}

TEST(ServerRoad, IllFormedUtf8GetsAnErrorAndTheClientStays) {
  RunningServer s;
  ASSERT_TRUE(s.server);
  RawClient c;
  ASSERT_TRUE(openClient(c, s));
  // A stray 0xFF inside a JSON string, a lone 0xFF with no JSON around it, and a two-byte sequence
  // cut short, where 0xC3 is followed by the closing quote.
  for (const std::string& text : {std::string("{\"type\":\"getVersion\",\"id\":\"\xff\"}"), std::string("\xff"),
                                  std::string("{\"type\":\"x\xc3\"}")}) {
    ASSERT_TRUE(c.sendFrame(1, text));
    const std::string reply = c.readText();
    ASSERT_FALSE(reply.empty()) << "no reply";
    // Throws on ill-formed UTF-8, so the error reply must itself be well formed and not echo the
    // bad bytes raw.
    const json r = json::parse(reply);
    EXPECT_EQ(r["type"], "error");
    const std::string message = r["message"];
    EXPECT_EQ(message.rfind("Error procesando mensaje: [json.exception.parse_error", 0), 0u) << message;
    // The prefix "Error procesando mensaje: " is 26 bytes long; what follows is the parser's own
    // text, which could quote the offending input.
    EXPECT_TRUE(allPrintableAscii(message.substr(26))) << message;
    // Asked on the same connection: a count of 1 shows that the client is still registered after
    // each bad message.
    ASSERT_TRUE(c.sendFrame(1, R"({"type":"getClientsCount","id":1})"));
    EXPECT_EQ(c.readText(), R"({"data":{"count":1,"success":true},"id":1,"type":"clientsCount"})");
  }
}

TEST(ServerRoad, RecentLogsWithRawBytesStillReachThePage) {
  RunningServer s;
  ASSERT_TRUE(s.server);
  ASSERT_TRUE(tavora::hostlog::init());
  // Raw bytes in the day's file, as another process or an older build may
  // have left them.
  tavora::hostlog::write("INFO", "Test", "raw \xff\xfe bytes");
  RawClient c;
  ASSERT_TRUE(openClient(c, s));
  ASSERT_TRUE(c.sendFrame(1, R"({"type":"getRecentLogs","id":2,"lines":50})"));
  const std::string reply = c.readText();
  ASSERT_FALSE(reply.empty());
  const json r = json::parse(reply);
  EXPECT_EQ(r["id"], 2);
  // Each undecodable byte becomes its own U+FFFD (EF BF BD), so 0xFF 0xFE arrives as two of them
  // with the text around them intact.
  EXPECT_NE(reply.find("raw \xef\xbf\xbd\xef\xbf\xbd bytes"), std::string::npos) << reply;
  // Served afterwards too.
  ASSERT_TRUE(c.sendFrame(1, R"({"type":"getClientsCount","id":3})"));
  EXPECT_NE(c.readText().find("\"id\":3"), std::string::npos);
}

// The head's deadline counts from accept, whatever trickles in meanwhile.
TEST(ServerRoad, TrickledHeadIsClosedAtTheDeadline) {
  RunningServer s;
  ASSERT_TRUE(s.server);
  struct Case {
    const char* name;
    bool tls;
    std::string bytes;
  };
  // Neither input ever completes. The head has no blank line, and the TLS record declares 0x0200 =
  // 512 bytes but gets only 46 after its 5-byte header. At 1.5 s a byte both would last over a
  // minute, so the bytes do not run out before the deadline. The explicit length 11 keeps the zero
  // bytes in the literal.
  const std::vector<Case> cases = {
      {"request head", false, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: aaaaaaaaaaaaaaaaaaaa"},
      {"ClientHello", true, std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + std::string(40, 'r')},
  };
  for (const Case& c : cases) {
    RawClient slow;
    ASSERT_TRUE(slow.connect(c.tls ? s.wss : s.ws)) << c.name;
    const auto started = Clock::now();
    bool closed = false;
    // One byte every 1.5 s: far inside the per-read limit of 10 s.
    for (size_t i = 0; i < c.bytes.size() && !closed; ++i) {
      if (!slow.send(c.bytes.substr(i, 1))) break;
      closed = slow.waitClosed(std::chrono::milliseconds(1500));
      // Ends the case if the deadline never fires; `closed` is then still false and the check
      // below fails.
      if (Clock::now() - started > std::chrono::seconds(20)) break;
    }
    const auto took = Clock::now() - started;
    EXPECT_TRUE(closed) << c.name;
    // The lower bound tells the deadline from an immediate refusal, the upper one from a limit
    // that each new byte would restart.
    EXPECT_GT(took, std::chrono::seconds(8)) << c.name;
    EXPECT_LT(took, std::chrono::seconds(13)) << c.name;
  }
}

TEST(ServerRoad, OutsideValuesCannotForgeLogLines) {
  RunningServer s(kTestKey, R"({"Server":{"AllowedOrigins":["https://app.example"]}})");
  ASSERT_TRUE(s.server);
  ASSERT_TRUE(tavora::hostlog::init());
  // Shaped like a log line, so a line feed written raw just before it would make it pass for an
  // entry of its own.
  const std::string forged = "[2026-01-01 00:00:00.000] [ERROR] [WsServer] forged";
  struct Case {
    const char* name;
    std::string header;  // a header line without its CR LF
    std::string expected;  // what the log line must hold
  };
  // The doubled backslashes stand for one in the log: a line feed must appear there as the two
  // characters \n, and ESC as the four characters \x1b.
  const std::vector<Case> cases = {
      {"Host with a bare LF", "Host: evil.example\n" + forged, "Host no permitido: evil.example\\n[2026-01-01"},
      {"Host with ESC", "Host: evil\x1b[2J.example", "Host no permitido: evil\\x1b[2J.example"},
      {"Host with raw bytes", "Host: evil\xff.example", "Host no permitido: evil\\xff.example"},
      {"Host of 64 KiB", "Host: " + std::string(60000, 'h'), "Host no permitido: hhhh"},
  };
  for (const Case& c : cases) {
    RawClient client;
    ASSERT_TRUE(client.connect(s.ws));
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\n" + c.header + "\r\n\r\n"));
    EXPECT_NE(client.readAll().find("403"), std::string::npos) << c.name;
  }
  // Stays empty when the settings file was not trusted, as the allowed origins come from it; the
  // loops over it then check nothing.
  std::vector<Case> originCases;
  if (s.trustedSettings) {
    originCases.push_back({"Origin with a bare LF", "Origin: https://evil.example\n" + forged,
                           "Origin no permitido: https://evil.example\\n[2026-01-01"});
    // The backslash sent must come out doubled, so that a literal \v in the value cannot be
    // mistaken for an escape the log made.
    originCases.push_back({"Origin with a backslash and CR", "Origin: https://e\\v\ril.example",
                           "Origin no permitido: https://e\\\\v\\ril.example"});
  }
  for (const Case& c : originCases) {
    RawClient client;
    ASSERT_TRUE(client.wsHandshake(s.ws, s.keyPath(), c.header + "\r\n") == false) << c.name;
  }
  tavora::hostlog::init();
  const std::string log = todaysLog();
  // The forged text may stand in the middle of a line, after the escaped \n; it must not begin
  // one.
  EXPECT_EQ(log.find("\n" + forged), std::string::npos) << log;
  for (const Case& c : cases) EXPECT_NE(log.find(c.expected), std::string::npos) << c.name;
  for (const Case& c : originCases) EXPECT_NE(log.find(c.expected), std::string::npos) << c.name;
  // Every line is short, whatever the header's size.
  std::istringstream lines(log);
  // The 60000-byte Host would break this bound unless it is cut before it is logged.
  for (std::string line; std::getline(lines, line);) EXPECT_LT(line.size(), 400u) << line.substr(0, 100);
}

TEST(ServerRoad, TlsOffersOnlyForwardSecretAeadSuitesOnTls12) {
  RunningServer s;
  ASSERT_TRUE(s.server);
  ASSERT_TRUE(s.server->tlsAvailable());
  struct Case {
    std::string args;
    bool connects;
  };
  // The first two lack forward secrecy, because the session key travels under the server's RSA
  // key; the second fails on that alone, being AEAD. The third has ECDHE but pairs CBC with an
  // HMAC. The last three meet both conditions, as TLS 1.3 suites do by design.
  const std::vector<Case> cases = {
      {"-tls1_2 -cipher AES128-SHA", false},
      {"-tls1_2 -cipher AES256-GCM-SHA384", false},
      {"-tls1_2 -cipher ECDHE-RSA-AES128-SHA", false},
      {"-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256", true},
      {"-tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305", true},
      {"-tls1_3", true},
  };
  for (const Case& c : cases) {
    // The pipe's input ends right after the request, so -ign_eof is needed to keep s_client open
    // until the reply comes.
    auto r = runProcess({"sh", "-c",
                         "printf 'GET /tavora/identify HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\n\\r\\n' | "
                         "openssl s_client -connect 127.0.0.1:" + std::to_string(s.wss) + " " + c.args +
                             " -ign_eof -quiet 2>/dev/null"},
                        {}, std::chrono::seconds(60));
    // Judged by the body of the reply and not by an exit code: a suite counts as accepted only if
    // a request was answered over it.
    EXPECT_EQ(r.out.find("\"service\":\"tavora-vedoze\"") != std::string::npos, c.connects) << c.args << r.out;
  }
}
