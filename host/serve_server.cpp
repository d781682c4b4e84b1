// The server start of serve mode: the port plan, then the local server,
// served until a stop signal ends it.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/hostlog.h"
#include "host/native_logger.h"
#include "host/platform/signals.h"
#include "host/serve_mode.h"
#include "host/server/port_plan.h"
#include "host/server/ws_server.h"

namespace tavora {

int serveUntilStopped(int port, const std::string& accessKey) {
  const PortPlan plan = loadPortPlan(port, port + 363, "127.0.0.1");
  const auto [ws, wss] = plan.selectPorts([](const std::string& line) { hostlog::write("INFO", "Host", line); });

  WsServer server(ws, wss, plan.bindAddress, accessKey);
  if (!server.start()) {
    std::fprintf(stderr, "[serve] No se pudo iniciar el servidor en el puerto %d\n", ws);
    std::fflush(stderr);
    hostlog::write("ERROR", "Host", "Fallo al iniciar el servidor");
    return 1;
  }
  std::printf("[serve] Host nativo escuchando en ws://%s:%d (Contrato_WebSocket).\n", plan.bindAddress.c_str(), ws);
  std::fflush(stdout);
  hostlog::write("INFO", "Host",
                 "Servidor escuchando (ws " + std::to_string(ws) + " / wss " + std::to_string(wss) + ", bind " +
                     plan.bindAddress + ")");
  platform::setStopHandler([&server] { server.stop(); });
  server.wait();
  // The handler must not outlive the server it refers to.
  platform::setStopHandler([] {});
  server.stop();
  const int unfinished = server.unfinishedConnections();
  if (unfinished > 0) {
    hostlog::write("WARN", "Host",
                   "Cierre con " + std::to_string(unfinished) + " petición(es) en curso interrumpida(s)");
  }
  hostlog::write("INFO", "Host", "Servidor detenido");
  if (unfinished > 0) {
    // Those threads still use the library, OpenSSL and the settings cache:
    // no exit-time destructor may run under them. The logger's queue is
    // delivered first; the file lines are written one write each.
    NativeLogger::instance().flush();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace tavora
