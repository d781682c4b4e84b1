/*
 * Sets up logging, then takes the named console-owner mutex and serves while holding it. A second
 * instance sleeps on the mutex until the first lets go, then serves in its place.
 */
#include "host/serve_mode.h"

#include <cstdio>

#include "host/hostlog.h"
#include "host/logging_config.h"
#include "host/platform/session/named_mutex.h"
#include "host/platform/signals.h"

namespace tavora {

namespace {
void out(const char* line) {
  std::fputs(line, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}
}  // namespace

int runServeMode(int port, const std::string& accessKey) {
  hostlog::init();
  hostlog::installAsNativeSink();
  hostlog::restoreNativeLevel();
  hostlog::write("INFO", "Host", "Arranque del Host_Nativo (--serve)");

  platform::NamedMutex owner(kConsoleOwnerMutexName);
  if (!owner.valid()) {
    std::fputs("[serve] No se pudo crear el mutex de propiedad de consola.\n", stderr);
    std::fflush(stderr);
    return 1;
  }
  using W = platform::NamedMutex::WaitResult;
  // A zero wait only tries. Abandoned means the previous owner ended without releasing; the lock
  // is ours then too, so it counts as acquired.
  W r = owner.wait(0);
  if (r != W::Acquired && r != W::Abandoned) {
    out("[serve] Otra instancia es la duena de consola; EN ESPERA (dormida) hasta que libere...");
    hostlog::write("INFO", "Host", "En espera de propiedad de consola (dormida)");
    r = owner.wait(platform::NamedMutex::kInfinite);
    if (r != W::Acquired && r != W::Abandoned) {
      // Stopped by a signal while waiting: a clean end, nothing was served.
      return platform::stopRequested() ? 0 : 1;
    }
  }
  out("[serve] Propiedad de consola adquirida.");
  hostlog::write("INFO", "Host", "Propiedad de consola adquirida");
  const int code = serveUntilStopped(port, accessKey);
  // Not reached when serveUntilStopped ends the process itself because connections are unfinished.
  owner.release();
  return code;
}

}  // namespace tavora
