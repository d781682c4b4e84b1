#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "server_fixture.h"
#include "support/chromium.h"

using namespace servertest;
using testsupport::chromiumArgs;

namespace {

// A tiny web site of the test's own on loopback: it serves the page at "/"
// and records what the page reports at "/report?...".
class PageSite {
 public:
  explicit PageSite(std::string page = "") : page_(std::move(page)) {
    fd_ = listenOnLoopback(16, port_);
    thread_ = std::thread([this] { run(); });
  }
  ~PageSite() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  void setPage(std::string page) {
    std::lock_guard<std::mutex> hold(mutex_);
    page_ = std::move(page);
  }
  // Waits (bounded) for the page's report.
  std::string waitReport(std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> hold(mutex_);
        if (!report_.empty()) return report_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
  }
  // The last report so far ("" before any).
  std::string report() {
    std::lock_guard<std::mutex> hold(mutex_);
    return report_;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      timeval tv{2, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      // A socket the browser opened ahead and never used gets no answer: a
      // response it did not ask for would spoil the request it sends later.
      if (req.empty()) {
        ::close(c);
        continue;
      }
      const std::string line = req.substr(0, req.find("\r\n"));
      std::string body = "ok", type = "text/plain";
      if (line.rfind("GET /report?", 0) == 0) {
        std::lock_guard<std::mutex> hold(mutex_);
        report_ = line.substr(12, line.rfind(' ') - 12);
      } else if (line.rfind("GET / ", 0) == 0) {
        std::lock_guard<std::mutex> hold(mutex_);
        body = page_;
        type = "text/html";
      }
      const std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      ::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  std::string page_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::string report_;
};

// The page connects, sends two commands and reports every message it got,
// then what a wrong key gives.
std::string pageFor(int wsPort, const std::string& key) {
  return R"(<!DOCTYPE html><html><body><script>
const seen = [];
function report() { const t = JSON.stringify(seen); (function send() { fetch('/report?' + encodeURIComponent(t)).catch(() => setTimeout(send, 100)); })(); }
const ws = new WebSocket('ws://127.0.0.1:)" +
         std::to_string(wsPort) + "/?key=" + key + R"(');
ws.onmessage = (e) => {
  seen.push(JSON.parse(e.data));
  if (seen.length === 2) {
    ws.send(JSON.stringify({type: 'getVersion', id: 41}));
    ws.send(JSON.stringify({type: 'getStatus', id: 42}));
  }
  if (seen.length === 4) {
    ws.close();
    const bad = new WebSocket('ws://127.0.0.1:)" +
         std::to_string(wsPort) + R"(/?key=wrong');
    bad.onclose = (c) => { seen.push({closeCode: c.code, closeReason: c.reason}); report(); };
  }
};
ws.onerror = () => { seen.push({error: true}); report(); };
</script></body></html>)";
}

std::string decodeReport(const std::string& encoded) {
  std::string text;
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%' && i + 2 < encoded.size()) {
      text.push_back(static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      text.push_back(encoded[i]);
    }
  }
  return text;
}

// The page's own origin is listed in Server.AllowedOrigins when a trusted
// settings.json can be made (as root); otherwise no restriction applies and
// every origin is allowed.
TEST(ServerBrowser, ChromiumPageTalksOverTheWebSocket) {
  if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  PageSite site;
  const std::string origin = "http://127.0.0.1:" + std::to_string(site.port());
  RunningServer s(kTestKey, R"({"Server":{"AllowedOrigins":[")" + origin + R"("]}})");
  ASSERT_TRUE(s.server);
  site.setPage(pageFor(s.ws, kTestKey));
  testsupport::TempDir profile;
  testsupport::ChildProcess browser(chromiumArgs(profile, origin + "/"));
  const std::string encoded = site.waitReport(std::chrono::seconds(90));
  ASSERT_FALSE(encoded.empty()) << browser.errSoFar();
  const std::string text = decodeReport(encoded);
  const nlohmann::json seen = nlohmann::json::parse(text);
  ASSERT_EQ(seen.size(), 5u) << text;
  EXPECT_EQ(seen[0]["type"], "connected");
  EXPECT_EQ(seen[0]["protocol"], "ws");
  EXPECT_EQ(seen[1], nlohmann::json::parse(R"({"data":{"count":1},"type":"clientsCount"})"));
  EXPECT_EQ(seen[2]["type"], "getVersionResponse");
  EXPECT_EQ(seen[2]["id"], 41);
  EXPECT_EQ(seen[3]["type"], "status");
  EXPECT_EQ(seen[3]["id"], 42);
  EXPECT_EQ(seen[4]["closeCode"], 1008);
  EXPECT_EQ(seen[4]["closeReason"], "Clave de acceso inválida");
}

TEST(ServerBrowser, ChromiumPageOfARefusedOriginGetsNoConnection) {
  if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  PageSite site;
  RunningServer s(kTestKey, R"({"Server":{"AllowedOrigins":["https://app.example"]}})");
  if (!s.trustedSettings) GTEST_SKIP() << "a trusted settings.json needs root";
  ASSERT_TRUE(s.server);
  site.setPage(pageFor(s.ws, kTestKey));
  testsupport::TempDir profile;
  testsupport::ChildProcess browser(chromiumArgs(profile, "http://127.0.0.1:" + std::to_string(site.port()) + "/"));
  const std::string encoded = site.waitReport(std::chrono::seconds(90));
  ASSERT_FALSE(encoded.empty()) << browser.errSoFar();
  EXPECT_EQ(nlohmann::json::parse(decodeReport(encoded)), nlohmann::json::parse(R"([{"error":true}])"));
}

// A page that opens `count` WebSockets and reports "held" once each was
// greeted, then how the first of them to end was closed; `before` goes
// into the page ahead of its script (frames of other origins).
std::string holderPage(int wsPort, int count, const std::string& before = "") {
  return "<!DOCTYPE html><html><body>" + before + R"(<script>
function report(t) { fetch('/report?' + encodeURIComponent(t)).catch(() => setTimeout(() => report(t), 100)); }
let greeted = 0, ended = false;
for (let i = 0; i < )" + std::to_string(count) + R"(; ++i) {
  const ws = new WebSocket('ws://127.0.0.1:)" + std::to_string(wsPort) + "/?key=" + kTestKey + R"(');
  ws.onmessage = (e) => {
    if (JSON.parse(e.data).type === 'connected' && ++greeted === )" + std::to_string(count) + R"() report('held');
  };
  ws.onclose = (c) => { if (!ended) { ended = true; report('closed ' + c.code + ' ' + c.reason); } };
}
</script></body></html>)";
}

// One page with frames of two more origins holds 16 connections for each of
// the three, all 48 that pages may have; a page of a fourth origin still
// connects, and one of the first page's connections makes room with 1013.
TEST(ServerBrowser, PageWithFramesOfManyOriginsCannotKeepAnotherPageOut) {
  if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  PageSite top, left, right, other;
  RunningServer s;
  ASSERT_TRUE(s.server);
  const auto at = [](const PageSite& site) { return "http://127.0.0.1:" + std::to_string(site.port()) + "/"; };
  left.setPage(holderPage(s.ws, 16));
  right.setPage(holderPage(s.ws, 16));
  const auto frame = [&](const PageSite& site) { return "<iframe src=\"" + at(site) + "\"></iframe>"; };
  top.setPage(holderPage(s.ws, 16, frame(left) + frame(right)));
  testsupport::TempDir profile, otherProfile;
  testsupport::ChildProcess browser(chromiumArgs(profile, at(top)));
  for (PageSite* site : {&top, &left, &right})
    ASSERT_EQ(site->waitReport(std::chrono::seconds(90)), "held")
        << "top " << top.report() << ", left " << left.report() << ", right " << right.report() << ", connection threads "
        << s.server->unfinishedConnections() << "\n"
        << browser.errSoFar();

  other.setPage(holderPage(s.ws, 1));
  testsupport::ChildProcess otherBrowser(chromiumArgs(otherProfile, at(other)));
  EXPECT_EQ(other.waitReport(std::chrono::seconds(90)), "held") << otherBrowser.errSoFar();
  // Exactly the room one newcomer needs was made, in the holders' page.
  std::string closed;
  for (int i = 0; i < 1800 && closed.empty(); ++i) {
    for (PageSite* site : {&top, &left, &right})
      if (site->report() != "held") closed += site->report();
    if (closed.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(decodeReport(closed), "closed 1013 Try Again Later");
  EXPECT_EQ(other.report(), "held");
}

}  // namespace
