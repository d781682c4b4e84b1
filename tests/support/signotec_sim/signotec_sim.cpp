/*
 * Simulates a pad library in memory, so that a test can play the person at the pad and see what
 * the host called. Host calls run through locked(), which executes the body under mutex_, logs the
 * call text and then tells the observer with the lock released. Events take the other direction:
 * the driving methods queue them with post(), and deliver(), on its own thread, hands them to the
 * registered callback without holding the lock. A signature goes from start through pen samples
 * and an optional stop to confirm, after which the save call can draw it.
 */
#include "tests/support/signotec_sim/signotec_sim.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <sstream>

#include "host/platform/windowing/gdi.h"
#include "host/platform/media/image_codec.h"
#include "host/platform/media/pdf_engine.h"
#include "host/string_util.h"

namespace signotecsim {

namespace win = tavora::win;

namespace {

// The error codes are negative because several calls return a count, a size or a hot spot id
// through the same value, and those are zero or more.
constexpr int32_t kGeneralError = -1;
constexpr int32_t kNotFound = -2;
constexpr int32_t kBusy = -3;
constexpr int32_t kInvalid = -4;
constexpr int32_t kLoadFailed = -11;

// "%g" drops trailing zeros, so a scale of 1.0 is logged as "1" and 0.5 as "0.5". It keeps six
// significant digits, so doubles that differ beyond that log alike.
void put(std::ostringstream& out, double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%g", v);
  out << b;
}
void put(std::ostringstream& out, int32_t v) { out << v; }
void put(std::ostringstream& out, uint32_t v) { out << v; }
void put(std::ostringstream& out, const std::string& v) { out << v; }

// Builds the text that calls() returns and countOf() searches: callText("STDeviceOpen", 0, 1)
// gives "STDeviceOpen(0,1)", and without arguments the brackets stay, as in "STDeviceGetCount()".
// Strings go in unquoted, so a comma inside a text looks like a separator.
template <class... Args>
std::string callText(const char* name, const Args&... args) {
  std::ostringstream out;
  out << name << '(';
  bool first = true;
  ((out << (first ? "" : ","), put(out, args), first = false), ...);
  out << ')';
  return out.str();
}

// Packs event values back to back in the machine's own byte order, four bytes apiece; the four
// values of a pen sample make 16 bytes.
std::vector<uint8_t> int32s(std::initializer_list<int32_t> values) {
  std::vector<uint8_t> out(values.size() * 4);
  size_t at = 0;
  for (int32_t v : values) {
    std::memcpy(out.data() + at, &v, 4);
    at += 4;
  }
  return out;
}

}  // namespace

// The thread may enter deliver() before this constructor returns. That works because thread_ is
// the last member declared, so the mutex, the queue and the flags are already constructed.
SimPadLibrary::SimPadLibrary() : thread_([this] { deliver(); }) {}

// The flag is set under the lock so that deliver() cannot miss it between testing its condition
// and going to sleep. The lock has to be free again before join(), since deliver() needs it to
// wake up. Events still in the queue are dropped, while a callback already running is waited for.
SimPadLibrary::~SimPadLibrary() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void SimPadLibrary::addPad(PadSpec spec) {
  std::lock_guard lock(mutex_);
  pads_.push_back(std::move(spec));
}

void SimPadLibrary::setFaults(const Faults& faults) {
  std::lock_guard lock(mutex_);
  faults_ = faults;
}

Faults SimPadLibrary::faults() const {
  std::lock_guard lock(mutex_);
  return faults_;
}

// The observer has a mutex of its own, apart from the library state. A call that has already
// copied the old observer may still report to it after this returns.
void SimPadLibrary::observeCalls(std::function<void(const std::string&)> observer) {
  std::lock_guard lock(observerMutex_);
  observer_ = std::move(observer);
}

// The caller holds mutex_, as locked() does.
void SimPadLibrary::log(const std::string& call) { calls_.push_back(call); }

// The result type follows the body, so the same wrapper serves the int32_t calls and the two that
// return double. Logging happens in the same critical section as the body, which keeps calls_ in
// the order the calls took effect. A body must not use a public method that takes mutex_, because
// std::mutex is not recursive.
template <class F>
auto SimPadLibrary::locked(const std::string& text, F&& body) {
  decltype(body()) rc;
  {
    std::lock_guard lock(mutex_);
    rc = body();
    log(text);
  }
  // Copying the observer lets it run with neither mutex held, so it may call back into the
  // library, for example to queue a pen sample or to replace itself.
  std::function<void(const std::string&)> observer;
  {
    std::lock_guard lock(observerMutex_);
    observer = observer_;
  }
  if (observer) observer(text);
  return rc;
}

// After unplug() open_ still holds the old index, but that pad's entry is gone from pads_. Code
// that indexes pads_ with open_ therefore has to ask this first.
bool SimPadLibrary::padOpen() const { return open_ >= 0 && !gone_; }

// cv_ is shared by deliver() and waitForEvents(), which wait for different conditions. Waking a
// single waiter could pick the wrong one and leave the event lying.
void SimPadLibrary::post(Event e) {
  queue_.push_back(std::move(e));
  cv_.notify_all();
}

// Takes events one at a time, oldest first. The lock is held except while the callback runs.
void SimPadLibrary::deliver() {
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    Event e = std::move(queue_.front());
    queue_.pop_front();
    // The callback and its context are copied together under the lock, so a change made by the
    // host meanwhile cannot pair one with the other's successor.
    const tavora::stpad::EventCallback cb = callback_;
    void* context = context_;
    // The event has left the queue by now, so an empty queue alone would make waitForEvents()
    // return before the callback has finished.
    delivering_ = true;
    // The callback may call library functions, and those take mutex_.
    lock.unlock();
    // With no callback set the event is consumed silently. An event without data passes a null
    // pointer and size 0.
    if (cb != nullptr)
      cb(e.event, e.data.empty() ? nullptr : e.data.data(), static_cast<int32_t>(e.data.size()), context);
    lock.lock();
    delivering_ = false;
    // Wakes waitForEvents(), whose condition can become true at this point.
    cv_.notify_all();
  }
}

