#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "host/string_util.h"
#include "host/update/http_client.h"
#include "update_fixture.h"

using namespace testsupport;
using tavora::HttpResponse;
using tavora::httpGet;
using tavora::utf8ToWide;
using updatetest::UpdateMachine;
namespace fs = std::filesystem;

namespace {

HttpResponse get(const std::string& url, tavora::HttpBodySink* sink = nullptr) {
  return httpGet(utf8ToWide(url), sink);
}

std::string err(unsigned n) { return "envío/recepción falló (WinHttp err=" + std::to_string(n) + ")"; }

class CollectingSink : public tavora::HttpBodySink {
 public:
  explicit CollectingSink(size_t limit = SIZE_MAX) : limit_(limit) {}
  bool write(const char* data, size_t n) override {
    ++chunks;
    if (got.size() + n > limit_) return false;
    got.append(data, n);
    return true;
  }
  std::string got;
  int chunks = 0;

 private:
  size_t limit_;
};

// Accepts one connection on 127.0.0.1 and keeps its first byte (a SOCKS
// greeting starts with the protocol's version), then closes it.
class FirstByteListener {
 public:
  FirstByteListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 30000) != 1) return;
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      pollfd q{c, POLLIN, 0};
      unsigned char b = 0;
      if (poll(&q, 1, 30000) == 1 && read(c, &b, 1) == 1) first_ = b;
      close(c);
    });
  }
  ~FirstByteListener() {
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  // Waits for the connection's end; -1 when none came.
  int firstByte() {
    if (thread_.joinable()) thread_.join();
    return first_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> first_{-1};
  std::thread thread_;
};

// Sets the flag when the first chunk of the body arrives.
class StoppingSink : public tavora::HttpBodySink {
 public:
  explicit StoppingSink(std::atomic<bool>& stop) : stop_(stop) {}
  bool write(const char*, size_t) override {
    stop_.store(true);
    return true;
  }

 private:
  std::atomic<bool>& stop_;
};

}  // namespace

// Status, body and completeness over http and over https with the test CA
// from the environment; the caller, not the client, judges the status.
TEST(HttpClient, AnswersOverHttpAndHttps) {
  UpdateMachine m;
  HttpStub plain;
  const auto page = m.work / "page.txt";
  writeFile(page, "hello feed");
  writeFile(m.work / "empty.txt", "");
  for (HttpStub* stub : {&plain, m.feed.get()}) {
    stub->setRoute("/ok", {{"body_file", page.string()}});
    stub->setRoute("/empty", {{"body_file", (m.work / "empty.txt").string()}});
    stub->setRoute("/boom", {{"body_file", page.string()}, {"status", 500}});
    struct Case {
      const char* path;
      int status;
      const char* body;
    } cases[] = {{"/ok", 200, "hello feed"}, {"/empty", 200, ""}, {"/boom", 500, "hello feed"}, {"/none", 404, nullptr}};
    for (const auto& c : cases) {
      const auto r = get(stub->url(c.path));
      EXPECT_TRUE(r.ok) << stub->url(c.path) << " " << r.error;
      EXPECT_TRUE(r.complete) << c.path;
      EXPECT_EQ(c.status, r.status) << c.path;
      EXPECT_TRUE(r.error.empty()) << r.error;
      if (c.body) {
        EXPECT_EQ(c.body, r.body) << c.path;
      }
    }
  }
  const auto seen = m.feed->requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ("TavoraVedozeNativeHost/2.0.1", seen.front()["headers"]["User-Agent"]);
}

