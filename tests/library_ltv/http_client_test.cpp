#include <gtest/gtest.h>

#include <chrono>

#include "platform/http_client.h"
#include "support/http_stub.h"

using vpc::platform::http_exchange;
using vpc::platform::HttpFailure;
using vpc::platform::HttpRequest;
using testsupport::HttpStub;

namespace {

std::string text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

HttpRequest get(const std::string& url, std::size_t max = 1 << 20) {
  HttpRequest r;
  r.url = url;
  r.max_body = max;
  r.timeout = std::chrono::seconds(10);
  return r;
}

}  // namespace

TEST(HttpClient, GetsBodyAndCutsItAtTheBound) {
  HttpStub stub;
  testsupport::writeFile(stub.dir() / "hello", "hello world");
  stub.setRoutes({{"/hello", {{"body_file", (stub.dir() / "hello").string()}}},
                  {"/big", {{"repeat", {{"byte", 65}, {"count", 300000}}}}}});

  auto r = http_exchange(get(stub.url("/hello")));
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(text(r.body), "hello world");
  EXPECT_FALSE(r.truncated);

  r = http_exchange(get(stub.url("/big"), 1000));
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.body.size(), 1000u);
  EXPECT_TRUE(r.truncated);
}

TEST(HttpClient, PostsBodyWithHeaders) {
  HttpStub stub;
  testsupport::writeFile(stub.dir() / "ok", "ok");
  stub.setRoute("/p", {{"body_file", (stub.dir() / "ok").string()}});
  const std::vector<std::uint8_t> body(3000, 7);  // large enough for curl to want 100-continue
  HttpRequest r = get(stub.url("/p"));
  r.post = true;
  r.body = body;
  r.headers = {{"Content-Type", "application/timestamp-query"}, {"Accept", "application/timestamp-reply"}};
  auto res = http_exchange(r);
  ASSERT_TRUE(res.ok()) << res.error;
  auto seen = stub.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["body_length"], 3000);
  EXPECT_EQ(seen[0]["headers"]["Content-Type"], "application/timestamp-query");
  EXPECT_EQ(seen[0]["headers"]["Accept"], "application/timestamp-reply");
  EXPECT_FALSE(seen[0]["headers"].contains("Expect"));
}

TEST(HttpClient, FailuresAreReportedAsRequestFailures) {
  int closed_port = 0;
  {
    HttpStub gone;
    closed_port = gone.port();
  }
  HttpStub stub;
  stub.setRoutes({{"/drop", {{"drop", true}}}, {"/slow", {{"sleep", 5}, {"repeat", {{"byte", 1}, {"count", 1}}}}},
                  {"/err", {{"status", 500}, {"repeat", {{"byte", 1}, {"count", 10}}}}}});
  struct Case {
    std::string url;
    std::string error_has;
  };
  const Case cases[] = {
      {stub.url("/missing"), "HTTP status 404"},
      {stub.url("/err"), "HTTP status 500"},
      {stub.url("/drop"), ""},
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/x", ""},
      {"ftp://127.0.0.1/x", "only http and https"},
      {"file:///etc/passwd", "only http and https"},
  };
  for (const auto& c : cases) {
    auto r = http_exchange(get(c.url));
    EXPECT_EQ(r.failure, HttpFailure::Request) << c.url;
    EXPECT_NE(r.error.find(c.error_has), std::string::npos) << c.url << ": " << r.error;
    EXPECT_TRUE(r.body.empty());
  }

  auto req = get(stub.url("/slow"));
  req.timeout = std::chrono::milliseconds(600);
  const auto start = std::chrono::steady_clock::now();
  auto r = http_exchange(req);
  EXPECT_FALSE(r.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST(HttpClient, FollowsAtMostFiveRedirects) {
  HttpStub stub;
  testsupport::writeFile(stub.dir() / "end", "end");
  nlohmann::json routes = {{"/r0", {{"body_file", (stub.dir() / "end").string()}}}};
  for (int i = 1; i <= 6; ++i) {
    routes["/r" + std::to_string(i)] = {{"redirect", stub.url("/r" + std::to_string(i - 1))}};
  }
  stub.setRoutes(routes);

  auto r = http_exchange(get(stub.url("/r5")));
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(text(r.body), "end");

  r = http_exchange(get(stub.url("/r6")));
  EXPECT_EQ(r.failure, HttpFailure::Request);
  EXPECT_NE(r.error.find("too many redirects"), std::string::npos) << r.error;
}

TEST(HttpClient, RedirectKeepsOrDropsThePostAsTheStatusSays) {
  HttpStub stub;
  HttpStub other;
  testsupport::writeFile(stub.dir() / "end", "end");
  testsupport::writeFile(other.dir() / "end", "end");
  stub.setRoutes({{"/end", {{"body_file", (stub.dir() / "end").string()}}},
                  {"/307", {{"redirect", stub.url("/end")}, {"status", 307}}},
                  {"/302", {{"redirect", stub.url("/end")}, {"status", 302}}},
                  {"/away", {{"redirect", other.url("/end")}, {"status", 307}}},
                  {"/ftp", {{"redirect", "ftp://127.0.0.1/x"}}}});
  other.setRoute("/end", {{"body_file", (other.dir() / "end").string()}});
  const std::vector<std::uint8_t> body = {1, 2, 3};
  auto post = [&](const std::string& path) {
    HttpRequest r = get(stub.url(path));
    r.post = true;
    r.body = body;
    r.headers = {{"Authorization", "Basic dTpw"}};
    return http_exchange(r);
  };

  ASSERT_TRUE(post("/307").ok());
  ASSERT_TRUE(post("/302").ok());
  auto seen = stub.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1]["method"], "POST");
  EXPECT_EQ(seen[1]["body_length"], 3);
  EXPECT_EQ(seen[1]["headers"]["Authorization"], "Basic dTpw");
  EXPECT_EQ(seen[3]["method"], "GET");

  // Credentials stay with the origin they were given for.
  ASSERT_TRUE(post("/away").ok());
  auto there = other.requests();
  ASSERT_EQ(there.size(), 1u);
  EXPECT_EQ(there[0]["method"], "POST");
  EXPECT_FALSE(there[0]["headers"].contains("Authorization"));

  auto r = post("/ftp");
  EXPECT_EQ(r.failure, HttpFailure::Request);
  EXPECT_NE(r.error.find("refused"), std::string::npos) << r.error;
}

TEST(HttpClient, RedirectRules) {
  struct Case {
    const char* from;
    const char* to;
    bool allowed;
  };
  const Case cases[] = {
      {"http://a/x", "http://b/y", true},    {"http://a/x", "https://b/y", true},
      {"https://a/x", "https://b/y", true},  {"https://a/x", "http://a/y", false},
      {"HTTPS://a/x", "HTTP://a/y", false},  {"http://a/x", "ftp://a/y", false},
      {"http://a/x", "file:///etc/passwd", false}, {"http://a/x", "ldap://a/y", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vpc::platform::redirect_allowed(c.from, c.to), c.allowed) << c.from << " -> " << c.to;
  }
}

TEST(HttpClient, RedactsCredentialsFromUrls) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"https://user:secret@tsa.example/ts", "https://tsa.example/ts"},
      {"http://user@tsa.example:8080/ts?a=b", "http://tsa.example:8080/ts?a=b"},
      {"http://u:p@ss@host/x", "http://host/x"},
      {"http://host/path@not-userinfo", "http://host/path@not-userinfo"},
      {"http://host/x?q=a@b", "http://host/x?q=a@b"},
      {"http://host", "http://host"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(vpc::platform::redact_url(c.in), c.out) << c.in;
}