// Gives up after ten seconds without reporting it, so a callback that blocks does not hang the
// test here. Called from inside the callback it would wait the full time, because delivering_
// stays true until that callback returns.
void SimPadLibrary::waitForEvents() {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, std::chrono::seconds(10), [&] { return queue_.empty() && !delivering_; });
}

// Samples are ignored unless a signature is being captured. The point is stored and its event
// queued under one lock, so points_ follows the order of the events. The time goes out with the
// event but is not stored.
void SimPadLibrary::pen(int32_t x, int32_t y, int32_t pressure, int32_t time) {
  std::lock_guard lock(mutex_);
  if (!padOpen() || signing_ != Signing::capturing) return;
  points_.push_back({x, y, pressure});
  post({tavora::stpad::kEventPenSample, int32s({x, y, pressure, time})});
}

// The id is not compared with the registered hot spots, and no open pad is needed, so a test can
// also send an id the host does not know.
void SimPadLibrary::pressHotSpot(int32_t id) {
  std::lock_guard lock(mutex_);
  post({tavora::stpad::kEventHotSpotPressed, int32s({id})});
}

bool SimPadLibrary::pressAt(int32_t x, int32_t y) {
  std::lock_guard lock(mutex_);
  for (const HotSpot& h : hotSpots_) {
    // The right and bottom edges are exclusive: a hot spot at x = 10 with width 20 takes 10 to 29.
    // Where hot spots overlap, the one registered earlier wins.
    if (x >= h.x && y >= h.y && x < h.x + h.width && y < h.y + h.height) {
      post({tavora::stpad::kEventHotSpotPressed, int32s({h.id})});
      return true;
    }
  }
  return false;
}

// n counts from zero and counts matching hot spots alone. With scroll hot spots of modes 4, 1 and
// 4, n = 1 presses the third one. Returns false, and posts nothing, when there are too few.
bool SimPadLibrary::pressOverlayButton(size_t n) {
  std::lock_guard lock(mutex_);
  size_t seen = 0;
  for (const HotSpot& h : hotSpots_) {
    if (!h.scroll || h.mode != 4) continue;
    if (seen++ == n) {
      post({tavora::stpad::kEventHotSpotPressed, int32s({h.id})});
      return true;
    }
  }
  return false;
}

void SimPadLibrary::rawEvent(int32_t event, std::vector<uint8_t> data) {
  std::lock_guard lock(mutex_);
  post({event, std::move(data)});
}

