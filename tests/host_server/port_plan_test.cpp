#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "host/server/port_plan.h"
#include "server_fixture.h"

using namespace servertest;
using tavora::PortPlan;

namespace {

// Another program on a port: it listens and, when told, answers every
// request with a fixed text.
class OtherProgram {
 public:
  // The socket is opened before the thread starts, since serve() uses fd_ at once. Without an
  // answer no thread runs: the kernel still completes connections into the backlog, but nobody
  // replies.
  explicit OtherProgram(std::string answer = "") : answer_(std::move(answer)) {
    fd_ = listenOnLoopback(8, port_);
    if (!answer_.empty()) thread_ = std::thread([this] { serve(); });
  }
  // The thread is joined before the socket is closed, so it can never poll a descriptor number
  // that has been closed or reused.
  ~OtherProgram() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short poll lets the loop see stop_ within about 50 ms even when nobody connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(PortPlan, CandidateTextParsing) {
  using Pairs = std::vector<std::pair<int, int>>;
  // An entry that is not a pair of ports within 1 to 65535 is dropped and the others are kept, as
  // with 70000:1 between good ones. A leading space and trailing text after the number are
  // tolerated, and duplicates stay in order.
  struct Case {
    const char* text;
    Pairs expected;
  } cases[] = {
      {"9080:9443,0:1,nocolon,70000:1,,18080:18443", {{9080, 9443}, {18080, 18443}}},
      {" 9080:9443x", {{9080, 9443}}},
      {"1:65535,1:65536,99999999999999999999:1", {{1, 65535}}},
      {"5:6,5:6", {{5, 6}, {5, 6}}},
      {"", {}},
      {",,,", {}},
      {"abc:def", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(tavora::parseCandidatePorts(c.text), c.expected) << c.text;
}

TEST(PortPlan, SelectionWalksThePairs) {
  OtherProgram silent;                                           // listens, never answers
  OtherProgram foreign("HTTP/1.1 200 OK\r\n\r\n{\"service\":\"x\"}");  // answers, but not as this host
  RunningServer host;                                            // a real instance
  ASSERT_TRUE(host.server);
  const auto [f1, f2] = freePortPair();
  const int f3 = freePort();
  const std::string s = std::to_string(silent.port()), f = std::to_string(foreign.port()),
                    h = std::to_string(host.ws), p1 = std::to_string(f1);
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> pairs;
    std::pair<int, int> expected;
    // One line is expected for each pair passed over, naming its first port even if only the
    // second is taken. A free pair logs nothing.
    std::vector<std::string> lines;
  } cases[] = {
      {"free pair", {{f1, f2}}, {f1, f2}, {}},
      {"silent holder passed over", {{silent.port(), f3}, {f1, f2}}, {f1, f2},
       {"Puerto " + s + " ocupado por otra aplicacion; probando el siguiente candidato..."}},
      {"busy wss names the ws port", {{f1, silent.port()}, {f3, f2}}, {f3, f2},
       {"Puerto " + p1 + " ocupado por otra aplicacion; probando el siguiente candidato..."}},
      {"foreign answer passed over", {{foreign.port(), f3}, {f1, f2}}, {f1, f2},
       {"Puerto " + f + " ocupado por otra aplicacion; probando el siguiente candidato..."}},
      {"another instance is adopted", {{host.ws, silent.port()}, {f1, f2}}, {host.ws, silent.port()},
       {"Puerto " + h + " en uso por otra instancia Tavora; se adopta (coexistencia/FUS)"}},
      {"all busy: the first pair", {{silent.port(), f1}, {foreign.port(), f2}}, {silent.port(), f1},
       {"Puerto " + s + " ocupado por otra aplicacion; probando el siguiente candidato...",
        "Puerto " + f + " ocupado por otra aplicacion; probando el siguiente candidato...",
        "Todos los puertos candidatos estan ocupados por otras apps; se usara el par por defecto " + s + "/" + p1 +
            " y se reintentara"}},
  };
  // In the last case the silent holder and the foreign answer each rule out a pair, so the first
  // pair comes back although it is busy, with a third line saying so. Adoption differs: the
  // running host's pair is returned even though both its ports are in use.
  for (const Case& c : cases) {
    PortPlan plan{"127.0.0.1", c.pairs};
    std::vector<std::string> lines;
    EXPECT_EQ(plan.selectPorts([&](const std::string& l) { lines.push_back(l); }), c.expected) << c.name;
    EXPECT_EQ(lines, c.lines) << c.name;
  }
  // An empty log callback is allowed.
  PortPlan quiet{"127.0.0.1", {{silent.port(), f1}}};
  EXPECT_EQ(quiet.selectPorts({}), std::make_pair(silent.port(), f1));
}

TEST(PortPlan, ProbeAndBindUseLoopbackForHostNames) {
  RunningServer host;
  ASSERT_TRUE(host.server);
  // The host is a name here, not a numeric address. The pair list stays empty because both checks
  // are handed their port directly.
  PortPlan plan{"localhost", {}};
  EXPECT_TRUE(plan.probeIdentify(host.ws));
  // The same port answers the probe and refuses the bind, because the running host is listening on
  // it; a released port gives the opposite results.
  EXPECT_FALSE(plan.canBindPort(host.ws));
  EXPECT_TRUE(plan.canBindPort(freePort()));
  EXPECT_FALSE(plan.probeIdentify(freePort()));
}

}  // namespace
