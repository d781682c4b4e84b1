#pragma once
// A simulated signotec pad library: pads to list and open, a display with
// its three targets, images, hot spots and sign rectangle, documents loaded
// through the PDF engine, the signature state machine with a BMP from the
// save call, and events delivered on a thread of its own. Every call the
// host makes is logged; faults are injected on demand.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/platform/device_io/stpadlib.h"

namespace signotecsim {

struct PadSpec {
  int32_t type = 23;  // an Omega
  std::wstring serial = L"OM-000123";
  int32_t displayWidth = 1280;
  int32_t displayHeight = 800;
  bool infoFails = false;  // the info query answers an error
};

struct HotSpot {
  int32_t id = 0;
  int32_t x = 0, y = 0, width = 0, height = 0;
  bool scroll = false;
  int32_t mode = 0;  // scroll hot spots only
};

struct Rect {
  int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

struct ImageDraw {
  int32_t target = 0;
  int32_t x = 0, y = 0, width = 0, height = 0;
};

// Injected faults; counts are how many calls in a row fail.
struct Faults {
  bool countFails = false;  // the pad count is negative
  bool openFails = false;
  int confirmFails = 0;
  int cancelFails = 0;
  int eraseFails = 0;
  int stopFails = 0;
  int startFails = 0;
  int loadFails = 0;
  bool noImage = false;    // the save call never produces an image
  bool showFails = false;  // STDisplaySetPDF fails
  int targetFails = -1;    // STDisplaySetTarget of this target fails
  bool scrollPosFails = false;
  int32_t scrollX = 0, scrollY = 0;
};

class SimPadLibrary final : public tavora::stpad::PadLibrary {
 public:
  SimPadLibrary();
  ~SimPadLibrary() override;

  void addPad(PadSpec spec);
  void setFaults(const Faults& faults);
  Faults faults() const;

  // Driving the pad; each event goes out on the library's thread.
  void pen(int32_t x, int32_t y, int32_t pressure, int32_t time);  // only while signing
  void pressHotSpot(int32_t id);
  bool pressAt(int32_t x, int32_t y);  // the first hot spot holding the point
  bool pressOverlayButton(size_t n);   // the n-th registered hot spot of mode 4
  void rawEvent(int32_t event, std::vector<uint8_t> data);
  void unplug();  // the open pad goes away
  // Returns once every queued event has been delivered.
  void waitForEvents();

  // What the host did.
  std::vector<std::string> calls() const;  // "STName(arg,arg)"
  size_t countOf(const std::string& name) const;
  void clearCalls();
  std::vector<HotSpot> hotSpots() const;
  Rect signRect() const;
  std::vector<ImageDraw> images() const;
  int32_t openIndex() const;
  int32_t signatureState() const;
  bool callbackSet() const;
  std::string appName() const;
  std::wstring comPorts() const;
  bool penScrolling() const;

  // Told of every call after it has been made, outside the library's lock.
  void observeCalls(std::function<void(const std::string& call)> observer);