// Erasing the pad lowers the device count and moves the pads behind it down by one index. open_ is
// kept and gone_ set, so that the host can still close the index it opened and learn there that
// the pad has vanished.
void SimPadLibrary::unplug() {
  std::lock_guard lock(mutex_);
  if (!padOpen()) return;
  pads_.erase(pads_.begin() + open_);
  gone_ = true;
  post({tavora::stpad::kEventDeviceRemoved, {}});
}

std::vector<std::string> SimPadLibrary::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

size_t SimPadLibrary::countOf(const std::string& name) const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const std::string& c : calls_)
    if (c.compare(0, name.size() + 1, name + "(") == 0) ++n;
  return n;
}

void SimPadLibrary::clearCalls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

std::vector<HotSpot> SimPadLibrary::hotSpots() const {
  std::lock_guard lock(mutex_);
  return hotSpots_;
}

Rect SimPadLibrary::signRect() const {
  std::lock_guard lock(mutex_);
  return signRect_;
}

std::vector<ImageDraw> SimPadLibrary::images() const {
  std::lock_guard lock(mutex_);
  return images_;
}

int32_t SimPadLibrary::openIndex() const {
  std::lock_guard lock(mutex_);
  return padOpen() ? open_ : -1;
}

// Returns 0 for idle, 1 for capturing and 2 for stopped, whereas signatureGetState() gives the
// host 1 for both of the last two.
int32_t SimPadLibrary::signatureState() const {
  std::lock_guard lock(mutex_);
  return static_cast<int32_t>(signing_);
}

bool SimPadLibrary::callbackSet() const {
  std::lock_guard lock(mutex_);
  return callback_ != nullptr;
}

std::string SimPadLibrary::appName() const {
  std::lock_guard lock(mutex_);
  return appName_;
}

std::wstring SimPadLibrary::comPorts() const {
  std::lock_guard lock(mutex_);
  return comPorts_;
}

bool SimPadLibrary::penScrolling() const {
  std::lock_guard lock(mutex_);
  return penScrolling_;
}

// Draws the confirmed points as separate dots on a white image; they are not joined by lines. It
// takes no lock because the save call runs it while holding mutex_.
std::vector<uint8_t> SimPadLibrary::signatureBmp(int32_t width, int32_t height, uint32_t color) const {
  tavora::platform::Image img;
  img.width = width;
  img.height = height;
  img.pixels.assign(static_cast<size_t>(width) * height, 0xFFFFFFFF);
  const PadSpec pad = padOpen() ? pads_[open_] : PadSpec{};
  // The colour comes in with red in the lowest byte and is turned round to put red above green and
  // blue, with full alpha: 0x000000FF becomes 0xFFFF0000.
  const uint32_t argb = 0xFF000000 | ((color & 0xFF) << 16) | (color & 0xFF00) | ((color >> 16) & 0xFF);
  for (const Point& p : confirmedPoints_) {
    // A sample without pressure is a pen in the air and leaves no ink.
    if (p.pressure <= 0) continue;
    // Scales from display to image coordinates: x = 640 on a display 1280 wide lands at 160 in an
    // image 320 wide. The 64-bit product cannot overflow, and the lower limit of 1 avoids dividing
    // by zero.
    const int32_t cx = static_cast<int32_t>(static_cast<int64_t>(p.x) * width / std::max(1, pad.displayWidth));
    const int32_t cy = static_cast<int32_t>(static_cast<int64_t>(p.y) * height / std::max(1, pad.displayHeight));
    // A dot is a block of 3 by 3 pixels, clipped at the image edges whatever pen width the host
    // asked for.
    for (int32_t dy = -1; dy <= 1; ++dy)
      for (int32_t dx = -1; dx <= 1; ++dx) {
        const int32_t x = cx + dx, y = cy + dy;
        if (x >= 0 && y >= 0 && x < width && y < height) img.pixels[static_cast<size_t>(y) * width + x] = argb;
      }
  }
  return tavora::platform::encodeBmp(img);
}

// The library's side.

int32_t SimPadLibrary::deviceSetComPort(const wchar_t* ports) {
  return locked(callText("STDeviceSetComPort", tavora::wideToUtf8(ports ? ports : L"")), [&] {
    comPorts_ = ports ? ports : L"";
    return 0;
  });
}

int32_t SimPadLibrary::deviceGetCount() {
  return locked(callText("STDeviceGetCount"),
                [&] { return faults_.countFails ? kGeneralError : static_cast<int32_t>(pads_.size()); });
}