TEST(HttpClient, FailuresCarryTheirNumbers) {
  UpdateMachine m;
  m.feed->setRoute("/x", {{"repeat", {{"byte", 65}, {"count", 3}}}});
  HttpStub plain;
  const int closedPort = [] {
    HttpStub s;
    return s.port();
  }();
  struct Case {
    std::string url;
    std::string error;
  } cases[] = {
      {"not a url", "URL inválida"},
      {"ftp://127.0.0.1/x", "URL inválida"},
      {"http://[::1/x", "URL inválida"},
      {"http://127.0.0.1:" + std::to_string(closedPort) + "/x", err(12029)},
      // TLS to a server that speaks plain HTTP.
      {"https://127.0.0.1:" + std::to_string(plain.port()) + "/x", err(12175)},
  };
  for (const auto& c : cases) {
    const auto r = get(c.url);
    EXPECT_FALSE(r.ok) << c.url;
    EXPECT_EQ(0, r.status) << c.url;
    EXPECT_EQ(c.error, r.error) << c.url;
    EXPECT_TRUE(r.body.empty());
  }
  // Without the test CA the feed's certificate is not trusted.
  unsetenv("TAVORA_EXTRA_CA_FILE");
  EXPECT_EQ(err(12175), get(m.feed->url("/x")).error);
  setenv("TAVORA_EXTRA_CA_FILE", m.caFile.c_str(), 1);
  EXPECT_EQ("AAA", get(m.feed->url("/x")).body);
}