  // The library's side.
  int32_t deviceSetComPort(const wchar_t* ports) override;
  int32_t deviceGetCount() override;
  int32_t deviceGetInfo(wchar_t* serial, int32_t serialChars, int32_t* type, int32_t index) override;
  int32_t deviceOpen(int32_t index, int32_t flags) override;
  int32_t deviceClose(int32_t index) override;
  int32_t controlSetAppName(const wchar_t* name) override;
  int32_t controlSetCallback(tavora::stpad::EventCallback callback, void* context) override;
  int32_t controlExit() override;
  int32_t displayGetWidth() override;
  int32_t displayGetHeight() override;
  int32_t displaySetTarget(int32_t target) override;
  int32_t displaySetTextInRect(int32_t x, int32_t y, int32_t width, int32_t height, int32_t align, const wchar_t* text,
                               int32_t options) override;
  int32_t displaySetImage(int32_t x, int32_t y, tavora::win::HBITMAP bitmap) override;
  int32_t displaySetImageFromStore(int32_t store) override;
  int32_t displayErase() override;
  int32_t displayEraseRect(int32_t x, int32_t y, int32_t width, int32_t height) override;
  int32_t displaySetOverlayRect(int32_t x, int32_t y, int32_t width, int32_t height) override;
  int32_t displaySetPdf(int32_t x, int32_t y, int32_t page, double scale, int32_t options) override;
  int32_t displayGetScrollPos(int32_t* x, int32_t* y) override;
  int32_t pdfLoad(const uint8_t* data, int32_t length, const wchar_t* password) override;
  int32_t pdfGetPageCount() override;
  double pdfGetWidth(int32_t page, int32_t unit) override;
  double pdfGetHeight(int32_t page, int32_t unit) override;
  int32_t sensorSetScrollArea(int32_t x, int32_t y, int32_t width, int32_t height) override;
  int32_t sensorSetPenScrollingEnabled(int32_t enabled) override;
  int32_t sensorClearHotSpots() override;
  int32_t sensorAddHotSpot(int32_t x, int32_t y, int32_t width, int32_t height) override;
  int32_t sensorAddScrollHotSpot(int32_t x, int32_t y, int32_t width, int32_t height, int32_t mode) override;
  int32_t sensorSetSignRect(int32_t x, int32_t y, int32_t width, int32_t height) override;
  int32_t sensorClearSignRect() override;
  int32_t sensorStopTimer() override;
  int32_t signatureStart() override;
  int32_t signatureRetry() override;
  int32_t signatureStop() override;
  int32_t signatureConfirm() override;
  int32_t signatureCancel(int32_t options) override;
  int32_t signatureGetState() override;
  int32_t signatureSaveAsStreamEx(uint8_t* buffer, int32_t* size, int32_t resolution, int32_t width, int32_t height,
                                  int32_t fileType, int32_t penWidth, uint32_t penColor, uint32_t options) override;

 private:
  enum class Signing { idle, capturing, stopped };
  struct Page {
    double width = 0, height = 0;
  };
  struct Point {
    int32_t x, y, pressure;
  };
  struct Event {
    int32_t event;
    std::vector<uint8_t> data;
  };

  // Runs body under the lock and logs the call; the observer hears of it
  // once the lock is released.
  template <class F>
  auto locked(const std::string& text, F&& body);
  void log(const std::string& call);
  bool padOpen() const;  // under mutex_
  void post(Event e);    // under mutex_
  void deliver();
  std::vector<uint8_t> signatureBmp(int32_t width, int32_t height, uint32_t color) const;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<PadSpec> pads_;
  bool gone_ = false;  // the open pad was unplugged
  Faults faults_;
  std::vector<std::string> calls_;
  std::function<void(const std::string&)> observer_;
  std::mutex observerMutex_;

  std::wstring comPorts_;
  std::string appName_;
  tavora::stpad::EventCallback callback_ = nullptr;
  void* context_ = nullptr;
  int32_t open_ = -1;
  int32_t target_ = 0;
  std::vector<ImageDraw> images_;
  std::vector<HotSpot> hotSpots_;
  int32_t nextHotSpot_ = 0;
  Rect signRect_;
  bool penScrolling_ = false;
  bool documentLoaded_ = false;
  std::vector<Page> pages_;
  Signing signing_ = Signing::idle;
  std::vector<Point> points_;
  bool confirmed_ = false;
  std::vector<Point> confirmedPoints_;

  std::deque<Event> queue_;
  bool delivering_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// Installs a SimPadLibrary for the life of the object.
class ScopedSimPadLibrary {
 public:
  ScopedSimPadLibrary();
  ~ScopedSimPadLibrary();
  SimPadLibrary& operator*() { return library_; }
  SimPadLibrary* operator->() { return &library_; }

 private:
  SimPadLibrary library_;
};

}  // namespace signotecsim
