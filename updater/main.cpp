#include <cstdio>

#include "host/platform/signals.h"

int main() {
  tavora::platform::ignoreSigpipe();
  std::fprintf(stderr, "tavora_updater: ninguna accion disponible en esta version\n");
  return 2;
}