// serialChars includes the terminator, so it must be at least 1. A longer serial is cut:
// "OM-000123" in a buffer of 5 becomes "OM-0". On an error neither output is written.
int32_t SimPadLibrary::deviceGetInfo(wchar_t* serial, int32_t serialChars, int32_t* type, int32_t index) {
  return locked(callText("STDeviceGetInfo", index), [&] {
    if (index < 0 || index >= static_cast<int32_t>(pads_.size())) return kNotFound;
    const PadSpec& p = pads_[index];
    if (p.infoFails) return kGeneralError;
    const size_t n = std::min(p.serial.size(), static_cast<size_t>(serialChars - 1));
    std::wmemcpy(serial, p.serial.data(), n);
    serial[n] = L'\0';
    *type = p.type;
    return 0;
  });
}

// The injected fault comes before the index check, so it applies to a bad index too. Opening does
// not require an earlier close; it replaces the open index, ends a running capture and forgets an
// earlier unplug.
int32_t SimPadLibrary::deviceOpen(int32_t index, int32_t flags) {
  return locked(callText("STDeviceOpen", index, flags), [&] {
    if (faults_.openFails) return kBusy;
    if (index < 0 || index >= static_cast<int32_t>(pads_.size())) return kNotFound;
    open_ = index;
    gone_ = false;
    signing_ = Signing::idle;
    return 0;
  });
}

// After an unplug the close still resets the state but answers kNotFound. The display target, the
// drawn images and the loaded document are left as they were, and only hot spots and the signing
// state are cleared.
int32_t SimPadLibrary::deviceClose(int32_t index) {
  return locked(callText("STDeviceClose", index), [&] {
    if (open_ != index) return kInvalid;
    // Has to be read before gone_ is reset below.
    const bool wasGone = gone_;
    open_ = -1;
    gone_ = false;
    hotSpots_.clear();
    signing_ = Signing::idle;
    return wasGone ? kNotFound : 0;
  });
}

int32_t SimPadLibrary::controlSetAppName(const wchar_t* name) {
  const std::string text = tavora::wideToUtf8(name ? name : L"");
  return locked(callText("STControlSetAppName", text), [&] {
    appName_ = text;
    return 0;
  });
}

// The log says "set" or "null" instead of a pointer value, which would change from run to run. An
// event already on its way keeps the old pair; the new one applies from the next event taken from
// the queue.
int32_t SimPadLibrary::controlSetCallback(tavora::stpad::EventCallback callback, void* context) {
  return locked(callText("STControlSetCallback", std::string(callback ? "set" : "null")), [&] {
    callback_ = callback;
    context_ = context;
    return 0;
  });
}

// Drops the callback but leaves the pad open. Events queued later are still taken off the queue,
// without reaching anyone.
int32_t SimPadLibrary::controlExit() {
  return locked(callText("STControlExit"), [&] {
    callback_ = nullptr;
    context_ = nullptr;
    return 0;
  });
}

int32_t SimPadLibrary::displayGetWidth() {
  return locked(callText("STDisplayGetWidth"), [&] { return padOpen() ? pads_[open_].displayWidth : kNotFound; });
}

int32_t SimPadLibrary::displayGetHeight() {
  return locked(callText("STDisplayGetHeight"), [&] { return padOpen() ? pads_[open_].displayHeight : kNotFound; });
}

int32_t SimPadLibrary::displaySetTarget(int32_t target) {
  return locked(callText("STDisplaySetTarget", target), [&] {
    if (!padOpen()) return kNotFound;
    // targetFails is -1 by default, so target -1 gets kGeneralError here, while other targets out
    // of range reach the kInvalid below.
    if (target == faults_.targetFails) return kGeneralError;
    if (target < 0 || target > 2) return kInvalid;
    target_ = target;
    return 0;
  });
}

int32_t SimPadLibrary::displaySetTextInRect(int32_t x, int32_t y, int32_t width, int32_t height, int32_t align,
                                            const wchar_t* text, int32_t options) {
  const std::string t = tavora::wideToUtf8(text ? text : L"");
  return locked(callText("STDisplaySetTextInRect", x, y, width, height, align, t, options),
                [&] { return padOpen() ? 0 : kNotFound; });
}

