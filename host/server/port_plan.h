#pragma once
// Which address and port pair the server uses: the configured pair first,
// then the candidates; a pair another instance of this host serves is
// adopted, one held by another program is passed over.

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tavora {

struct PortPlan {
  std::string bindAddress;
  std::vector<std::pair<int, int>> pairs;  // (ws, wss), tried in order

  std::pair<int, int> selectPorts(const std::function<void(const std::string&)>& log) const;
  bool canBindPort(int port) const;
  bool probeIdentify(int port) const;
};

std::vector<std::pair<int, int>> parseCandidatePorts(const std::string& text);
// Machine policy under "SOFTWARE\TavoraVedoze" over the caller's defaults.
PortPlan loadPortPlan(int defaultWsPort, int defaultWssPort, const std::string& defaultBindAddress);

}  // namespace tavora
