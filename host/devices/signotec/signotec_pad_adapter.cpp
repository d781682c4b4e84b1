/*
 * Shows PDF pages with a button bar on a signature pad, runs signing sessions on it and turns the
 * pad library's events into callbacks. Requests work on the pad under stateMutex_. Events enter
 * through one process-wide receiver, may be queued in handleEvent(), and reach dispatchEvent(),
 * which calls the pen or removal callback or acts on a pressed hot spot. Where locks nest,
 * stateMutex_ is taken before imageMutex_ or callbackMutex_, and user callbacks run with none of
 * the three held, so they may call back into the adapter.
 */
#include "host/devices/signotec/signotec_pad_adapter.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <shared_mutex>
#include <span>
#include <thread>

#include "host/assets/button_images.h"
#include "host/native_logger.h"
#include "host/platform/windowing/gdi.h"
#include "host/platform/media/image_codec.h"
#include "host/platform/registry.h"
#include "host/platform/device_io/stpadlib.h"
#include "host/string_util.h"

namespace tavora {

using namespace stpad;
namespace text = signotectext;

namespace {

// Largest signature image taken from the pad; an 800 x 600 BMP is below 2 MiB.
constexpr int32_t kMaxSignatureImageBytes = 32 * 1024 * 1024;

void logLine(LogLevel level, const std::string& message) {
  NativeLogger::instance().log(level, message, text::kCategory);
}

// The library's doubles as pixel positions: truncated, NaN as 0, held in range.
int32_t truncToInt(double v) {
  // Infinities fail this test too and give 0. The limits below serve finite values such as 1e12,
  // whose cast to int32_t would be undefined; -3.9 becomes -3.
  if (!std::isfinite(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

int32_t atLeastZero(int32_t v) { return v < 0 ? 0 : v; }

// The adapter that receives the library's events, and the gate that lets
// an adapter wait until no event is running.
std::atomic<SignotecPadAdapter*>& receiver() {
  static std::atomic<SignotecPadAdapter*> r{nullptr};
  return r;
}
// Each event holds this gate shared while it runs. stopEvents() takes it exclusively, which
// succeeds only when the running events have left.
std::shared_mutex& eventGate() {
  static std::shared_mutex g;
  return g;
}
// Above 0 while the current thread is inside an event and so already holds the gate shared.
thread_local int eventDepth = 0;

// The caller owns the returned bitmap and must delete it. Rows are packed, four bytes to a pixel.
win::HBITMAP bitmapFromImage(const platform::Image& image) {
  if (image.empty()) return nullptr;
  return win::CreateBitmapFromBgra(image.width, image.height, image.pixels.data(), image.width * 4);
}

// Length in UTF-16 units, as the registry stores text.
size_t utf16Units(const std::wstring& w) {
  // Where wchar_t has 32 bits, a character above 0xFFFF is one element here but a surrogate pair
  // in UTF-16, so it counts as 2.
  size_t n = 0;
  for (wchar_t c : w) n += static_cast<uint32_t>(c) > 0xFFFF ? 2 : 1;
  return n;
}

// The image name is looked up with findButtonImage(). A scroll button is drawn at three quarters
// of the normal side and registered as a scroll hot spot; scrollMode is read for those alone.
struct BarButton {
  const char* image;
  bool scroll;
  int32_t scrollMode;
};

// The bar's nine buttons, in hot-spot index order.
constexpr BarButton kBarButtons[] = {
    {"Ofirma", false, 0},  {"Oup", true, 1},        {"ODown", true, 0},
    {"Oinicio", false, 0}, {"Oanterior", false, 0}, {"Osiguiente", false, 0},
    {"Ofin", false, 0},    {"OZoomIn", false, 0},   {"OZoomOut", false, 0},
};

}  // namespace

std::string signotecErrorText(int32_t code) {
  switch (code) {
    case 0:
      return "Success";
    case -1:
      return "General error";
    case -2:
      return "Device not found";
    case -3:
      return "Device busy";
    case -4:
      return "Invalid parameter";
    case -5:
      return "Operation timeout";
    default:
      return "Unknown error (" + std::to_string(code) + ")";
  }
}

// Falls back to the default list when the value is absent, isn't a string, is empty or is too
// long. The longest accepted value has 255 UTF-16 units, since (255 + 1) * 2 = 512.
std::wstring readSignotecPortsToSearch() {
  using platform::Registry;
  const std::wstring fallback = utf8ToWide(text::kDefaultPorts);
  if (Registry::keyExists(Registry::Hive::Machine, text::kPortsKey)) {
    const auto v = Registry::getValue(Registry::Hive::Machine, text::kPortsKey, "PortsToSearch");
    if (!v || v->type != platform::RegType::String) return fallback;
    std::wstring w = utf8ToWide(v->text);
    // Text after an embedded NUL is dropped before the length is checked, as a reader of C strings
    // would stop there.
    if (const size_t nul = w.find(L'\0'); nul != std::wstring::npos) w.resize(nul);
    // The value and its terminator must fit the 512-byte buffer it is read into.
    if (w.empty() || (utf16Units(w) + 1) * 2 > 512) return fallback;
    return w;
  }
  // A missing key is made with the default; a failed write changes nothing.
  Registry::setValue(Registry::Hive::Machine, text::kPortsKey, "PortsToSearch",
                     platform::RegValue::string(text::kDefaultPorts));
  return fallback;
}

// SHA-256 of the bytes as 64 hexadecimal digits. Null data counts as empty whatever the length
// says. A failed digest gives an empty key, which setDisplayPDF() takes as no match, so the
// document is loaded again.
std::string computeDocumentKey(const uint8_t* data, size_t length) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  static const uint8_t kNothing = 0;
  if (EVP_Digest(data != nullptr ? data : &kNothing, data != nullptr ? length : 0, digest, &digestLength, EVP_sha256(),
                 nullptr) != 1)
    return {};
  static const char* kHex = "0123456789abcdef";
  std::string key;
  for (unsigned int i = 0; i < digestLength; ++i) {
    // High half first: the byte 0xA7 becomes "a7".
    key += kHex[digest[i] >> 4];
    key += kHex[digest[i] & 0xF];
  }
  return key;
}

// Scales to the given size and flattens over black, which matches the bar the icons are drawn on.
// The caller deletes the bitmap; null means the data was missing or couldn't be decoded.
win::HBITMAP bitmapFromImageBytes(const uint8_t* data, size_t length, int32_t width, int32_t height) {
  if (data == nullptr || length == 0) {
    std::fprintf(stderr, "%s\n", text::kBadImageData);
    return nullptr;
  }
  // Decoded in memory: no file ever holds the picture.
  const platform::DecodedImage decoded = platform::decodeImage(std::span<const uint8_t>(data, length));
  win::HBITMAP bitmap = nullptr;
  if (decoded.ok())
    bitmap = bitmapFromImage(platform::flattenOver(platform::scaleImage(decoded.image, width, height), 0x000000));
  if (bitmap == nullptr) std::fprintf(stderr, "%s\n", text::kImageNotLoaded);
  return bitmap;
}

// Keeps the picture's own size and flattens transparency over white. Bad base64, an undecodable
// picture and a thrown standard exception all give null, so the caller has one failure to test. A
// bitmap that is returned belongs to the caller.
win::HBITMAP base64ImageToBitmap(const std::string& base64) {
  try {
    std::vector<uint8_t> bytes;
    if (!base64Decode(base64, bytes) || bytes.empty()) return nullptr;
    const platform::DecodedImage decoded = platform::decodeImage(bytes);
    if (!decoded.ok()) return nullptr;
    return bitmapFromImage(platform::flattenOver(decoded.image, 0xFFFFFF));
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The newest adapter takes over the events from an earlier one.
SignotecPadAdapter::SignotecPadAdapter() { receiver().store(this, std::memory_order_release); }

SignotecPadAdapter::~SignotecPadAdapter() {
  // Events end before the library is closed: close() holds stateMutex_, which an event still
  // running could be waiting for.
  stopEvents();
  close();
}

void SignotecPadAdapter::stopEvents() {
  SignotecPadAdapter* self = this;
  // Clears the receiver only if it is still this adapter, so destroying an old one doesn't cut off
  // a newer one that has taken its place.
  receiver().compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
  {
    std::lock_guard lock(callbackMutex_);
    penCallback_ = nullptr;
    buttonCallback_ = nullptr;
    removedCallback_ = nullptr;
  }
  // An event thread that gets here from inside its own event can't wait for
  // itself; the event touches nothing of the adapter once its callback runs.
  if (eventDepth == 0) std::unique_lock wait(eventGate());
}

// The gate is taken before the receiver is read. In the other order the adapter could be destroyed
// between the read and the call. The context argument is ignored, as the receiver decides who gets
// the event.
void SignotecPadAdapter::onPadEvent(int32_t event, const void* data, int32_t size, void*) {
  std::shared_lock gate(eventGate());
  SignotecPadAdapter* adapter = receiver().load(std::memory_order_acquire);
  if (adapter == nullptr) return;
  ++eventDepth;
  adapter->handleEvent(event, data, size);
  --eventDepth;
}

void SignotecPadAdapter::setPenCallback(PenCallback cb) {
  std::lock_guard lock(callbackMutex_);
  penCallback_ = std::move(cb);
}
void SignotecPadAdapter::setButtonCallback(ButtonCallback cb) {
  std::lock_guard lock(callbackMutex_);
  buttonCallback_ = std::move(cb);
}
void SignotecPadAdapter::setRemovedCallback(RemovedCallback cb) {
  std::lock_guard lock(callbackMutex_);
  removedCallback_ = std::move(cb);
}

// The callback is copied out and called after the lock is released, so it may replace callbacks or
// start another adapter call.
void SignotecPadAdapter::callButton(const std::string& name) {
  ButtonCallback cb;
  {
    std::lock_guard lock(callbackMutex_);
    cb = buttonCallback_;
  }
  if (cb) cb(name);
}

// Sets up the library once; later calls do nothing until close() has reset the flag.
bool SignotecPadAdapter::initialize() {
  std::lock_guard lock(stateMutex_);
  if (!initialized_) {
    STControlSetAppName(utf8ToWide(text::kAppName).c_str());
    STControlSetCallback(&SignotecPadAdapter::onPadEvent, this);
    initialized_ = true;
  }
  return true;
}

bool SignotecPadAdapter::open(int32_t index) {
  // initialize() takes stateMutex_ itself, so it runs before the lock below.
  initialize();
  std::lock_guard lock(stateMutex_);
  const int32_t rc = STDeviceOpen(index, 0);
  // Only a negative code is a failure. The index is stored after this test, so a failed open
  // leaves deviceIndex_ as it was.
  if (rc < 0) {
    logLine(LogLevel::Error, "STDeviceOpen(" + std::to_string(index) + ") falló: " + signotecErrorText(rc));
    return false;
  }
  deviceIndex_ = index;
  displayWidth_ = STDisplayGetWidth();
  displayHeight_ = STDisplayGetHeight();
  logLine(LogLevel::Info, "Signotec conectado (índice " + std::to_string(index) + ", " + std::to_string(displayWidth_) +
                              "x" + std::to_string(displayHeight_) + ")");
  return true;
}

// Ends the use of the library as well as the device, so a later open() has to initialize again.
// closeDevice() keeps the library and its event callback in place.
void SignotecPadAdapter::close() {
  std::lock_guard lock(stateMutex_);
  if (!initialized_) return;
  if (deviceIndex_ >= 0) {
    STDeviceClose(deviceIndex_);
    // -1 marks that no device is open; the methods that work the pad test for it first.
    deviceIndex_ = -1;
  }
  STControlSetCallback(nullptr, nullptr);
  STControlExit();
  initialized_ = false;
}

void SignotecPadAdapter::closeDevice() {
  std::lock_guard lock(stateMutex_);
  if (deviceIndex_ < 0) return;
  STDeviceClose(deviceIndex_);
  deviceIndex_ = -1;
}

void SignotecPadAdapter::cancelActiveSessionLocked() {
  // Asks the pad instead of trusting sessionActive_. The caller must hold stateMutex_.
  if (STSignatureGetState() == 0) return;
  logLine(LogLevel::Debug, text::kSessionActive);
  STSignatureCancel(0);
  STSensorSetPenScrollingEnabled(0);
  STSensorClearHotSpots();
  sessionActive_ = false;
}

void SignotecPadAdapter::cancelActiveSession() {
  std::lock_guard lock(stateMutex_);
  cancelActiveSessionLocked();
}

bool SignotecPadAdapter::eraseDisplay() {
  std::lock_guard lock(stateMutex_);
  if (deviceIndex_ < 0) return false;
  // A running session is ended before the erase. The retry below waits with stateMutex_ held, so
  // other calls on the pad wait those 150 ms too.
  cancelActiveSessionLocked();
  int32_t rc = STDisplayErase();
  if (rc >= 0) return true;
  logLine(LogLevel::Debug, "STDisplayErase falló (código " + std::to_string(rc) + "); reintentando tras 150ms");
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  rc = STDisplayErase();
  if (rc >= 0) return true;
  logLine(LogLevel::Error, "STDisplayErase falló tras reintento (código " + std::to_string(rc) + ")");
  return false;
}

bool SignotecPadAdapter::setDisplayPDF(const uint8_t* pdf, size_t length, const std::string& ovlImageData,
                                       const HandwritingArea& ovlSignatureArea,
                                       const std::vector<OvlButton>& ovlButtons) {
  std::lock_guard lock(stateMutex_);
  if (deviceIndex_ < 0) {
    logLine(LogLevel::Error, text::kNoDeviceForPdf);
    return false;
  }
  if (pdf == nullptr || length == 0) {
    logLine(LogLevel::Error, text::kEmptyPdf);
    return false;
  }
  // The overlay is only stored here. startSignatureLocked() draws it and registers its buttons
  // when signing begins.
  ovlImageData_ = ovlImageData;
  ovlSignatureArea_ = ovlSignatureArea;
  ovlButtons_ = ovlButtons;

  const std::string key = computeDocumentKey(pdf, length);
  // The same bytes shown again skip the load. An empty key never matches, so a failed digest leads
  // to a load instead of showing an older document.
  const bool mustLoad = !(documentLoaded_ && !documentKey_.empty() && documentKey_ == key);

  viewWidth_ = STDisplayGetWidth();
  viewHeight_ = STDisplayGetHeight();
  // The bar takes 15 percent of the height: 72 pixels on a pad 480 high, which leaves 408 for the
  // page.
  barHeight_ = viewHeight_ * 15 / 100;

  if (STDisplaySetTarget(0) < 0) return false;
  STDisplaySetTextInRect(0, 0, 0, 0, 4, utf8ToWide(text::kLoading).c_str(), 0);
  // The black bar and its buttons show before the load, so the pad shows
  // activity while a large document loads.
  if (STDisplaySetTarget(2) >= 0) {
    win::HDC screen = win::GetDC(nullptr);
    win::HBITMAP bar = win::CreateCompatibleBitmap(screen, viewWidth_, barHeight_);
    if (bar != nullptr) {
      win::HDC mem = win::CreateCompatibleDC(screen);
      win::HGDIOBJ old = win::SelectObject(mem, bar);
      const win::RECT all{0, 0, viewWidth_, barHeight_};
      win::FillRect(mem, &all, static_cast<win::HBRUSH>(win::GetStockObject(win::BLACK_BRUSH)));
      // The bitmap is taken out of the device context first, because GDI can't delete one that is
      // still selected.
      win::SelectObject(mem, old);
      win::DeleteDC(mem);
      STDisplaySetImage(0, STDisplayGetHeight() - barHeight_, bar);
      win::DeleteObject(bar);
    }
    if (screen != nullptr) win::ReleaseDC(nullptr, screen);
  }
  buildButtonBar(viewWidth_, barHeight_);

  if (mustLoad) {
    // The library takes a 32-bit length. A longer document gets -4, the code for an invalid
    // parameter, without a call.
    const int32_t rc = length > static_cast<size_t>(std::numeric_limits<int32_t>::max())
                           ? -4
                           : STPDFLoad(pdf, static_cast<int32_t>(length), L"");
    if (rc != 0) {
      logLine(LogLevel::Error, "STPDFLoad falló (código " + std::to_string(rc) + ")");
      // Forgets the earlier document too, so the next call loads whatever it is given.
      documentKey_.clear();
      documentLoaded_ = false;
      return false;
    }
    documentKey_ = key;
    documentLoaded_ = true;
  }

  // Paging and zoom start over even when the load was skipped.
  pageCount_ = STPDFGetPageCount();
  currentPage_ = 1;
  zoom_ = 0.7;
  // The page is drawn with target 1 selected and copied to target 0 from store 1 afterwards, so
  // its drawing isn't seen in progress.
  STDisplaySetTarget(1);
  if (pageCount_ < 1) {
    logLine(LogLevel::Error, text::kPageOneFailed);
    return false;
  }

  double w = STPDFGetWidth(1, 0);
  double h = STPDFGetHeight(1, 0);
  const int32_t fullWidth = STDisplayGetWidth();
  const int32_t fullHeight = STDisplayGetHeight();
  const int32_t top = fullHeight - fullHeight * 15 / 100;
  zoom_ = scale_ = 0.7;
  // Centres the page above the bar and pins it to the edge when it is larger. On an 800 x 480 pad
  // a 595 x 842 page at 0.7 is 416.5 x 589.4: x is 191.75, cut to 191, and y is -90.7, raised to
  // 0.
  const int32_t x = atLeastZero(truncToInt((fullWidth - 0.7 * w) * 0.5));
  const int32_t y = atLeastZero(truncToInt((top - 0.7 * h) * 0.5));
  const int32_t shown = STDisplaySetPDF(x, y, 1, 0.7, 1);
  STDisplaySetOverlayRect(0, top, fullWidth, fullHeight);
  STDisplaySetTarget(0);
  STDisplaySetImageFromStore(1);
  STSensorSetPenScrollingEnabled(0);
  // Tested only now, after target 0 has been selected again, so this error return doesn't leave
  // later drawing aimed at target 1.
  if (shown < 0) {
    logLine(LogLevel::Error, text::kPageOneFailed);
    return false;
  }

  // The first bar already registered its hot spots on the pad. They are cleared before the bar is
  // built again, or each button would be registered twice.
  STSensorClearHotSpots();
  STDisplaySetTarget(2);
  buildButtonBar(viewWidth_, barHeight_);
  STDisplaySetTarget(0);

  w = STPDFGetWidth(1, 0);
  h = STPDFGetHeight(1, 0);
  if (w > 0) scale_ = viewWidth_ / w * zoom_;
  // The bar's height is added so the end of the page can scroll clear of it. With a view 800 wide,
  // a 595 x 842 page, zoom 0.7 and a 72 pixel bar, the scale is about 0.941 and the area 792 + 72
  // = 864 high.
  STSensorSetScrollArea(0, 0, 0, truncToInt(h * scale_) + barHeight_);
  STSensorSetPenScrollingEnabled(1);
  logLine(LogLevel::Info, "PDF mostrado en la Signotec (" + std::to_string(pageCount_) + " páginas)");
  return true;
}

// Draws the icons on the currently selected target and registers a hot spot for each, replacing
// the hotSpots_ list. The caller selects the target and clears the pad's own hot spots.
void SignotecPadAdapter::buildButtonBar(int32_t width, int32_t barHeight) {
  hotSpots_.clear();
  const int32_t c = barHeight - 10;
  const int32_t d = truncToInt(c * 0.75);
  const int32_t m = width / 2;
  // Three groups: left, around the middle, and right. For a width of 800 and a bar of 72, c is 62
  // and d is 46, giving x = 5, 92, 143, 266, 333, 405, 472, 666 and 733. The last button ends at
  // 795, 5 pixels from the edge.
  const int32_t xs[] = {
      5,     barHeight + 20, barHeight + 25 + d,           m - (2 * barHeight - 10), m + 5 - barHeight,
      m + 5, m + barHeight,  width - (2 * barHeight - 10), width - barHeight + 5};
  for (int32_t index = 0; index < 9; ++index) {
    const BarButton& b = kBarButtons[index];
    const int32_t side = b.scroll ? d : c;
    const int32_t x = xs[index];
    const int32_t y = STDisplayGetHeight() - barHeight + 5;
    const ButtonImage* icon = findButtonImage(b.image);
    // A missing icon leaves its place empty. The others keep their index, which onHotSpot() relies
    // on to tell them apart.
    if (icon == nullptr) continue;
    win::HBITMAP bitmap = bitmapFromImageBytes(icon->data, icon->size, side, side);
    if (bitmap == nullptr) continue;
    STDisplaySetImage(x, y, bitmap);
    const int32_t id =
        b.scroll ? STSensorAddScrollHotSpot(x, y, side, side, b.scrollMode) : STSensorAddHotSpot(x, y, side, side);
    // Events name a hot spot by the library's id, so it is stored beside the button index. A
    // negative id means it wasn't registered, and no entry is made.
    if (id >= 0) hotSpots_.push_back({id, kHotSpotNavigation, index});
    win::DeleteObject(bitmap);
  }
}

// Redraws the page after a page or zoom change. The caller holds stateMutex_, and the view sizes
// come from setDisplayPDF().
void SignotecPadAdapter::renderCurrentPage() {
  const int32_t r = viewHeight_ - barHeight_;
  // Without a view size, or with no room above the bar, there is no rectangle to erase.
  const bool erase = viewWidth_ > 0 && r > 0;
  STDisplaySetTarget(0);
  if (erase) STDisplayEraseRect(0, 0, viewWidth_, r);
  STDisplaySetTextInRect(0, 0, 0, 0, 4, utf8ToWide(text::kLoading).c_str(), 0);
  STDisplaySetTarget(1);

  const double w = STPDFGetWidth(currentPage_, 0);
  const double h = STPDFGetHeight(currentPage_, 0);
  double x = (viewWidth_ - zoom_ * w) * 0.5;
  double y = (r - zoom_ * h) * 0.5;
  if (x < 0 || zoom_ == 1.0) x = 0;
  if (y < 0 || zoom_ == 1.0) y = 0;
  // A page width of 0 would divide by zero, so the previous scale is kept.
  if (w > 0) scale_ = viewWidth_ / w * zoom_;

  STDisplaySetPDF(truncToInt(x), truncToInt(y), currentPage_, scale_, 1);
  STDisplaySetOverlayRect(0, r, viewWidth_, viewHeight_);
  STSensorSetScrollArea(0, 0, 0, truncToInt(h * scale_) + barHeight_);

  // The loading text is erased just before the finished page is copied over it, so none of it
  // shows beside a narrow page.
  STDisplaySetTarget(0);
  if (erase) STDisplayEraseRect(0, 0, viewWidth_, r);
  STDisplaySetImageFromStore(1);
  STSensorSetPenScrollingEnabled(1);
}

// Takes the bar index: 3 first, 4 previous, 5 next, 6 last. At either end the page stays the same
// and nothing is redrawn: on page 1, buttons 3 and 4 have no effect.
void SignotecPadAdapter::goToPage(int32_t button) {
  std::lock_guard lock(stateMutex_);
  int32_t page = currentPage_;
  switch (button) {
    case 3:
      if (currentPage_ >= 2) page = 1;
      break;
    case 4:
      if (currentPage_ >= 2) page = currentPage_ - 1;
      break;
    case 5:
      if (currentPage_ < pageCount_) page = currentPage_ + 1;
      break;
    case 6:
      if (pageCount_ > 0 && currentPage_ < pageCount_) page = pageCount_;
      break;
    default:
      break;
  }
  if (page == currentPage_) return;
  currentPage_ = page;
  renderCurrentPage();
}

void SignotecPadAdapter::changeZoom(bool in) {
  std::lock_guard lock(stateMutex_);
  // Steps of 1.2 held between 0.5 and 1.0. From 0.7, zooming in gives 0.84 and then 1.0, since
  // 1.008 is cut; zooming out gives about 0.583 and then 0.5. At a limit it returns without a
  // redraw.
  if (in) {
    if (zoom_ >= 1.0) return;
    zoom_ = std::min(zoom_ * 1.2, 1.0);
  } else {
    if (zoom_ <= 0.5) return;
    zoom_ = std::max(zoom_ / 1.2, 0.5);
  }
  renderCurrentPage();
}

// The caller holds stateMutex_ and has checked that a device is open. Whether the start succeeds
// or fails, eventHolders_ is left one higher, so the caller must run releaseHeldEvents()
// afterwards, once stateMutex_ is free.
bool SignotecPadAdapter::startSignatureLocked() {
  STSensorStopTimer();
  STSensorClearSignRect();
  STSensorSetPenScrollingEnabled(0);
  {
    // A new signer never gets the image of the one before.
    std::lock_guard image(imageMutex_);
    signatureImage_.clear();
    hasSignatureImage_ = false;
  }

  if (!ovlImageData_.empty()) {
    if (win::HBITMAP bitmap = base64ImageToBitmap(ovlImageData_)) {
      win::BITMAP info;
      win::GetObject(bitmap, sizeof info, &info);
      const int32_t fullWidth = STDisplayGetWidth();
      const int32_t fullHeight = STDisplayGetHeight();
      int32_t sx = 0, sy = 0;
      // The origin is relative to the visible display, and the scroll position is added when
      // drawing, so the overlay lands in view on a scrolled page. A 600 x 300 picture on an 800 x
      // 480 pad has its origin at 100, 90; scrolled down by 200 it is drawn at y 290. An
      // unreadable position counts as 0.
      if (STDisplayGetScrollPos(&sx, &sy) < 0) sx = sy = 0;
      ovlOrigin_.x = atLeastZero((fullWidth - info.bmWidth) / 2);
      ovlOrigin_.y = atLeastZero((fullHeight - info.bmHeight) / 2);
      STDisplaySetTarget(0);
      STDisplaySetImage(ovlOrigin_.x + sx, ovlOrigin_.y + sy, bitmap);
      win::DeleteObject(bitmap);
    }
  }

  if (ovlSignatureArea_.width > 0 && ovlSignatureArea_.height > 0)
    STSensorSetSignRect(ovlOrigin_.x + ovlSignatureArea_.x, ovlOrigin_.y + ovlSignatureArea_.y, ovlSignatureArea_.width,
                        ovlSignatureArea_.height);

  // The navigation buttons give way to the overlay's, so pages can't be turned from the bar while
  // signing.
  STSensorClearHotSpots();
  hotSpots_.clear();
  for (const OvlButton& b : ovlButtons_) {
    int32_t sx = 0, sy = 0;
    STDisplayGetScrollPos(&sx, &sy);
    const int32_t id = STSensorAddScrollHotSpot(b.x + sx + ovlOrigin_.x, b.y + sy + ovlOrigin_.y, b.width, b.height, 4);
    // For an overlay hot spot the index field holds the button's type, which notifyOvlButton()
    // reads, and not its place in the list.
    if (id >= 0) hotSpots_.push_back({id, kHotSpotOverlay, b.type});
  }

  {
    // The pad may write the moment it starts; the device hears of that
    // once it has cleared its points and told the page.
    std::lock_guard callbacks(callbackMutex_);
    // A count and not a flag, so that if two starts overlap, the first to finish doesn't open the
    // way for events the other is still holding.
    ++eventHolders_;
  }
  sessionActive_ = true;
  const int32_t rc = STSignatureStart();
  if (rc >= 0) return true;
  logLine(LogLevel::Error, "STSignatureStart falló (código " + std::to_string(rc) + ")");
  // Nothing runs on the pad: the overlay buttons go with the session.
  STSensorClearHotSpots();
  hotSpots_.clear();
  sessionActive_ = false;
  return false;
}

bool SignotecPadAdapter::startSignature() {
  bool started;
  {
    std::lock_guard lock(stateMutex_);
    // This return comes before any hold is taken, so it needs no release.
    if (deviceIndex_ < 0) return false;
    started = startSignatureLocked();
  }
  // Called without stateMutex_, and before the held events, so the device learns of the new
  // session ahead of its first pen sample.
  if (started) callButton("firma");
  // Runs after a failed start too. Otherwise the hold would remain and later events would pile up
  // in the queue undelivered.
  releaseHeldEvents();
  return started;
}

void SignotecPadAdapter::releaseHeldEvents() {
  // One at a time: what comes while one is handled waits behind the rest,
  // so the device gets every event in the pad's order.
  for (;;) {
    HeldEvent e;
    {
      std::lock_guard lock(callbackMutex_);
      // The count drops under the same lock that found the queue empty. If the lock were released
      // in between, an event could be queued with nobody left to deliver it.
      if (heldEvents_.empty()) {
        --eventHolders_;
        return;
      }
      e = std::move(heldEvents_.front());
      heldEvents_.pop_front();
    }
    // Dispatched without the lock, since the callbacks are read under it. hasData keeps a null
    // pointer distinct from data with no bytes.
    dispatchEvent(e.event, e.hasData ? e.data.data() : nullptr, e.size);
  }
}

// Confirms on the pad first and then fetches the image, which is kept for takeSignatureImage().
bool SignotecPadAdapter::confirm() {
  std::lock_guard lock(stateMutex_);
  if (deviceIndex_ < 0) return false;
  int32_t rc = STSignatureConfirm();
  if (rc < 0) {
    logLine(LogLevel::Error, "STSignatureConfirm falló (código " + std::to_string(rc) + ")");
    return false;
  }
  STSensorSetPenScrollingEnabled(0);
  STSensorClearHotSpots();
  bool produced = false;
  {
    std::lock_guard image(imageMutex_);
    int32_t size = 0;
    // With a null buffer the call reports the size needed; the second call, with the same
    // settings, fills the buffer.
    rc = STSignatureSaveAsStreamEx(nullptr, &size, 96, 800, 600, 2, 0, 0xFF0000, 0x400);
    // The reported size is checked before it is used to allocate. Zero, negative or above the
    // limit means no image, but confirm() still succeeds.
    if (rc == 0 && size > 0 && size <= kMaxSignatureImageBytes) {
      std::vector<uint8_t> buffer(static_cast<size_t>(size), 0);
      int32_t filled = size;
      rc = STSignatureSaveAsStreamEx(buffer.data(), &filled, 96, 800, 600, 2, 0, 0xFF0000, 0x400);
      if (rc == 0) {
        // The second call may write less than was announced, so the unused tail is cut off.
        if (filled > 0 && filled < size) buffer.resize(static_cast<size_t>(filled));
        signatureImage_ = std::move(buffer);
        hasSignatureImage_ = true;
        produced = true;
      }
    }
  }
  sessionActive_ = false;
  // The pad has confirmed: the signature stands, with its points, also
  // when no image could be made of it.
  if (!produced) logLine(LogLevel::Warn, "STSignatureSaveAsStreamEx falló (código " + std::to_string(rc) + ")");
  return true;
}

bool SignotecPadAdapter::cancel() {
  std::lock_guard lock(stateMutex_);
  if (deviceIndex_ < 0) return false;
  const int32_t rc = STSignatureCancel(0);
  STSensorSetPenScrollingEnabled(0);
  STSensorClearHotSpots();
  // The pad is asked again, because a cancel that failed may have left the session open.
  sessionActive_ = STSignatureGetState() != 0;
  if (rc < 0)
    logLine(LogLevel::Warn, "STSignatureCancel falló (código " + std::to_string(rc) + "); sesión " +
                                (sessionActive_ ? "SIGUE abierta" : "cerrada"));
  return rc >= 0;
}

int32_t SignotecPadAdapter::stopSignature() {
  std::lock_guard lock(stateMutex_);
  // -2 is the code that signotecErrorText() reads as device not found. Otherwise the library's own
  // result is returned, and sessionActive_ isn't changed.
  if (deviceIndex_ < 0) return -2;
  return STSignatureStop();
}

void SignotecPadAdapter::retrySignature() {
  std::lock_guard lock(stateMutex_);
  if (deviceIndex_ >= 0 && sessionActive_) STSignatureRetry();
}

// Hands the image over once: a second call gets an empty vector until another confirm() stores
// one. It needs imageMutex_ alone, so it doesn't wait for pad calls that don't touch the image.
std::vector<uint8_t> SignotecPadAdapter::takeSignatureImage() {
  std::lock_guard lock(imageMutex_);
  if (!hasSignatureImage_) return {};
  std::vector<uint8_t> out = std::move(signatureImage_);
  signatureImage_.clear();
  hasSignatureImage_ = false;
  return out;
}

void SignotecPadAdapter::handleEvent(int32_t event, const void* data, int32_t size) {
  {
    std::lock_guard lock(callbackMutex_);
    // While a start is in progress events are queued and not delivered. The bytes are copied,
    // because the queue outlives this call and the library's pointer is only passed for its
    // duration.
    if (eventHolders_ > 0) {
      HeldEvent e{event, data != nullptr, {}, size};
      if (data != nullptr && size > 0) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        e.data.assign(bytes, bytes + size);
      }
      heldEvents_.push_back(std::move(e));
      return;
    }
  }
  dispatchEvent(event, data, size);
}

void SignotecPadAdapter::dispatchEvent(int32_t event, const void* data, int32_t size) {
  if (event == kEventDeviceRemoved) {
    RemovedCallback cb;
    {
      std::lock_guard lock(callbackMutex_);
      cb = removedCallback_;
    }
    if (cb) cb();
  } else if (event == kEventHotSpotPressed) {
    // Short or missing data is dropped. The id is copied out with memcpy, as the buffer need not
    // be aligned for an int32_t.
    if (data == nullptr || size < 4) return;
    int32_t id;
    std::memcpy(&id, data, sizeof id);
    onHotSpot(id);
  } else if (event == kEventPenSample) {
    // Four 32-bit values: x, y, pressure and time. The pen counts as down when pressure is above
    // 0, so {120, 80, 300, 5000} is a touch at 120, 80 and the same with pressure 0 is a lifted
    // pen.
    if (data == nullptr || size < 16) return;
    int32_t v[4];
    std::memcpy(v, data, sizeof v);
    PenCallback cb;
    {
      std::lock_guard lock(callbackMutex_);
      cb = penCallback_;
    }
    if (cb) cb(v[0], v[1], v[2], v[2] > 0, static_cast<int64_t>(v[3]));
  }
}

void SignotecPadAdapter::onHotSpot(int32_t id) {
  // The entry is copied so that stateMutex_ is free again before the action runs;
  // startSignature(), goToPage() and changeZoom() each take it themselves.
  SignotecHotSpot spot;
  {
    std::lock_guard lock(stateMutex_);
    const auto it =
        std::find_if(hotSpots_.begin(), hotSpots_.end(), [id](const SignotecHotSpot& h) { return h.id == id; });
    // A press may arrive after its hot spot was replaced. Its id is then unknown and the press is
    // dropped.
    if (it == hotSpots_.end()) return;
    spot = *it;
  }
  if (spot.kind == kHotSpotOverlay) {
    notifyOvlButton(spot.index);
    return;
  }
  switch (spot.index) {
    case 0:
      startSignature();
      break;
    case 3:
    case 4:
    case 5:
    case 6:
      goToPage(spot.index);
      break;
    case 7:
      changeZoom(true);
      break;
    case 8:
      changeZoom(false);
      break;
    default:
      break;  // the scroll buttons work inside the library
  }
}

// Types other than these three do nothing.
void SignotecPadAdapter::notifyOvlButton(int32_t type) {
  if (type == 0)
    callButton("ok");
  else if (type == 1)
    callButton("cancel");
  else if (type == 2)
    callButton("clear");
}

void SignotecPadAdapter::refreshDisplaySize() {
  std::lock_guard lock(stateMutex_);
  if (deviceIndex_ < 0) return;
  // Only a size that isn't positive is asked for again; a known one is kept.
  if (displayWidth_ <= 0) displayWidth_ = STDisplayGetWidth();
  if (displayHeight_ <= 0) displayHeight_ = STDisplayGetHeight();
}

// This and the getters below lock stateMutex_, so they may wait for a pad call to finish, and the
// value can change once they return. Code that already holds the lock reads the fields directly.
int32_t SignotecPadAdapter::deviceIndex() const {
  std::lock_guard lock(stateMutex_);
  return deviceIndex_;
}
int32_t SignotecPadAdapter::displayWidth() const {
  std::lock_guard lock(stateMutex_);
  return displayWidth_;
}
int32_t SignotecPadAdapter::displayHeight() const {
  std::lock_guard lock(stateMutex_);
  return displayHeight_;
}
// The adapter's own record, without asking the pad.
bool SignotecPadAdapter::sessionActive() const {
  std::lock_guard lock(stateMutex_);
  return sessionActive_;
}
int32_t SignotecPadAdapter::currentPage() const {
  std::lock_guard lock(stateMutex_);
  return currentPage_;
}
int32_t SignotecPadAdapter::pageCount() const {
  std::lock_guard lock(stateMutex_);
  return pageCount_;
}
double SignotecPadAdapter::zoom() const {
  std::lock_guard lock(stateMutex_);
  return zoom_;
}
double SignotecPadAdapter::scale() const {
  std::lock_guard lock(stateMutex_);
  return scale_;
}
int32_t SignotecPadAdapter::barHeight() const {
  std::lock_guard lock(stateMutex_);
  return barHeight_;
}
// A copy, so the caller can walk it while the bar or overlay is rebuilt.
std::vector<SignotecHotSpot> SignotecPadAdapter::hotSpots() const {
  std::lock_guard lock(stateMutex_);
  return hotSpots_;
}
win::POINT SignotecPadAdapter::ovlOrigin() const {
  std::lock_guard lock(stateMutex_);
  return ovlOrigin_;
}

}  // namespace tavora
