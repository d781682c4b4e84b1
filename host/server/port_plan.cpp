/*
 * Builds an ordered list of port pairs from machine registry values and settles on one by trying
 * to bind each pair and, where that fails, asking whoever holds the port to identify itself.
 * loadPortPlan fills the plan, with parseCandidatePorts reading the text list; selectPorts then
 * walks the pairs in order. The plan holds no sockets: each test opens and closes its own, so the
 * pair returned describes that moment and reserves nothing.
 */
#include "host/server/port_plan.h"

#include <cstdlib>

#include "host/host_settings.h"
#include "host/platform/registry.h"
#include "host/platform/socket.h"

namespace tavora {
namespace {

// Set on sends and receives separately, so it is not a limit for the probe as a whole.
constexpr int kProbeTimeoutMs = 600;
// Texts longer than the policy's read buffer fall back to the default.
constexpr size_t kPolicyTextMax = 1023;
// Checked before each read of up to 1024 bytes, so an answer can end at 5119 bytes at most.
constexpr size_t kProbeMaxBytes = 4096;

bool validPort(long v) { return v >= 1 && v <= 65535; }

}  // namespace

// Keeps the order of the text and any duplicates, and drops bad items one by one:
// "8080:8443,90,0:9443" gives just (8080, 8443), since 90 has no colon and 0 is no valid port.
std::vector<std::pair<int, int>> parseCandidatePorts(const std::string& text) {
  std::vector<std::pair<int, int>> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const size_t colon = item.find(':');
    if (!item.empty() && colon != std::string::npos) {
      // strtol saturates where atoi would overflow; anything out of range
      // is refused below.
      const long ws = std::strtol(item.substr(0, colon).c_str(), nullptr, 10);
      // A side without digits reads as 0, which validPort refuses.
      const long wss = std::strtol(item.substr(colon + 1).c_str(), nullptr, 10);
      if (validPort(ws) && validPort(wss)) out.emplace_back(static_cast<int>(ws), static_cast<int>(wss));
    }
    // The last item has no comma after it, so the exit comes after the item was handled.
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

bool PortPlan::canBindPort(int port) const {
  SOCKET s = net::openTcpSocket();
  if (s == INVALID_SOCKET) return false;
  // With address reuse set, lingering TIME_WAIT connections do not count;
  // a port counts as busy exactly when something listens on it.
  net::setReuseAddress(s);
  // Binding without listening is enough for the test; the socket is closed at once so that the
  // server can bind the port itself.
  const bool ok = net::bindIPv4(s, bindAddress, port);
  closesocket(s);
  return ok;
}

bool PortPlan::probeIdentify(int port) const {
  SOCKET s = net::openTcpSocket();
  if (s == INVALID_SOCKET) return false;
  net::setReceiveTimeoutMs(s, kProbeTimeoutMs);
  net::setSendTimeoutMs(s, kProbeTimeoutMs);
  bool found = false;
  if (net::connectIPv4(s, bindAddress, port)) {
    static const std::string request =
        "GET /tavora/identify HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // A request sent in part counts as no identification.
    if (net::sendSome(s, request.data(), request.size()) == static_cast<long>(request.size())) {
      std::string answer;
      char buf[1024];
      while (answer.size() < kProbeMaxBytes) {
        const int n = net::receiveSome(s, buf, sizeof buf);
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
      }
      // The marker may stand anywhere in the raw answer, headers included, and is looked for even
      // when reading ended early.
      found = answer.find("tavora-vedoze") != std::string::npos;
    }
  }
  closesocket(s);
  return found;
}

PortPlan loadPortPlan(int defaultWsPort, int defaultWssPort, const std::string& defaultBindAddress) {
  using platform::Registry;
  const auto hive = Registry::Hive::Machine;
  PortPlan plan;
  const auto bind = Registry::readString(hive, kHostRegistryKey, "BindAddress");
  plan.bindAddress = bind && !bind->empty() && bind->size() <= kPolicyTextMax ? *bind : defaultBindAddress;
  const auto ws = Registry::readDword(hive, kHostRegistryKey, "HttpPort");
  const auto wss = Registry::readDword(hive, kHostRegistryKey, "HttpsPort");
  // Each port falls back on its own: HttpPort 9000 with HttpsPort 0 gives 9000 and the caller's
  // default for wss.
  const int primaryWs = ws && validPort(static_cast<long>(*ws)) ? static_cast<int>(*ws) : defaultWsPort;
  const int primaryWss = wss && validPort(static_cast<long>(*wss)) ? static_cast<int>(*wss) : defaultWssPort;
  std::vector<std::pair<int, int>> candidates;
  const auto text = Registry::readString(hive, kHostRegistryKey, "CandidatePorts");
  if (text && text->size() <= kPolicyTextMax) candidates = parseCandidatePorts(*text);
  // Used when the policy is unset, too long or yields no valid pair at all.
  if (candidates.empty()) candidates = {{8080, 8443}, {9080, 9443}, {18080, 18443}};
  plan.pairs.emplace_back(primaryWs, primaryWss);
  for (const auto& c : candidates) {
    // Compares the ws port alone: with a primary of 8080, a candidate 8080:9000 is dropped too, so
    // the primary's ws port is not tried twice.
    if (c.first != primaryWs) plan.pairs.push_back(c);
  }
  return plan;
}

std::pair<int, int> PortPlan::selectPorts(const std::function<void(const std::string&)>& log) const {
  auto report = [&](const std::string& text) {
    if (log) log(text);
  };
  const std::pair<int, int> fallback = pairs.empty() ? std::pair<int, int>(8080, 8443) : pairs.front();
  for (const auto& [ws, wss] : pairs) {
    // Both ports must bind; when either fails, the ws port alone decides whether the pair is
    // adopted.
    if (canBindPort(ws) && canBindPort(wss)) return {ws, wss};
    if (probeIdentify(ws)) {
      report("Puerto " + std::to_string(ws) + " en uso por otra instancia Tavora; se adopta (coexistencia/FUS)");
      return {ws, wss};
    }
    report("Puerto " + std::to_string(ws) + " ocupado por otra aplicacion; probando el siguiente candidato...");
  }
  report("Todos los puertos candidatos estan ocupados por otras apps; se usara el par por defecto " +
         std::to_string(fallback.first) + "/" + std::to_string(fallback.second) + " y se reintentara");
  return fallback;
}

}  // namespace tavora
