// The server start of serve mode. The local server is not part of this
// build yet, so starting it always fails the way a failed start does.
#include <cstdio>
#include <string>

#include "host/hostlog.h"
#include "host/serve_mode.h"

namespace tavora {

int serveUntilStopped(int port, const std::string& accessKey) {
  (void)accessKey;
  std::fprintf(stderr, "[serve] No se pudo iniciar el servidor en el puerto %d\n", port);
  std::fflush(stderr);
  hostlog::write("ERROR", "Host", "Fallo al iniciar el servidor");
  return 1;
}

}  // namespace tavora