// b is filled in only when GetObject succeeds, so its fields are read only behind valid; a bad
// bitmap is logged with size 0 by 0. The pixels are not kept, just the position, the size and the
// target chosen last.
int32_t SimPadLibrary::displaySetImage(int32_t x, int32_t y, win::HBITMAP bitmap) {
  win::BITMAP b;
  const bool valid = bitmap != nullptr && win::GetObject(bitmap, sizeof b, &b) != 0;
  return locked(callText("STDisplaySetImage", x, y, valid ? b.bmWidth : 0, valid ? b.bmHeight : 0), [&] {
    if (!padOpen()) return kNotFound;
    if (!valid) return kInvalid;
    images_.push_back({target_, x, y, b.bmWidth, b.bmHeight});
    return 0;
  });
}

int32_t SimPadLibrary::displaySetImageFromStore(int32_t store) {
  return locked(callText("STDisplaySetImageFromStore", store), [&] { return padOpen() ? 0 : kNotFound; });
}

int32_t SimPadLibrary::displayErase() {
  return locked(callText("STDisplayErase"), [&] {
    if (!padOpen()) return kNotFound;
    // The counter goes down with each failure: with eraseFails at 2, two calls fail and leave
    // images_ alone, and the third one erases. The other counted faults work the same way, and
    // none is used up while no pad is open.
    if (faults_.eraseFails > 0) {
      --faults_.eraseFails;
      return kGeneralError;
    }
    // Forgets the images of all three targets, not just those of the current one.
    images_.clear();
    return 0;
  });
}

int32_t SimPadLibrary::displayEraseRect(int32_t x, int32_t y, int32_t width, int32_t height) {
  return locked(callText("STDisplayEraseRect", x, y, width, height), [&] { return padOpen() ? 0 : kNotFound; });
}

int32_t SimPadLibrary::displaySetOverlayRect(int32_t x, int32_t y, int32_t width, int32_t height) {
  return locked(callText("STDisplaySetOverlayRect", x, y, width, height), [&] { return padOpen() ? 0 : kNotFound; });
}

int32_t SimPadLibrary::displaySetPdf(int32_t x, int32_t y, int32_t page, double scale, int32_t options) {
  return locked(callText("STDisplaySetPDF", x, y, page, scale, options), [&] {
    if (!padOpen()) return kNotFound;
    if (faults_.showFails) return kGeneralError;
    // Pages count from 1, as in the size queries below. Position, scale and options are logged but
    // not checked.
    if (!documentLoaded_ || page < 1 || page > static_cast<int32_t>(pages_.size())) return kInvalid;
    return 0;
  });
}

// The position is whatever the test put into the Faults struct; nothing in the simulation scrolls
// by itself. A missing pad gives kGeneralError here, not kNotFound.
int32_t SimPadLibrary::displayGetScrollPos(int32_t* x, int32_t* y) {
  return locked(callText("STDisplayGetScrollPos"), [&] {
    if (!padOpen() || faults_.scrollPosFails) return kGeneralError;
    *x = faults_.scrollX;
    *y = faults_.scrollY;
    return 0;
  });
}

// The password parameter is neither used nor written to the log.
int32_t SimPadLibrary::pdfLoad(const uint8_t* data, int32_t length, const wchar_t*) {
  return locked(callText("STPDFLoad", length), [&] {
    if (!padOpen()) return kNotFound;
    // The previous document goes before anything can fail, so after a failed load no document is
    // left.
    documentLoaded_ = false;
    pages_.clear();
    if (faults_.loadFails > 0) {
      --faults_.loadFails;
      return kLoadFailed;
    }
    if (data == nullptr || length <= 0) return kInvalid;
    // The copy lives until after closeDocument(), so the engine reads from memory that stays valid
    // for as long as the document is open.
    const std::vector<uint8_t> bytes(data, data + length);
    tavora::pdf_engine::Document* doc = tavora::pdf_engine::loadMemDocument(bytes.data(), bytes.size());
    if (doc == nullptr) return kLoadFailed;
    for (int32_t i = 0; i < tavora::pdf_engine::pageCount(doc); ++i) {
      tavora::pdf_engine::Page* page = tavora::pdf_engine::loadPage(doc, i);
      // A page that cannot be loaded still gets an entry, of size 0 by 0, so that page numbers and
      // the page count stay in step with the document.
      Page p;
      if (page != nullptr) {
        p.width = tavora::pdf_engine::pageWidth(page);
        p.height = tavora::pdf_engine::pageHeight(page);
        tavora::pdf_engine::closePage(page);
      }
      pages_.push_back(p);
    }
    // The later queries need nothing but the page sizes, so the document need not stay open.
    tavora::pdf_engine::closeDocument(doc);
    documentLoaded_ = true;
    return 0;
  });
}

