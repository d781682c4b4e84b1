#include <cstdio>

int main() {
  std::fprintf(stderr, "tavora_updater: ninguna accion disponible en esta version\n");
  return 2;
}
