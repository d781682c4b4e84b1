/*
 * Checks the rules that decide who may talk to the server and where it listens. The first test
 * sends requests with different origins to a running server whose settings list one allowed
 * origin, the second calls the origin and header helpers directly, and the third writes registry
 * values and compares the port plan loaded from them.
 */
#include <gtest/gtest.h>

#include "host/host_settings.h"
#include "host/platform/registry.h"
#include "host/server/http_endpoint.h"
#include "host/server/port_plan.h"
#include "server_fixture.h"

using namespace servertest;
using tavora::platform::Registry;
using tavora::platform::RegValue;

namespace {

// Reads until the server closes, then keeps the head with its final blank line, so text in a body
// cannot satisfy a search for a header.
std::string headOf(RawClient& c, const std::string& request) {
  c.send(request);
  const std::string all = c.readAll();
  return all.substr(0, all.find("\r\n\r\n") + 4);
}

TEST(ServerOrigins, ConfiguredOriginsGateTheWebSocketAndCors) {
  // The listed origin differs from the one browsers send in case, trailing slash and space, and
  // must still match. The number and the empty string beside it must not spoil the list or let
  // other origins in.
  RunningServer s(kTestKey, R"({"Server":{"AllowedOrigins":["HTTPS://App.Example/ ", 7, ""]}})");
  if (!s.trustedSettings) GTEST_SKIP() << "a trusted settings.json needs root";
  ASSERT_TRUE(s.server);
  // The server's own origin is not in the list, yet it is expected to be allowed.
  const std::string local = "http://127.0.0.1:" + std::to_string(s.ws);
  struct Case {
    std::string origin;
    std::string path;
    std::string allowLines;  // what the response carries about origins
  } cases[] = {
      {"https://app.example", "/ui/styles.css",
       "Access-Control-Allow-Origin: https://app.example\r\nVary: Origin\r\n"},
      {"https://app.example", "/", "Access-Control-Allow-Origin: https://app.example\r\nVary: Origin\r\n"},
      {local, "/nothing", "Access-Control-Allow-Origin: " + local + "\r\nVary: Origin\r\n"},
      {"https://other.example", "/ui/styles.css", ""},
      {"", "/ui/status.js", ""},
  };
  for (const Case& c : cases) {
    RawClient client;
    ASSERT_TRUE(client.connect(s.ws));
    // An empty origin leaves the header out altogether instead of sending it without a value.
    const std::string head = headOf(
        client, "GET " + c.path + " HTTP/1.1\r\n" + (c.origin.empty() ? "" : "Origin: " + c.origin + "\r\n") + "\r\n");
    const bool hasAllow = head.find("Access-Control-Allow-Origin") != std::string::npos;
    if (c.allowLines.empty()) {
      EXPECT_FALSE(hasAllow) << c.origin << c.path << head;
    } else {
      EXPECT_NE(head.find(c.allowLines), std::string::npos) << c.origin << c.path << head;
    }
  }
  RawClient refused;
  ASSERT_TRUE(refused.connect(s.ws));
  // The access key is the right one, so the 403 can only come from the origin, and it arrives in
  // place of the upgrade.
  refused.send("GET " + s.keyPath() +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               "Origin: https://other.example\r\n\r\n");
  EXPECT_EQ(refused.readAll(), "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  RawClient listed;
  EXPECT_TRUE(listed.wsHandshake(s.ws, s.keyPath(), "Origin: https://app.example\r\n"));
  RawClient own;
  EXPECT_TRUE(own.wsHandshake(s.ws, s.keyPath(), "Origin: " + local + "\r\n"));
  // A client that sends no Origin is let in on its key alone, even with a list configured.
  RawClient none;
  EXPECT_TRUE(none.wsHandshake(s.ws, s.keyPath()));
}

TEST(ServerOrigins, OriginRuleHelpers) {
  // Case, trailing slashes and trailing blanks are normalised, in whatever mix they come; a
  // leading blank is kept.
  EXPECT_EQ(tavora::canonicalOrigin("HTTP://LocalHost:8080/ \t/"), "http://localhost:8080");
  EXPECT_EQ(tavora::canonicalOrigin(" x"), " x");
  // An empty list means "*". Otherwise a match returns the origin as the request spelled it, and a
  // missing or unlisted origin returns an empty string.
  EXPECT_EQ(tavora::chooseAllowOrigin({}, "https://a"), "*");
  EXPECT_EQ(tavora::chooseAllowOrigin({"https://a"}, ""), "");
  EXPECT_EQ(tavora::chooseAllowOrigin({"https://a"}, "HTTPS://A/"), "HTTPS://A/");
  EXPECT_EQ(tavora::chooseAllowOrigin({"https://a"}, "https://b"), "");
  std::string t = "aXa";
  tavora::replaceAll(t, "a", "aa");
  EXPECT_EQ(t, "aaXaa");
  tavora::replaceAll(t, "", "z");
  EXPECT_EQ(t, "aaXaa");
  // Blanks before a value are dropped and those after it stay. "Origin :x" has a space before the
  // colon, so it is not taken as an Origin header and does not replace the first value.
  const auto h = tavora::parseRequestHead("GET /p HTTP/1.1\r\norigin:   https://o \r\nOrigin :x\r\nUPGRADE: WebSocket\r\n\r\n");
  EXPECT_EQ(h.origin, "https://o ");
  EXPECT_EQ(h.upgrade, "websocket");
}

TEST(PortPlanPolicy, RegistryValuesOverTheDefaults) {
  using Pairs = std::vector<std::pair<int, int>>;
  // The first pair comes from the policy ports or the default: 9000 gives 9000 and 9000 + 363 =
  // 9363. A port that is out of range or not a dword falls back to the default. Valid candidates
  // replace the built-in fallback pairs, and one that repeats the first ws port is dropped, so
  // "7000:1,7100:7143" after 7000 adds just 7100:7143. With no valid candidate the built-in pairs
  // return.
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, RegValue>> values;
    int defaultWs;
    std::string bind;
    Pairs pairs;
  } cases[] = {
      {"no values", {}, 8080, "127.0.0.1", {{8080, 8443}, {9080, 9443}, {18080, 18443}}},
      {"--port 9000", {}, 9000, "127.0.0.1", {{9000, 9363}, {8080, 8443}, {9080, 9443}, {18080, 18443}}},
      {"ports out of range or mistyped",
       {{"HttpPort", RegValue::dword(0)}, {"HttpsPort", RegValue::dword(70000)}},
       8080, "127.0.0.1", {{8080, 8443}, {9080, 9443}, {18080, 18443}}},
      {"port as a string", {{"HttpPort", RegValue::string("9100")}}, 8080, "127.0.0.1",
       {{8080, 8443}, {9080, 9443}, {18080, 18443}}},
      {"policy pair and candidates",
       {{"HttpPort", RegValue::dword(7000)}, {"HttpsPort", RegValue::dword(7443)},
        {"CandidatePorts", RegValue::string("7000:1,7100:7143")}},
       8080, "127.0.0.1", {{7000, 7443}, {7100, 7143}}},
      {"only the primary ws port", {{"CandidatePorts", RegValue::string("8080:9999")}}, 8080, "127.0.0.1",
       {{8080, 8443}}},
      {"nothing valid", {{"CandidatePorts", RegValue::expandString("x,0:0")}}, 8080, "127.0.0.1",
       {{8080, 8443}, {9080, 9443}, {18080, 18443}}},
      {"host name kept", {{"BindAddress", RegValue::string("localhost")}}, 8080, "localhost",
       {{8080, 8443}, {9080, 9443}, {18080, 18443}}},
      {"overlong bind address", {{"BindAddress", RegValue::string(std::string(2000, '1'))}}, 8080, "127.0.0.1",
       {{8080, 8443}, {9080, 9443}, {18080, 18443}}},
  };
  for (const Case& c : cases) {
    // A new environment for each case keeps registry values of one case from reaching the next.
    testsupport::IsolatedEnv env;
    env.apply();
    for (const auto& [name, value] : c.values) {
      ASSERT_TRUE(Registry::setValue(Registry::Hive::Machine, tavora::kHostRegistryKey, name, value)) << c.name;
    }
    const tavora::PortPlan plan = tavora::loadPortPlan(c.defaultWs, c.defaultWs + 363, "127.0.0.1");
    EXPECT_EQ(plan.bindAddress, c.bind) << c.name;
    // The comparison includes the order of the pairs, which is the order of preference.
    EXPECT_EQ(plan.pairs, c.pairs) << c.name;
  }
}

}  // namespace
