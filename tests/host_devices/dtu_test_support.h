#pragma once
// Shared pieces of the DTU tests and the simulated host's pen displays: the
// test WinTab library's control calls, monitors set through the window
// layer, a call on a window's own thread, and an event recorder.

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "host/devices/device_event.h"
#include "host/devices/wacom_dtu_core.h"
#include "host/devices/wintab_loader.h"
#include "host/platform/windowing/message_loop.h"
#include "host/platform/windowing/screens.h"
#include "host/platform/windowing/window.h"
#include "support/wintab/test_wintab.h"

namespace dtutest {

inline tavora::win::MonitorDescription monitor(const wchar_t* device, const wchar_t* name, tavora::win::RECT r,
                                               bool primary = false, uint16_t edid = 0) {
  tavora::win::MonitorDescription m;
  m.deviceName = device;
  m.friendlyName = name;
  m.rect = r;
  m.primary = primary;
  m.edidManufactureId = edid;
  m.edidIdsValid = edid != 0;
  return m;
}

inline int postToWindow(void* window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  return tavora::win::PostMessage(static_cast<tavora::win::HWND>(window), message, wParam, lParam);
}

// One pen tablet (a DTU's digitiser) mapped one to one onto the screen
// area of width x height at orgX, 0.
inline testwintab::Setup penTablet(int32_t orgX, int32_t width, int32_t height) {
  testwintab::Setup s;
  s.devices = 1;
  s.pnpIds[0] = "WACF00E";
  s.maxX = width;
  s.maxY = height;
  s.maxPressure = 1023;
  s.sysOrgX = orgX;
  s.sysExtX = width;
  s.sysExtY = height;
  return s;
}

// The test WinTab library, loaded by the host's loader, set up through its
// control calls (the same copy of the library: dlopen of one path).
class SimulatedWinTab {
 public:
  SimulatedWinTab() {
    setenv("TAVORA_WINTAB_LIBRARY", TEST_WINTAB_LIBRARY, 1);
    tavora::resetWinTabLoadFailure();
    handle_ = dlopen(TEST_WINTAB_LIBRARY, RTLD_NOW);
    setup_ = reinterpret_cast<testwintab::SetupFn>(dlsym(handle_, testwintab::kSetupName));
    queue_ = reinterpret_cast<testwintab::QueuePacketFn>(dlsym(handle_, testwintab::kQueuePacketName));
    read_ = reinterpret_cast<testwintab::ReadStateFn>(dlsym(handle_, testwintab::kReadStateName));
  }
  ~SimulatedWinTab() {
    if (setup_) setup_(nullptr);
    while (tavora::isWinTabLoaded()) tavora::unloadWinTab();
    unsetenv("TAVORA_WINTAB_LIBRARY");
    tavora::resetWinTabLoadFailure();
    if (handle_) dlclose(handle_);
  }
  bool ready() const { return setup_ && queue_ && read_; }
  void setup(testwintab::Setup s) {
    if (!s.post) s.post = postToWindow;
    setup_(&s);
  }
  uint32_t packet(int32_t x, int32_t y, uint32_t pressure, uint32_t time = 0, uint32_t buttons = 0) {
    tavora::wintab::Packet p{time, buttons, x, y, pressure, 0};
    return queue_(&p);
  }
  testwintab::State state() {
    testwintab::State s;
    read_(&s);
    return s;
  }

 private:
  void* handle_ = nullptr;
  testwintab::SetupFn setup_ = nullptr;
  testwintab::QueuePacketFn queue_ = nullptr;
  testwintab::ReadStateFn read_ = nullptr;
};

// Runs fn on the thread of a window and waits: the window is subclassed by
// a procedure that answers one message of the tests' own and hands every
// other to the window's procedure. False when there is no window.
// The subclass also counts the signing window's stop, confirm and cancel
// messages as they are handled.
namespace detail {
inline constexpr tavora::win::UINT kRunOnWindowThread = tavora::win::WM_APP + 0x3F00;
inline std::atomic<tavora::win::WNDPROC> windowProcBeforeTests{nullptr};
inline std::atomic<uint64_t> signatureEndsHandled{0};
inline tavora::win::LRESULT runningProc(tavora::win::HWND hwnd, tavora::win::UINT msg, tavora::win::WPARAM wParam,
                                        tavora::win::LPARAM lParam) {
  if (msg == kRunOnWindowThread) {
    (*reinterpret_cast<const std::function<void()>*>(lParam))();
    return 1;
  }
  if (msg == tavora::dtumsg::kStopSignature || msg == tavora::dtumsg::kConfirm || msg == tavora::dtumsg::kCancel)
    signatureEndsHandled.fetch_add(1);
  return tavora::win::CallWindowProc(windowProcBeforeTests.load(), hwnd, msg, wParam, lParam);
}
}  // namespace detail

// Stop, confirm and cancel messages handled by windows run on so far.
inline uint64_t signatureEndsHandled() { return detail::signatureEndsHandled.load(); }

inline bool runOnWindowThread(tavora::win::HWND hwnd, const std::function<void()>& fn) {
  using namespace tavora::win;
  if (!hwnd) return false;
  const auto current = reinterpret_cast<WNDPROC>(GetWindowLongPtr(hwnd, GWLP_WNDPROC));
  if (current != &detail::runningProc) {
    detail::windowProcBeforeTests.store(current);
    SetWindowLongPtr(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&detail::runningProc));
  }
  return SendMessage(hwnd, detail::kRunOnWindowThread, 0, reinterpret_cast<LPARAM>(&fn)) == 1;
}

class EventRecorder : public tavora::IDeviceEventSink {
 public:
  void onEvent(const tavora::DeviceEvent& e) override {
    std::lock_guard lk(mu_);
    events_.push_back(e);
    cv_.notify_all();
  }
  // Waits until `count` events of the kind have come.
  bool waitFor(tavora::DeviceEventKind kind, size_t count = 1, int ms = 5000) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] {
      size_t n = 0;
      for (const auto& e : events_) n += e.kind == kind;
      return n >= count;
    });
  }
  std::vector<tavora::DeviceEvent> events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<tavora::DeviceEventKind> kinds(bool withPen = false) {
    std::vector<tavora::DeviceEventKind> out;
    for (const auto& e : events())
      if (withPen || e.kind != tavora::DeviceEventKind::penData) out.push_back(e.kind);
    return out;
  }
  void clear() {
    std::lock_guard lk(mu_);
    events_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<tavora::DeviceEvent> events_;
};

}  // namespace dtutest
