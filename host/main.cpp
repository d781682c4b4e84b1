#include <cstdio>

int main() {
  std::printf("Tavora Vedoze (host nativo) v2.0.21\n");
  return 1;
}
