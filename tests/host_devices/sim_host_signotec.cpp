// The simulated host's signotec pads: the entries of TAVORA_SIM_SCENARIO
// that start with "signotec" become pads of a simulated pad library,
// installed before main runs.
//
//   pad = signotec, then any of:
//     +type=N         the pad type code (23, an Omega, when not given)
//     +serial=TEXT    the serial number
//     +display=WxH    the display size the open pad reports
//     +infofail       the pad's information query fails
//     +openfail       opening a pad fails
//     +noimage        the signature image is never produced
//     +confirmfail, +cancelfail, +stopfail, +loadfail
//                     the next such call fails
//     +erasefail=N    the next N erases fail
//     +sign=N         once a signature starts, a scripted signature is
//                     written and the N-th overlay button pressed
//     +firma          once the first document is shown, its buttons in
//                     place, the pad's sign button is pressed
//     +unplug         the pad goes away after the scripted signature (or,
//                     without one, right as it is opened)
//
// TAVORA_SIM_PAD_CALLS names a file that gets one line per library call.

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "host/string_util.h"
#include "tests/support/signotec_sim/signotec_sim.h"

namespace {

struct Script {
  int signButton = -1;
  bool firma = false;
  bool unplug = false;
  int32_t displayHeight = 800;
};

// Written as soon as the pad's signature starts: the host tells the page
// before it hands on any sample.
void writeSignature(signotecsim::SimPadLibrary& lib, const Script& script) {
  const int32_t samples[][3] = {{300, 200, 0}, {310, 205, 420}, {330, 215, 610}, {360, 230, 580}, {380, 240, 0}};
  int32_t t = 1000;
  for (const auto& s : samples) {
    lib.pen(s[0], s[1], s[2], t);
    t += 10;
  }
  // Events go out one by one in order: the press comes after the points.
  lib.pressOverlayButton(static_cast<size_t>(script.signButton));
  if (script.unplug) {
    // Once the host has handled the press, or it would find no pad.
    lib.waitForEvents();
    lib.unplug();
  }
}

void addPad(signotecsim::SimPadLibrary& lib, const std::string& text, Script& script) {
  std::stringstream parts(text);
  std::string name;
  std::getline(parts, name, '+');
  signotecsim::PadSpec spec;
  signotecsim::Faults faults = lib.faults();
  for (std::string f; std::getline(parts, f, '+');) {
    const size_t eq = f.find('=');
    const std::string key = f.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : f.substr(eq + 1);
    if (key == "type") spec.type = std::atoi(value.c_str());
    if (key == "serial") spec.serial = tavora::utf8ToWide(value);
    if (key == "display") {
      spec.displayWidth = std::atoi(value.c_str());
      const size_t x = value.find('x');
      if (x != std::string::npos) spec.displayHeight = std::atoi(value.c_str() + x + 1);
    }
    if (key == "infofail") spec.infoFails = true;
    if (key == "openfail") faults.openFails = true;
    if (key == "noimage") faults.noImage = true;
    if (key == "confirmfail") faults.confirmFails = 1;
    if (key == "cancelfail") faults.cancelFails = 1;
    if (key == "stopfail") faults.stopFails = 1;
    if (key == "loadfail") faults.loadFails = 1;
    if (key == "erasefail") faults.eraseFails = value.empty() ? 1 : std::atoi(value.c_str());
    if (key == "sign") script.signButton = std::atoi(value.c_str());
    if (key == "firma") script.firma = true;
    if (key == "unplug") script.unplug = true;
  }
  script.displayHeight = spec.displayHeight;
  lib.setFaults(faults);
  lib.addPad(std::move(spec));
}

void observe(signotecsim::SimPadLibrary& lib, const Script& script) {
  const char* path = std::getenv("TAVORA_SIM_PAD_CALLS");
  auto file = std::make_shared<std::ofstream>();
  if (path != nullptr && *path != '\0') file->open(path, std::ios::app);
  auto fileMutex = std::make_shared<std::mutex>();
  auto loaded = std::make_shared<std::atomic<bool>>(false);
  auto pressed = std::make_shared<std::atomic<bool>>(false);
  auto opened = std::make_shared<std::atomic<bool>>(false);
  lib.observeCalls([&lib, script, file, fileMutex, loaded, pressed, opened](const std::string& call) {
    {
      std::lock_guard lock(*fileMutex);
      if (file->is_open()) *file << call << '\n' << std::flush;
    }
    if (script.signButton >= 0 && call == "STSignatureStart()") {
      std::thread([&lib, script] { writeSignature(lib, script); }).detach();
    }
    if (script.firma && call.rfind("STPDFLoad(", 0) == 0) loaded->store(true);
    // Pen scrolling comes on last, once the view and its button bar are set:
    // a press before that would find no button, or the host's bar half made.
    if (script.firma && call == "STSensorSetPenScrollingEnabled(1)" && loaded->load() && !pressed->exchange(true)) {
      const int32_t h = script.displayHeight;
      lib.pressAt(10, h - h * 15 / 100 + 10);
    }
    // Before the host has even finished connecting.
    if (script.unplug && script.signButton < 0 && call.rfind("STDeviceOpen(", 0) == 0 && !opened->exchange(true))
      lib.unplug();
  });
}

const bool kInstalled = [] {
  auto* lib = new signotecsim::SimPadLibrary;
  Script script;
  if (const char* scenario = std::getenv("TAVORA_SIM_SCENARIO")) {
    std::stringstream list(scenario);
    for (std::string pad; std::getline(list, pad, ',');)
      if (pad.rfind("signotec", 0) == 0) addPad(*lib, pad, script);
  }
  observe(*lib, script);
  tavora::stpad::setPadLibrary(lib);
  return true;
}();

}  // namespace
