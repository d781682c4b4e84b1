#pragma once
// Shared pieces of the STU tests: a transport connected to a simulated pad.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "host/devices/stu/stu_interface.h"
#include "host/devices/stu/stu_protocol.h"
#include "tests/support/stu_sim/stu_sim.h"

namespace stutest {

inline std::string hidPathOf(stusim::SimPorts& ports, size_t index) { return ports.listHid().at(index).path; }

// A connected transport over the pad at index.
inline std::unique_ptr<WacomGSS::STU::UsbInterface> connectPad(stusim::SimPorts& ports, size_t index = 0,
                                                               bool withBulk = true) {
  const auto node = ports.listHid().at(index);
  std::string bulk;
  if (withBulk) bulk = ports.nextInterfacePath(node).value_or("");
  auto intf = std::make_unique<WacomGSS::STU::UsbInterface>();
  const std::error_code ec = intf->connect(false, node.path, bulk);
  EXPECT_FALSE(ec) << ec.message();
  return intf;
}

// The set reports of a transfer log, as (id, length, second byte).
struct SetReport {
  uint8_t id;
  size_t length;
  uint8_t first;
  bool operator==(const SetReport&) const = default;
};

inline std::vector<SetReport> setReports(const std::vector<stusim::Transfer>& log) {
  std::vector<SetReport> out;
  for (const auto& t : log)
    if (t.kind == stusim::Transfer::Set) out.push_back({t.bytes[0], t.bytes.size(), t.bytes.size() > 1 ? t.bytes[1] : uint8_t{0}});
  return out;
}

}  // namespace stutest
