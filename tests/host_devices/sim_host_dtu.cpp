// The simulated host's DTU pen displays: the entries of TAVORA_SIM_SCENARIO
// that start with "dtu" become monitors named like pen displays beside a
// primary monitor, through the window layer's test list; the test WinTab
// library stands in for the pen driver, and a simulated pen signs on the
// signing window when the scenario says so.
//
//   display = dtu, then any of:
//     +name=TEXT    the monitor's name (DTU-1141B when not given)
//     +pen          in each signature the pen writes a stroke in the
//                   signature area, then taps the overlay's ok button
//     +stroke       ... writes the stroke only
//
// Each display is 800 x 600, side by side right of a 1920 x 1080 primary
// monitor. A pen flag of any display drives the pen on whichever display
// is signing.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/devices/wacom_dtu_core.h"
#include "host/dtu_pdf/wacom_dtu_pdf.h"
#include "host/string_util.h"
#include "tests/host_devices/dtu_test_support.h"

namespace {

using namespace std::chrono_literals;
namespace win = tavora::win;

constexpr int32_t kPrimaryWidth = 1920, kPrimaryHeight = 1080;
constexpr int32_t kDtuWidth = 800, kDtuHeight = 600;
constexpr int32_t kPenStrokeSamples = 5;

enum class Pen { none, stroke, strokeAndOk };

// What the pen sees of the signing window, read on the window's thread.
struct WindowView {
  bool signing = false;
  DtuRect area;
  DtuRect overlay;
  std::vector<tavora::OvlButton> buttons;
  win::RECT rect{0, 0, 0, 0};
};

bool look(win::HWND hwnd, WindowView& out) {
  return dtutest::runOnWindowThread(hwnd, [&] {
    auto* core = reinterpret_cast<tavora::WacomDtuCore*>(win::GetWindowLongPtr(hwnd, win::GWLP_USERDATA));
    if (!core) return;
    tavora::WacomDTUPDF* view = core->viewForTesting();
    out.signing = view && view->signatureMode() && core->captureOpen();
    out.area = core->signatureArea;
    out.overlay = core->ovlRect;
    out.buttons = core->ovlButtons;
    win::GetWindowRect(hwnd, &out.rect);
  });
}

// The pen: the tablet spans the whole desktop one to one, its y axis
// upwards, so a packet names a screen point.
class SimulatedPen {
 public:
  SimulatedPen(dtutest::SimulatedWinTab& tablet, Pen mode, int32_t desktopHeight)
      : tablet_(tablet), mode_(mode), height_(desktopHeight) {}

  void start() { thread_ = std::thread([this] { run(); }); }

 private:
  // Watches for a signing window until the process ends. The stop is
  // registered after the window layer's first use here, so it runs before
  // that layer's objects go at exit.
  void run() {
    // A signature is written once: until the window has handled an end
    // (stop, confirm, cancel) the one on screen is the one already signed.
    bool stopRegistered = false, stopRegisteredForWindows = false, signedOnce = false;
    uint64_t endsWhenSigned = 0;
    while (!stopping_.load()) {
      std::this_thread::sleep_for(20ms);
      const win::HWND hwnd = win::FindWindow(L"TavoraVedozeDtuCoreWnd", nullptr);
      if (!std::exchange(stopRegistered, true)) std::atexit(stopAtExit);
      const uint64_t ends = dtutest::signatureEndsHandled();
      WindowView w;
      const bool seen = hwnd && look(hwnd, w);
      if (seen && !std::exchange(stopRegisteredForWindows, true)) std::atexit(stopAtExit);
      if (!seen || !w.signing || (signedOnce && ends == endsWhenSigned)) continue;
      signedOnce = true;
      endsWhenSigned = ends;
      sign(w);
    }
  }
  static void stopAtExit();

  void touch(const win::RECT& window, int32_t x, int32_t y, uint32_t pressure) {
    tablet_.packet(window.left + x, height_ - (window.top + y), pressure, ++time_);
  }

