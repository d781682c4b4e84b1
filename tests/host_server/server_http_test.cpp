/*
 * Sends HTTP requests to a server running in the test process and compares what comes back, mostly
 * byte for byte. Requests that curl can form go through curl(), while split, malformed or
 * oversized heads are written to the socket with RawClient. The expected text is built from the
 * same StatusPageAssets the server is meant to serve, so a change to the page itself does not
 * break the tests, but a change to a header or to the order of headers does.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "host/ui/status_page_assets.h"
#include "server_fixture.h"

using namespace servertest;
using testsupport::runProcess;

namespace {

// The -i option puts the status line and headers in front of the body, so the result is the whole
// response. Curl's own limit of 20 seconds ends before the 30 seconds given to the process. The
// exit code is dropped: a failed request shows up as text that differs from the expected one.
std::string curl(const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {"curl", "-s", "-i", "--max-time", "20"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return runProcess(argv, {}, std::chrono::seconds(30)).out;
}

// The search goes on after the inserted text, so a replacement that contains the searched text is
// not expanded again: "a" to "aa" turns "aXa" into "aaXaa". The searched text must not be empty.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The stored page with the placeholders as the server must fill them.
std::string page(const RunningServer& s) {
  // The order of the replacements does not matter for the two ports, since "__HTTP__" does not
  // occur inside "__HTTPS__".
  std::string p = tavora::StatusPageAssets::htmlTemplate();
  p = replaced(p, "__KEY__", kTestKey);
  p = replaced(p, "__HTTPS__", std::to_string(s.wss));
  p = replaced(p, "__HTTP__", std::to_string(s.ws));
  return p;
}

// The header order is part of the expectation, because callers compare the full string.
// Content-Length counts bytes, as size() does.
std::string asset(const char* type, const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) +
         "\r\nAccess-Control-Allow-Origin: *\r\nCache-Control: no-store\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

TEST(ServerHttp, CurlGetsEveryRouteByteForByte) {
  RunningServer s;
  ASSERT_TRUE(s.server);
  const std::string base = "http://127.0.0.1:" + std::to_string(s.ws);
  const std::string local = "http://localhost:" + std::to_string(s.ws);
  const std::string p = page(s);
  // The URL comes last in args because a failed comparison prints args.back() to name the case.
  // The three page cases differ in Origin only as far as CORS goes: without one, or with a foreign
  // one, the response has no allow header, and with the server's own origin it repeats the value
  // as sent, trailing slash included, and adds Vary.
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {{"-X", "OPTIONS", base + "/no/such/path"},
       "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: GET, OPTIONS\r\n"
       "Access-Control-Allow-Headers: Content-Type\r\nAccess-Control-Max-Age: 86400\r\nContent-Length: 0\r\n"
       "Connection: close\r\n\r\n"},
      {{base + "/nothing"},
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nAccess-Control-Allow-Origin: *\r\nContent-Length: 9\r\n"
       "Connection: close\r\n\r\nNot Found"},
      {{"-X", "POST", base + "/"},
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nAccess-Control-Allow-Origin: *\r\nContent-Length: 9\r\n"
       "Connection: close\r\n\r\nNot Found"},
      // The page carries the access key: no "*" for it, ever.
      {{base + "/"},
       "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nContent-Length: " +
           std::to_string(p.size()) + "\r\nConnection: close\r\n\r\n" + p},
      {{"-H", "Origin: https://elsewhere.example", base + "/index.html?x=1"},
       "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nContent-Length: " +
           std::to_string(p.size()) + "\r\nConnection: close\r\n\r\n" + p},
      {{"-H", "Origin: " + local + "/", base + "/"},
       "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nAccess-Control-Allow-Origin: " + local +
           "/\r\nVary: Origin\r\nCache-Control: no-store\r\nContent-Length: " + std::to_string(p.size()) +
           "\r\nConnection: close\r\n\r\n" + p},
      {{base + "/ui/styles.css"}, asset("text/css; charset=utf-8", tavora::StatusPageAssets::styleSheet())},
      {{base + "/ui/status.js"},
       asset("application/javascript; charset=utf-8", tavora::StatusPageAssets::script())},
      // A page of another site whose name resolves here (DNS rebinding).
      {{"-H", "Host: attacker.example:" + std::to_string(s.ws), base + "/"},
       "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {{"-H", "Host: attacker.example", base + "/tavora/identify"},
       "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(curl(c.args), c.expected) << c.args.back();
  }
  for (const char* placeholder : {"__KEY__", "__HTTP__", "__HTTPS__"}) EXPECT_EQ(p.find(placeholder), std::string::npos);
}

TEST(ServerHttp, IdentifyAnswer) {
  RunningServer s;
  ASSERT_TRUE(s.server);
  const std::string got = curl({"http://127.0.0.1:" + std::to_string(s.ws) + "/tavora/identify?probe=1"});
  // The text stops right after "Content-Length: ", so whatever lies between it and the Connection
  // line is the length, which is checked against the body below.
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: *\r\n"
      "Access-Control-Allow-Methods: GET, OPTIONS\r\nAccess-Control-Allow-Headers: Content-Type\r\nContent-Length: ";
  ASSERT_EQ(got.rfind(head, 0), 0u) << got;
  const size_t bodyAt = got.find("\r\nConnection: close\r\n\r\n");
  ASSERT_NE(bodyAt, std::string::npos);
  const std::string body = got.substr(bodyAt + std::strlen("\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(got.substr(head.size(), bodyAt - head.size()), std::to_string(body.size()));
  const std::string before = "{\"ports\":{\"http\":" + std::to_string(s.ws) + ",\"https\":" + std::to_string(s.wss) +
                             "},\"protocol\":\"http\",\"service\":\"tavora-vedoze\",\"sessionMode\":\"active\",\"timestamp\":";
  // The three zeros are the end of the timestamp: it is in milliseconds but holds whole seconds. A
  // value of 1700000000000 leaves "1700000000" between the two fixed parts.
  const std::string after = "000,\"version\":\"2.0.21\"}";
  ASSERT_EQ(body.rfind(before, 0), 0u) << body;
  // The strict comparison guarantees at least one character for the seconds, so the substr length
  // below cannot wrap around and stoll does not get an empty string.
  ASSERT_GT(body.size(), before.size() + after.size());
  ASSERT_EQ(body.substr(body.size() - after.size()), after) << body;
  const std::string secs = body.substr(before.size(), body.size() - before.size() - after.size());
  ASSERT_EQ(secs.find_first_not_of("0123456789"), std::string::npos) << secs;
  const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
  // A minute of tolerance covers the time between the answer and this clock reading on a slow
  // machine.
  EXPECT_LE(std::llabs(std::stoll(secs) - now), 60);
}

TEST(ServerHttp, RawRequestHeads) {
  RunningServer s;
  ASSERT_TRUE(s.server);
  const std::string host = "Host: 127.0.0.1\r\n";
  // Each piece is a separate send, so the first case checks that a head is put together across
  // reads, even when the cut falls inside a line ending. Methods are case-sensitive ("get" gives
  // 404) while header names and host names are not. A missing Host header is accepted, and a Host
  // must match loopback as a whole, not just by its beginning. An Upgrade header without a
  // WebSocket key is served as a plain page request.
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string startsWith;  // empty: closed without a reply
  } cases[] = {
      {"split head", {"GE", "T /tavora/ide", "ntify HTTP/1.1\r\n", "Host: 127.0.0.1\r", "\n\r", "\n"},
       "HTTP/1.1 200 OK\r\nContent-Type: application/json"},
      {"body is ignored", {"GET /nothing HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhello"},
       "HTTP/1.1 404 Not Found"},
      {"HEAD", {"HEAD / HTTP/1.1\r\n" + host + "\r\n"}, "HTTP/1.1 404 Not Found"},
      {"lower-case get", {"get / HTTP/1.1\r\n" + host + "\r\n"}, "HTTP/1.1 404 Not Found"},
      {"no path, GET", {"GET\r\n" + host + "\r\n"}, "HTTP/1.1 404 Not Found"},
      {"path without version", {"GET /\r\n" + host + "\r\n"}, "HTTP/1.1 200 OK\r\nContent-Type: text/html"},
      {"no Host header", {"GET /ui/styles.css HTTP/1.1\r\n\r\n"}, "HTTP/1.1 200 OK\r\nContent-Type: text/css"},
      {"Host in capitals with port", {"GET /ui/styles.css HTTP/1.1\r\nHOST: LocalHost:1\r\n\r\n"}, "HTTP/1.1 200 OK"},
      {"IPv6 loopback Host", {"GET /ui/styles.css HTTP/1.1\r\nHost: [::1]:80\r\n\r\n"}, "HTTP/1.1 200 OK"},
      {"Host that only starts like loopback", {"GET / HTTP/1.1\r\nHost: 127.0.0.1.evil.example\r\n\r\n"},
       "HTTP/1.1 403 Forbidden"},
      {"websocket upgrade without key", {"GET / HTTP/1.1\r\n" + host + "Upgrade: websocket\r\n\r\n"},
       "HTTP/1.1 200 OK\r\nContent-Type: text/html"},
      {"foreign Host on a WebSocket upgrade",
       {"GET /?key=x HTTP/1.1\r\nHost: attacker.example\r\nUpgrade: websocket\r\nSec-WebSocket-Key: a2V5\r\n\r\n"},
       "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"oversized head", {std::string(70000, 'a')}, ""},
  };
  for (const Case& c : cases) {
    // Every case needs its own connection, because the server closes it after one answer or
    // refusal.
    RawClient client;
    ASSERT_TRUE(client.connect(s.ws)) << c.name;
    for (const std::string& piece : c.pieces) {
      ASSERT_TRUE(client.send(piece)) << c.name;
      // The pause gives the server time to read one piece before the next arrives; sent back to
      // back, TCP could join them and the split would not be tested.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::string got = client.readAll(std::chrono::seconds(15));
    // An empty prefix would match any reply through rfind, so the case that must get no reply
    // needs its own comparison.
    if (c.startsWith.empty()) {
      EXPECT_EQ(got, "") << c.name;
    } else {
      EXPECT_EQ(got.rfind(c.startsWith, 0), 0u) << c.name << ": " << got.substr(0, 200);
    }
  }
}

TEST(ServerHttp, SilentClientIsClosedAfterTheHeadTimeout) {
  RunningServer s;
  ASSERT_TRUE(s.server);
  RawClient client;
  ASSERT_TRUE(client.connect(s.ws));
  // The clock starts once connect has returned, slightly after the server may have begun counting,
  // so the measured wait can come out a little short.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.waitClosed(std::chrono::seconds(20)));
  const auto waited = std::chrono::steady_clock::now() - t0;
  // The lower bound tells a timeout from a connection dropped at once; the upper one is the 20
  // seconds allowed to waitClosed.
  EXPECT_GE(waited, std::chrono::seconds(9));
  EXPECT_EQ(client.buffer(), "");
}

}  // namespace
