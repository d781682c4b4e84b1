/*
 * Starts the host executable with --serve as a child process and judges from its output, day logs
 * and exit code what it does when the requested port is taken. In one test the port's holder never
 * answers, so the host must move to the next candidate pair; in the other a running server answers
 * as another instance, so its pair is adopted. Each test gives the child its own IsolatedEnv,
 * which is also where the logs are read from afterwards.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "host/host_settings.h"
#include "host/platform/registry.h"
#include "server_fixture.h"
#include "support/day_log.h"

using namespace servertest;
using testsupport::ChildProcess;
using tavora::platform::Registry;
using tavora::platform::RegValue;

namespace {

// Something that holds a port: it listens and never answers.
struct Holder {
  // sin_port stays 0 from the zeroed address, so the kernel picks a free port at bind and
  // getsockname reads it back. Binding a fixed number could clash with something else on the
  // machine.
  Holder() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    ::listen(fd, 8);
  }
  ~Holder() { ::close(fd); }
  int fd = -1;
  int port = 0;
};

TEST(ServeMode, MovesOnFromAPortHeldByAnotherProgram) {
  // The candidate pair is free when chosen, but a test running beside this
  // one may take a port of it before the host binds; then try a new pair.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // A new environment for each attempt keeps the log lines of a failed attempt out of the
    // searches made for the next one.
    testsupport::IsolatedEnv env;
    std::filesystem::create_directories(env.dataDir() / "Logs");
    env.apply();
    Holder held;
    const auto [ws, wss] = freePortPair();
    // The fallback pair is written as "ws:wss", so ports 5000 and 5001 would give "5000:5001". It
    // must be stored before the child starts.
    ASSERT_TRUE(Registry::setValue(Registry::Hive::Machine, tavora::kHostRegistryKey, "CandidatePorts",
                                   RegValue::string(std::to_string(ws) + ":" + std::to_string(wss))));
    ChildProcess host({TEST_HOST_EXE, "--serve", "--port", std::to_string(held.port)}, env.vars());
    const std::string listening =
        "[serve] Host nativo escuchando en ws://127.0.0.1:" + std::to_string(ws) + " (Contrato_WebSocket).";
    const bool up = host.waitForOutput(listening, std::chrono::seconds(60));
    auto r = testsupport::runProcess({"curl", "-s", "--max-time", "20",
                                      "http://127.0.0.1:" + std::to_string(ws) + "/tavora/identify"});
    // The host is stopped before its logs are read, so they also cover its shutdown.
    auto end = host.stop(SIGTERM);
    const std::string log = testsupport::allDayLogs(env);
    // Attempts 0 and 1 start over when the host did not come up or had no TLS; attempt 2 falls
    // through, so a lasting failure reaches the assertions below with its output.
    if (attempt < 2 && (!up || log.find("TLS NO disponible") != std::string::npos)) continue;
    ASSERT_TRUE(up) << host.outSoFar() << host.errSoFar();
    EXPECT_NE(r.out.find("\"ports\":{\"http\":" + std::to_string(ws) + ",\"https\":" + std::to_string(wss) + "}"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(end.exitCode, 0) << end.err;
    EXPECT_NE(log.find("[INFO] [Host] Puerto " + std::to_string(held.port) +
                       " ocupado por otra aplicacion; probando el siguiente candidato..."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[INFO] [Host] Servidor escuchando (ws " + std::to_string(ws) + " / wss " +
                       std::to_string(wss) + ", bind 127.0.0.1)"),
              std::string::npos);
    EXPECT_NE(log.find("[INFO] [WsServer] TLS disponible: wss en el puerto " + std::to_string(wss)), std::string::npos)
        << log;
    return;
  }
}

TEST(ServeMode, AdoptsThePairOfAnotherInstance) {
  // This server has to stay alive until the child has exited, because the child probes its port.
  RunningServer other;  // another host instance answering the identify probe
  ASSERT_TRUE(other.server);
  testsupport::IsolatedEnv env;
  std::filesystem::create_directories(env.dataDir() / "Logs");
  auto r = testsupport::runProcess({TEST_HOST_EXE, "--serve", "--port", std::to_string(other.ws)}, env.vars(),
                                   std::chrono::seconds(60));
  // The pair is adopted. Two listeners cannot share one port here, so the
  // start then fails the way any failed start does.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("[serve] No se pudo iniciar el servidor en el puerto " + std::to_string(other.ws)),
            std::string::npos)
      << r.err;
  const std::string log = testsupport::allDayLogs(env);
  EXPECT_NE(log.find("[INFO] [Host] Puerto " + std::to_string(other.ws) +
                     " en uso por otra instancia Tavora; se adopta (coexistencia/FUS)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[ERROR] [Host] Fallo al iniciar el servidor"), std::string::npos);
}

}  // namespace