TEST(HttpClient, RedirectsStopAtTenAndNeverLeaveHttps) {
  UpdateMachine m;
  HttpStub plain;
  const auto page = m.work / "page.txt";
  writeFile(page, "arrived");
  plain.setRoute("/final", {{"body_file", page.string()}});
  m.feed->setRoute("/final", {{"body_file", page.string()}});
  for (int i = 0; i < 10; ++i) {
    const std::string next = i == 9 ? "/final" : "/hop" + std::to_string(i + 1);
    m.feed->setRoute("/hop" + std::to_string(i), {{"redirect", m.feed->url(next)}, {"status", i % 2 ? 301 : 302}});
  }
  m.feed->setRoute("/loop", {{"redirect", m.feed->url("/loop")}});
  m.feed->setRoute("/down", {{"redirect", plain.url("/final")}});
  plain.setRoute("/up", {{"redirect", m.feed->url("/final")}});

  auto r = get(m.feed->url("/hop0"));  // ten redirects
  EXPECT_TRUE(r.ok && r.complete);
  EXPECT_EQ(200, r.status);
  EXPECT_EQ("arrived", r.body);
  r = get(plain.url("/up"));
  EXPECT_EQ("arrived", r.body);
  r = get(m.feed->url("/loop"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(err(12156), r.error);
  // https to http is not followed: the redirect itself is the answer.
  r = get(m.feed->url("/down"));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(302, r.status);
  for (const auto& q : plain.requests()) EXPECT_NE("/final", q["path"]);
}

// A body cut short still comes back (the response arrived) but is marked
// incomplete; a sink that refuses stops the transfer the same way.
TEST(HttpClient, StreamsAndReportsIncompleteBodies) {
  UpdateMachine m;
  m.feed->setRoute("/big", {{"repeat", {{"byte", 66}, {"count", 3 << 20}}}});
  m.feed->setRoute("/cut", {{"repeat", {{"byte", 67}, {"count", 100000}}}, {"cut_after", 4096}});

  CollectingSink all;
  auto r = get(m.feed->url("/big"), &all);
  EXPECT_TRUE(r.ok && r.complete);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(std::string(3 << 20, 'B'), all.got);
  EXPECT_GT(all.chunks, 1);

  r = get(m.feed->url("/cut"));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(200, r.status);
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(std::string(4096, 'C'), r.body);

  CollectingSink small(1000);
  r = get(m.feed->url("/big"), &small);
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.complete);
  EXPECT_LE(small.got.size(), 1000u);
}

TEST(HttpClient, ProxyComesFromTheEnvironment) {
  UpdateMachine m;
  HttpStub proxy;
  const auto page = m.work / "page.txt";
  writeFile(page, "via proxy");
  // Nothing listens on the target port: only the proxy can answer.
  const std::string target = "http://127.0.0.1:9/feed/latest.yml";
  proxy.setRoute(target, {{"body_file", page.string()}});
  setenv("http_proxy", proxy.url("").c_str(), 1);
  auto r = get(target);
  EXPECT_EQ(200, r.status) << r.error;
  EXPECT_EQ("via proxy", r.body);
  ASSERT_EQ(1u, proxy.requests().size());
  EXPECT_EQ(target, proxy.requests()[0]["path"]);

  // no_proxy sends the same request direct.
  setenv("no_proxy", "127.0.0.1", 1);
  r = get(target);
  EXPECT_EQ(err(12029), r.error);
  unsetenv("no_proxy");

  // A value that can't be a proxy means a direct connection.
  HttpStub direct;
  direct.setRoute("/d", {{"body_file", page.string()}});
  for (const char* bad : {"http://", "::::", "gopher://127.0.0.1:1"}) {
    setenv("http_proxy", bad, 1);
    r = get(direct.url("/d"));
    EXPECT_EQ(200, r.status) << bad << " " << r.error;
  }
  unsetenv("http_proxy");
}

// socks4, socks5 and socks5h proxies are honoured like http ones: the
// request goes to the proxy, never direct.
TEST(HttpClient, SocksProxiesAreHonoured) {
  UpdateMachine m;
  HttpStub direct;
  writeFile(m.work / "page.txt", "direct");
  direct.setRoute("/d", {{"body_file", (m.work / "page.txt").string()}});
  m.feed->setRoute("/d", {{"body_file", (m.work / "page.txt").string()}});
  struct Case {
    const char* variable;
    const char* scheme;
    bool https;
    int greeting;
  } cases[] = {{"all_proxy", "socks5", false, 5},
               {"all_proxy", "socks5h", true, 5},
               {"https_proxy", "socks5h", true, 5},
               {"https_proxy", "socks4", true, 4}};
  for (const auto& c : cases) {
    FirstByteListener proxy;
    setenv(c.variable, (std::string(c.scheme) + "://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
    const auto r = get(c.https ? m.feed->url("/d") : direct.url("/d"));
    unsetenv(c.variable);
    EXPECT_NE("direct", r.body) << c.variable << " " << c.scheme;
    EXPECT_EQ(c.greeting, proxy.firstByte()) << c.variable << " " << c.scheme;
  }
  EXPECT_TRUE(direct.requests().empty());
  EXPECT_TRUE(m.feed->requests().empty());
}

// An overall limit ends a request that has not answered as a time-out and
// one whose body is still coming as an incomplete response; a stop flag
// ends it the same way, before or during the transfer.
TEST(HttpClient, TimeLimitAndStopFlagEndTheTransfer) {
  UpdateMachine m;
  m.feed->setRoute("/late", {{"repeat", {{"byte", 69}, {"count", 10}}}, {"sleep", 6}});
  m.feed->setRoute("/trickle", {{"repeat", {{"byte", 70}, {"count", 100}}}, {"trickle", 0.2}});
  const tavora::HttpGetOptions limit{std::chrono::milliseconds(1500), nullptr};

  auto r = httpGet(utf8ToWide(m.feed->url("/late")), nullptr, limit);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(err(12002), r.error);

  r = httpGet(utf8ToWide(m.feed->url("/trickle")), nullptr, limit);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(200, r.status);
  EXPECT_FALSE(r.complete);
  EXPECT_LT(r.body.size(), 100u);

  std::atomic<bool> stop{true};
  r = httpGet(utf8ToWide(m.feed->url("/trickle")), nullptr, {std::chrono::milliseconds(0), &stop});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(tavora::kHttpCancelled, r.error);

  stop.store(false);
  StoppingSink sink(stop);
  r = httpGet(utf8ToWide(m.feed->url("/trickle")), &sink, {std::chrono::milliseconds(0), &stop});
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(tavora::kHttpCancelled, r.error);
}

// 15 s without a byte ends the request; there is no overall limit by default.
TEST(HttpClient, IdleAnswerTimesOut) {
  UpdateMachine m;
  m.feed->setRoute("/slow", {{"repeat", {{"byte", 68}, {"count", 10}}}, {"sleep", 18}});
  const auto r = get(m.feed->url("/slow"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(err(12002), r.error);
}

TEST(HttpClient, RedactsCredentialsFromUrls) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:pw@host.example/a@b", "https://host.example/a@b"},
      {"https://u@h:8443/", "https://h:8443/"},
      {"https://host/path?x=a@b", "https://host/path?x=a@b"},
      {"https://a:b@c@host/", "https://host/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(out, tavora::redactUrl(in)) << in;
}