  void sign(const WindowView& w) {
    const int32_t x0 = w.area.x + 10, y0 = w.area.y + w.area.height / 2;
    for (int32_t i = 0; i < kPenStrokeSamples; ++i) touch(w.rect, x0 + 15 * i, y0 + (i % 2) * 5, 300 + 50 * i);
    touch(w.rect, x0 + 15 * (kPenStrokeSamples - 1), y0, 0);
    if (mode_ != Pen::strokeAndOk) return;
    for (const tavora::OvlButton& b : w.buttons) {
      if (b.type != 0) continue;
      // The window takes one press of a button within 500 ms as the same.
      const auto since = std::chrono::steady_clock::now() - lastTap_;
      if (since < 600ms) std::this_thread::sleep_for(600ms - since);
      const int32_t x = w.overlay.x + b.x + b.width / 2, y = w.overlay.y + b.y + b.height / 2;
      touch(w.rect, x, y, 400);
      touch(w.rect, x, y, 0);
      lastTap_ = std::chrono::steady_clock::now();
      return;
    }
  }

  dtutest::SimulatedWinTab& tablet_;
  const Pen mode_;
  const int32_t height_;
  uint32_t time_ = 0;
  std::chrono::steady_clock::time_point lastTap_{};
  std::atomic<bool> stopping_{false};
  std::thread thread_;

 public:
  static inline SimulatedPen* running = nullptr;
};

void SimulatedPen::stopAtExit() {
  SimulatedPen* pen = running;
  if (!pen || !pen->thread_.joinable() || pen->thread_.get_id() == std::this_thread::get_id()) return;
  pen->stopping_.store(true);
  pen->thread_.join();
}

const bool kInstalled = [] {
  const char* scenario = std::getenv("TAVORA_SIM_SCENARIO");
  if (!scenario) return false;
  std::vector<win::MonitorDescription> monitors{
      dtutest::monitor(L"\\\\.\\DISPLAY1", L"HP E24", {0, 0, kPrimaryWidth, kPrimaryHeight}, true)};
  Pen pen = Pen::none;
  std::stringstream list(scenario);
  for (std::string entry; std::getline(list, entry, ',');) {
    if (entry.rfind("dtu", 0) != 0) continue;
    std::stringstream parts(entry);
    std::string name = "DTU-1141B";
    std::getline(parts, entry, '+');
    for (std::string f; std::getline(parts, f, '+');) {
      if (f.rfind("name=", 0) == 0) name = f.substr(5);
      if (f == "pen") pen = Pen::strokeAndOk;
      if (f == "stroke" && pen == Pen::none) pen = Pen::stroke;
    }
    const int32_t left = kPrimaryWidth + kDtuWidth * static_cast<int32_t>(monitors.size() - 1);
    const std::wstring device = L"\\\\.\\DISPLAY" + std::to_wstring(monitors.size() + 1);
    monitors.push_back(
        dtutest::monitor(device.c_str(), tavora::utf8ToWide(name).c_str(), {left, 0, left + kDtuWidth, kDtuHeight}));
  }
  if (monitors.size() == 1) return false;
  win::SetMonitorsForTesting(monitors);

  // The driver: one tablet over the whole desktop, kept for the life of the
  // process.
  static auto* const driver = new dtutest::SimulatedWinTab;
  dtutest::SimulatedWinTab& tablet = *driver;
  const int32_t desktopWidth = kPrimaryWidth + kDtuWidth * static_cast<int32_t>(monitors.size() - 1);
  const int32_t desktopHeight = kPrimaryHeight;
  tablet.setup(dtutest::penTablet(0, desktopWidth, desktopHeight));
  if (pen != Pen::none) {
    SimulatedPen::running = new SimulatedPen(tablet, pen, desktopHeight);
    SimulatedPen::running->start();
  }
  return true;
}();

}  // namespace