int32_t SimPadLibrary::pdfGetPageCount() {
  return locked(callText("STPDFGetPageCount"),
                [&] { return documentLoaded_ ? static_cast<int32_t>(pages_.size()) : kGeneralError; });
}

// Page 1 is pages_[0]. The unit is logged but does not convert anything, and an unknown page or a
// missing document gives 0.0.
double SimPadLibrary::pdfGetWidth(int32_t page, int32_t unit) {
  return locked(callText("STPDFGetWidth", page, unit), [&] {
    return documentLoaded_ && page >= 1 && page <= static_cast<int32_t>(pages_.size()) ? pages_[page - 1].width : 0.0;
  });
}

double SimPadLibrary::pdfGetHeight(int32_t page, int32_t unit) {
  return locked(callText("STPDFGetHeight", page, unit), [&] {
    return documentLoaded_ && page >= 1 && page <= static_cast<int32_t>(pages_.size()) ? pages_[page - 1].height : 0.0;
  });
}

int32_t SimPadLibrary::sensorSetScrollArea(int32_t x, int32_t y, int32_t width, int32_t height) {
  return locked(callText("STSensorSetScrollArea", x, y, width, height), [&] { return padOpen() ? 0 : kNotFound; });
}

int32_t SimPadLibrary::sensorSetPenScrollingEnabled(int32_t enabled) {
  return locked(callText("STSensorSetPenScrollingEnabled", enabled), [&] {
    if (!padOpen()) return kNotFound;
    penScrolling_ = enabled != 0;
    return 0;
  });
}

int32_t SimPadLibrary::sensorClearHotSpots() {
  return locked(callText("STSensorClearHotSpots"), [&] {
    if (!padOpen()) return kNotFound;
    hotSpots_.clear();
    return 0;
  });
}

int32_t SimPadLibrary::sensorAddHotSpot(int32_t x, int32_t y, int32_t width, int32_t height) {
  return locked(callText("STSensorAddHotSpot", x, y, width, height), [&] {
    if (!padOpen()) return kNotFound;
    if (width <= 0 || height <= 0) return kInvalid;
    hotSpots_.push_back({nextHotSpot_, x, y, width, height, false, 0});
    // Ids start at 0 and are not reused, even after the hot spots are cleared, so a late press
    // cannot be taken for a newer hot spot. Since 0 is a valid id, failure shows only as a
    // negative value.
    return nextHotSpot_++;
  });
}

// Shares its id counter with sensorAddHotSpot(). The mode is not checked; mode 4 is the one
// pressOverlayButton() looks for.
int32_t SimPadLibrary::sensorAddScrollHotSpot(int32_t x, int32_t y, int32_t width, int32_t height, int32_t mode) {
  return locked(callText("STSensorAddScrollHotSpot", x, y, width, height, mode), [&] {
    if (!padOpen()) return kNotFound;
    if (width <= 0 || height <= 0) return kInvalid;
    hotSpots_.push_back({nextHotSpot_, x, y, width, height, true, mode});
    return nextHotSpot_++;
  });
}

int32_t SimPadLibrary::sensorSetSignRect(int32_t x, int32_t y, int32_t width, int32_t height) {
  return locked(callText("STSensorSetSignRect", x, y, width, height), [&] {
    if (!padOpen()) return kNotFound;
    signRect_ = {x, y, width, height};
    return 0;
  });
}

int32_t SimPadLibrary::sensorClearSignRect() {
  return locked(callText("STSensorClearSignRect"), [&] {
    if (!padOpen()) return kNotFound;
    signRect_ = {};
    return 0;
  });
}

int32_t SimPadLibrary::sensorStopTimer() {
  return locked(callText("STSensorStopTimer"), [&] { return padOpen() ? 0 : kNotFound; });
}

