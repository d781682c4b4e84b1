#include "support/free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

namespace testsupport {
namespace {

// Without SO_REUSEADDR, as the host binds: a port in TIME_WAIT fails here too.
bool bindable(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(s);
  return ok;
}

}  // namespace

int freeLoopbackPort() {
  // Linux's default ephemeral range starts at 32768; 20000..32767 holds none
  // of the host's own default ports.
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> pick(20000, 32767);
  for (int i = 0; i < 500; ++i) {
    const int port = pick(rng);
    if (bindable(port)) return port;
  }
  return 0;
}

int servePortFrom(const std::string& out) {
  const std::string line = "[serve] Host nativo escuchando en ws://127.0.0.1:";
  const size_t at = out.find(line);
  if (at == std::string::npos) return 0;
  int port = 0;
  for (size_t i = at + line.size(); i < out.size() && out[i] >= '0' && out[i] <= '9' && port < 65536; ++i)
    port = port * 10 + (out[i] - '0');
  return port < 65536 ? port : 0;
}

}  // namespace testsupport
