// The simulated host's pads: TAVORA_SIM_SCENARIO lists them before main
// runs, and they stand behind the same ports as real pads.
//
//   TAVORA_SIM_SCENARIO = pad[,pad...]
//   pad   = stu540 | stu430 | stu520 | stu300, then any of:
//     +bulk         a bulk interface follows the HID one
//     +bulkin       ... whose first bulk endpoint is IN
//     +last         the HID interface is the last one of the device
//     +pen          a clear of the screen (a capture start) streams a
//                   scripted signature
//     +unplug       ... and the pad goes away after it
//     +result=ID    the next command ID answers with a failed result code
//     +failget=ID   the next read of feature ID fails with EIO
//     +failset=ID   the next write of feature ID fails with EIO
//     +shortbulk    bulk writes transfer half of what they are given
//   signotec pads are read by sim_host_signotec.cpp, DTU pen displays by
//   sim_host_dtu.cpp.
//
// TAVORA_SIM_TRANSFER_LOG names a file that gets one line per transfer:
// "get ID", "set ID LENGTH BYTES" (the first 16 bytes in hex) or
// "bulk LENGTH", ID in two hex digits.

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/stu_sim/stu_sim.h"

namespace {

using namespace std::chrono_literals;

void streamSignature(stusim::SimPad& pad, bool thenUnplug) {
  // Hover, a stroke, a pen-up (one delivered, one dropped), a sample out of
  // range, a second stroke far away.
  const struct {
    uint16_t x, y, p;
    bool down;
  } script[] = {{100, 100, 0, false},  {1000, 1000, 500, true}, {1010, 1005, 600, true}, {1015, 1010, 0, false},
                {1020, 1015, 0, false}, {2000, 31000, 300, true}, {5000, 3000, 400, true}, {5010, 3010, 450, true}};
  // The host clears the screen once the capture has started.
  uint16_t t = 1;
  for (const auto& s : script) {
    pad.pen(s.x, s.y, s.p, s.down, t++);
    std::this_thread::sleep_for(5ms);
  }
  if (thenUnplug) {
    // Once the host has read the signature.
    pad.waitInputTaken(30s);
    pad.unplug();
  }
}

stusim::PadSpec baseSpec(const std::string& model) {
  if (model == "stu430") return stusim::stu430();
  if (model == "stu520") return stusim::stu520();
  if (model == "stu300") return stusim::stu300();
  return stusim::stu540();
}

uint8_t reportIdOf(const std::string& flag) {
  const size_t eq = flag.find('=');
  return static_cast<uint8_t>(std::strtoul(flag.c_str() + eq + 1, nullptr, 0));
}

std::string transferLine(const stusim::Transfer& t) {
  char b[8];
  std::string line;
  if (t.kind == stusim::Transfer::Bulk) return "bulk " + std::to_string(t.bytes.size());
  std::snprintf(b, sizeof b, "%02x", t.bytes.empty() ? 0 : t.bytes[0]);
  if (t.kind == stusim::Transfer::Get) return std::string("get ") + b;
  line = std::string("set ") + b + " " + std::to_string(t.bytes.size()) + " ";
  for (size_t i = 0; i < t.bytes.size() && i < 16; ++i) {
    std::snprintf(b, sizeof b, "%02x", t.bytes[i]);
    line += b;
  }
  return line;
}

void observe(stusim::SimPad& pad) {
  const char* path = std::getenv("TAVORA_SIM_TRANSFER_LOG");
  if (path == nullptr || *path == '\0') return;
  static std::mutex fileMutex;
  static std::ofstream file(path, std::ios::app);
  pad.observeTransfers([](const stusim::Transfer& t) {
    std::lock_guard lock(fileMutex);
    file << transferLine(t) << '\n' << std::flush;
  });
}

void addPad(stusim::SimPorts& ports, const std::string& text) {
  std::stringstream parts(text);
  std::string model;
  std::getline(parts, model, '+');
  std::vector<std::string> flags;
  for (std::string f; std::getline(parts, f, '+');) flags.push_back(f);
  stusim::PadSpec spec = baseSpec(model);
  for (const std::string& f : flags) {
    if (f == "bulk") spec.bulkInterface = true;
    if (f == "bulkin") spec.bulkEndpoints = {{0x81, true}, {0x02, true}};
    if (f == "last") spec.hidIsLastInterface = true;
  }
  auto pad = ports.add(spec);
  observe(*pad);
  bool pen = false, unplug = false;
  for (const std::string& f : flags) {
    if (f == "pen") pen = true;
    if (f == "unplug") unplug = true;
    if (f == "shortbulk") pad->shortBulkWrites(true);
    if (f.rfind("result=", 0) == 0) pad->failResultOf(reportIdOf(f));
    if (f.rfind("failget=", 0) == 0) pad->failNextTransfer(stusim::Transfer::Get, reportIdOf(f), EIO);
    if (f.rfind("failset=", 0) == 0) pad->failNextTransfer(stusim::Transfer::Set, reportIdOf(f), EIO);
  }
  if (pen) {
    pad->onSet(0x20, [unplug](stusim::SimPad& p) {
      std::thread([self = p.shared_from_this(), unplug] { streamSignature(*self, unplug); }).detach();
    });
  }
}

// Runs before main: the host then finds these pads wherever it lists or
// opens one. The ports live for the whole process.
const bool kInstalled = [] {
  auto* ports = new stusim::SimPorts;
  if (const char* scenario = std::getenv("TAVORA_SIM_SCENARIO")) {
    std::stringstream list(scenario);
    for (std::string pad; std::getline(list, pad, ',');)
      if (!pad.empty() && pad.rfind("signotec", 0) != 0 && pad.rfind("dtu", 0) != 0) addPad(*ports, pad);
  }
  tavora::platform::setStuPortProvider(ports);
  return true;
}();

}  // namespace