// Works from any signing state and throws away both the captured and the confirmed points, so
// nothing can be saved until the next confirm.
int32_t SimPadLibrary::signatureStart() {
  return locked(callText("STSignatureStart"), [&] {
    if (!padOpen()) return kNotFound;
    if (faults_.startFails > 0) {
      --faults_.startFails;
      return kGeneralError;
    }
    signing_ = Signing::capturing;
    points_.clear();
    confirmed_ = false;
    confirmedPoints_.clear();
    return 0;
  });
}

// Begins again with no points, from capturing as well as from stopped; without a started signature
// it fails.
int32_t SimPadLibrary::signatureRetry() {
  return locked(callText("STSignatureRetry"), [&] {
    if (!padOpen()) return kNotFound;
    if (signing_ == Signing::idle) return kGeneralError;
    points_.clear();
    signing_ = Signing::capturing;
    return 0;
  });
}

// Ends the capture but keeps the points for a later confirm. A second stop in a row fails, as the
// state is no longer capturing.
int32_t SimPadLibrary::signatureStop() {
  return locked(callText("STSignatureStop"), [&] {
    if (!padOpen()) return kNotFound;
    if (faults_.stopFails > 0) {
      --faults_.stopFails;
      return kGeneralError;
    }
    if (signing_ != Signing::capturing) return kGeneralError;
    signing_ = Signing::stopped;
    return 0;
  });
}

// Accepts a signature that is still capturing, so a stop beforehand is not required. The points
// are copied because saving comes after the state has gone back to idle.
int32_t SimPadLibrary::signatureConfirm() {
  return locked(callText("STSignatureConfirm"), [&] {
    if (!padOpen()) return kNotFound;
    if (faults_.confirmFails > 0) {
      --faults_.confirmFails;
      return kGeneralError;
    }
    if (signing_ == Signing::idle) return kGeneralError;
    confirmedPoints_ = points_;
    confirmed_ = true;
    signing_ = Signing::idle;
    return 0;
  });
}

// Succeeds even when nothing is being signed. It clears the captured points but not the confirmed
// ones, so a signature confirmed before can still be saved.
int32_t SimPadLibrary::signatureCancel(int32_t options) {
  return locked(callText("STSignatureCancel", options), [&] {
    if (!padOpen()) return kNotFound;
    if (faults_.cancelFails > 0) {
      --faults_.cancelFails;
      return kGeneralError;
    }
    signing_ = Signing::idle;
    points_.clear();
    return 0;
  });
}

int32_t SimPadLibrary::signatureGetState() {
  return locked(callText("STSignatureGetState"), [&] { return padOpen() && signing_ != Signing::idle ? 1 : 0; });
}

// Meant to be called twice: with a null buffer it stores the needed size, and with a buffer it
// fills in the image and the size written. Width and height must be the same both times, since
// they decide the size. The output is a BMP whatever fileType says; resolution and penWidth are
// just logged.
int32_t SimPadLibrary::signatureSaveAsStreamEx(uint8_t* buffer, int32_t* size, int32_t resolution, int32_t width,
                                               int32_t height, int32_t fileType, int32_t penWidth, uint32_t penColor,
                                               uint32_t options) {
  return locked(callText("STSignatureSaveAsStreamEx", std::string(buffer ? "buffer" : "null"), resolution, width,
                         height, fileType, penWidth, penColor, options),
                [&] {
                  if (!padOpen()) return kNotFound;
                  if (faults_.noImage || !confirmed_ || size == nullptr || width <= 0 || height <= 0)
                    return kGeneralError;
                  const std::vector<uint8_t> bmp = signatureBmp(width, height, penColor);
                  if (buffer == nullptr) {
                    *size = static_cast<int32_t>(bmp.size());
                    return 0;
                  }
                  // A buffer that is too small is left untouched, and so is *size.
                  if (*size < static_cast<int32_t>(bmp.size())) return kInvalid;
                  std::memcpy(buffer, bmp.data(), bmp.size());
                  *size = static_cast<int32_t>(bmp.size());
                  return 0;
                });
}

// One instance at a time: the destructor installs null, not whatever was there before, so the end
// of a nested instance would also uninstall the outer one.
ScopedSimPadLibrary::ScopedSimPadLibrary() { tavora::stpad::setPadLibrary(&library_); }
// The destructor body runs before library_ is destroyed, so the installed pointer never refers to
// a dead object.
ScopedSimPadLibrary::~ScopedSimPadLibrary() { tavora::stpad::setPadLibrary(nullptr); }

}  // namespace signotecsim
