/*
 * Routes the pad calls to a replaceable library object. Each ST function looks up the library in
 * force through padLibrary() and passes its arguments and result on unchanged. An atomic pointer
 * holds the installed library; while it is null, a built-in object answers that there are no pads.
 * Because the lookup is repeated for each call, a newly installed library takes effect from the
 * next call, while a call already under way stays with the old one.
 */
#include "host/platform/device_io/stpadlib.h"

#include <atomic>

namespace tavora::stpad {

namespace {

// Negative, so callers that test the sign see a failure, also where the result would otherwise be
// a width, a page count or an identifier.
constexpr int32_t kNoDevice = -2;

// No pad library here: no pads, and every pad call fails as for a pad that
// is not there. The control calls succeed, so the host can start and stop
// its use of the library as usual.
class NoPadsLibrary final : public PadLibrary {
 public:
  int32_t deviceSetComPort(const wchar_t*) override { return 0; }
  // Zero is a successful count, not an error: a caller that loops over the pads simply does
  // nothing.
  int32_t deviceGetCount() override { return 0; }
  // The serial buffer and the type are left untouched, so a caller must check the result before
  // reading either.
  int32_t deviceGetInfo(wchar_t*, int32_t, int32_t*, int32_t) override { return kNoDevice; }
  int32_t deviceOpen(int32_t, int32_t) override { return kNoDevice; }
  int32_t deviceClose(int32_t) override { return kNoDevice; }
  int32_t controlSetAppName(const wchar_t*) override { return 0; }
  // The callback and its context are dropped, so no event ever arrives from this library.
  int32_t controlSetCallback(EventCallback, void*) override { return 0; }
  // Nothing to release, and the installed library pointer is not reset either: leaving the library
  // and replacing it are separate steps.
  int32_t controlExit() override { return 0; }
  // A caller must test for a negative value before using this as a size in layout arithmetic.
  int32_t displayGetWidth() override { return kNoDevice; }
  int32_t displayGetHeight() override { return kNoDevice; }
  int32_t displaySetTarget(int32_t) override { return kNoDevice; }
  int32_t displaySetTextInRect(int32_t, int32_t, int32_t, int32_t, int32_t, const wchar_t*, int32_t) override {
    return kNoDevice;
  }
  int32_t displaySetImage(int32_t, int32_t, win::HBITMAP) override { return kNoDevice; }
  int32_t displaySetImageFromStore(int32_t) override { return kNoDevice; }
  int32_t displayErase() override { return kNoDevice; }
  int32_t displayEraseRect(int32_t, int32_t, int32_t, int32_t) override { return kNoDevice; }
  int32_t displaySetOverlayRect(int32_t, int32_t, int32_t, int32_t) override { return kNoDevice; }
  int32_t displaySetPdf(int32_t, int32_t, int32_t, double, int32_t) override { return kNoDevice; }
  // Neither position is written on this failure.
  int32_t displayGetScrollPos(int32_t*, int32_t*) override { return kNoDevice; }
  // The document is refused, so the page calls that follow have nothing to describe.
  int32_t pdfLoad(const uint8_t*, int32_t, const wchar_t*) override { return kNoDevice; }
  int32_t pdfGetPageCount() override { return kNoDevice; }
  // The page sizes come back as 0.0, not as a failure code, so a caller that divides by them to
  // find a scale must check for zero first.
  double pdfGetWidth(int32_t, int32_t) override { return 0.0; }
  double pdfGetHeight(int32_t, int32_t) override { return 0.0; }
  int32_t sensorSetScrollArea(int32_t, int32_t, int32_t, int32_t) override { return kNoDevice; }
  int32_t sensorSetPenScrollingEnabled(int32_t) override { return kNoDevice; }
  int32_t sensorClearHotSpots() override { return kNoDevice; }
  int32_t sensorAddHotSpot(int32_t, int32_t, int32_t, int32_t) override { return kNoDevice; }
  int32_t sensorAddScrollHotSpot(int32_t, int32_t, int32_t, int32_t, int32_t) override { return kNoDevice; }
  int32_t sensorSetSignRect(int32_t, int32_t, int32_t, int32_t) override { return kNoDevice; }
  int32_t sensorClearSignRect() override { return kNoDevice; }
  int32_t sensorStopTimer() override { return kNoDevice; }
  int32_t signatureStart() override { return kNoDevice; }
  int32_t signatureRetry() override { return kNoDevice; }
  int32_t signatureStop() override { return kNoDevice; }
  int32_t signatureConfirm() override { return kNoDevice; }
  int32_t signatureCancel(int32_t) override { return kNoDevice; }
  // Returns 0 and not the failure code, unlike the other signature calls here, so the state query
  // alone does not reveal that no pad is present.
  int32_t signatureGetState() override { return 0; }
  // Fails for the size query with a null buffer as well, and leaves *size as it was; a caller must
  // not allocate from it without checking the result.
  int32_t signatureSaveAsStreamEx(uint8_t*, int32_t*, int32_t, int32_t, int32_t, int32_t, int32_t, uint32_t,
                                  uint32_t) override {
    return kNoDevice;
  }
};

// A function-local static is built on first use, so a library can be installed even from another
// file's static initialiser without depending on initialisation order.
std::atomic<PadLibrary*>& librarySlot() {
  static std::atomic<PadLibrary*> slot{nullptr};
  return slot;
}

}  // namespace

PadLibrary& padLibrary() {
  // The acquire load pairs with the release store in setPadLibrary(): a thread that sees the new
  // pointer also sees everything written to the library before it was installed.
  if (PadLibrary* p = librarySlot().load(std::memory_order_acquire)) return *p;
  // Built on the first call that finds nothing installed; the returned reference stays valid until
  // the program's statics are destroyed.
  static NoPadsLibrary none;
  return none;
}

// Only the pointer is swapped: the previous library is neither told nor deleted, and calls running
// in it are not waited for. Its owner must keep it alive until they have returned.
void setPadLibrary(PadLibrary* library) { librarySlot().store(library, std::memory_order_release); }

int32_t STDeviceSetComPort(const wchar_t* ports) { return padLibrary().deviceSetComPort(ports); }
int32_t STDeviceGetCount() { return padLibrary().deviceGetCount(); }
int32_t STDeviceGetInfo(wchar_t* serial, int32_t serialChars, int32_t* type, int32_t index) {
  return padLibrary().deviceGetInfo(serial, serialChars, type, index);
}
int32_t STDeviceOpen(int32_t index, int32_t flags) { return padLibrary().deviceOpen(index, flags); }
int32_t STDeviceClose(int32_t index) { return padLibrary().deviceClose(index); }
int32_t STControlSetAppName(const wchar_t* name) { return padLibrary().controlSetAppName(name); }
// The callback is registered with the library in force at this moment. Installing another library
// later does not carry the registration over, so it has to be made again.
int32_t STControlSetCallback(EventCallback callback, void* context) {
  return padLibrary().controlSetCallback(callback, context);
}
int32_t STControlExit() { return padLibrary().controlExit(); }
int32_t STDisplayGetWidth() { return padLibrary().displayGetWidth(); }
int32_t STDisplayGetHeight() { return padLibrary().displayGetHeight(); }
int32_t STDisplaySetTarget(int32_t target) { return padLibrary().displaySetTarget(target); }
int32_t STDisplaySetTextInRect(int32_t x, int32_t y, int32_t width, int32_t height, int32_t align, const wchar_t* text,
                               int32_t options) {
  return padLibrary().displaySetTextInRect(x, y, width, height, align, text, options);
}
int32_t STDisplaySetImage(int32_t x, int32_t y, win::HBITMAP bitmap) {
  return padLibrary().displaySetImage(x, y, bitmap);
}
int32_t STDisplaySetImageFromStore(int32_t store) { return padLibrary().displaySetImageFromStore(store); }
int32_t STDisplayErase() { return padLibrary().displayErase(); }
int32_t STDisplayEraseRect(int32_t x, int32_t y, int32_t width, int32_t height) {
  return padLibrary().displayEraseRect(x, y, width, height);
}
int32_t STDisplaySetOverlayRect(int32_t x, int32_t y, int32_t width, int32_t height) {
  return padLibrary().displaySetOverlayRect(x, y, width, height);
}
int32_t STDisplaySetPDF(int32_t x, int32_t y, int32_t page, double scale, int32_t options) {
  return padLibrary().displaySetPdf(x, y, page, scale, options);
}
int32_t STDisplayGetScrollPos(int32_t* x, int32_t* y) { return padLibrary().displayGetScrollPos(x, y); }
int32_t STPDFLoad(const uint8_t* data, int32_t length, const wchar_t* password) {
  return padLibrary().pdfLoad(data, length, password);
}
int32_t STPDFGetPageCount() { return padLibrary().pdfGetPageCount(); }
double STPDFGetWidth(int32_t page, int32_t unit) { return padLibrary().pdfGetWidth(page, unit); }
double STPDFGetHeight(int32_t page, int32_t unit) { return padLibrary().pdfGetHeight(page, unit); }
int32_t STSensorSetScrollArea(int32_t x, int32_t y, int32_t width, int32_t height) {
  return padLibrary().sensorSetScrollArea(x, y, width, height);
}
int32_t STSensorSetPenScrollingEnabled(int32_t enabled) { return padLibrary().sensorSetPenScrollingEnabled(enabled); }
int32_t STSensorClearHotSpots() { return padLibrary().sensorClearHotSpots(); }
int32_t STSensorAddHotSpot(int32_t x, int32_t y, int32_t width, int32_t height) {
  return padLibrary().sensorAddHotSpot(x, y, width, height);
}
int32_t STSensorAddScrollHotSpot(int32_t x, int32_t y, int32_t width, int32_t height, int32_t mode) {
  return padLibrary().sensorAddScrollHotSpot(x, y, width, height, mode);
}
int32_t STSensorSetSignRect(int32_t x, int32_t y, int32_t width, int32_t height) {
  return padLibrary().sensorSetSignRect(x, y, width, height);
}
int32_t STSensorClearSignRect() { return padLibrary().sensorClearSignRect(); }
int32_t STSensorStopTimer() { return padLibrary().sensorStopTimer(); }
int32_t STSignatureStart() { return padLibrary().signatureStart(); }
int32_t STSignatureRetry() { return padLibrary().signatureRetry(); }
int32_t STSignatureStop() { return padLibrary().signatureStop(); }
int32_t STSignatureConfirm() { return padLibrary().signatureConfirm(); }
int32_t STSignatureCancel(int32_t options) { return padLibrary().signatureCancel(options); }
int32_t STSignatureGetState() { return padLibrary().signatureGetState(); }
// Meant to be called twice: with a null buffer to learn the size, then with a buffer of that size.
// Both calls look up the library separately, so it should not be replaced in between.
int32_t STSignatureSaveAsStreamEx(uint8_t* buffer, int32_t* size, int32_t resolution, int32_t width, int32_t height,
                                  int32_t fileType, int32_t penWidth, uint32_t penColor, uint32_t options) {
  return padLibrary().signatureSaveAsStreamEx(buffer, size, resolution, width, height, fileType, penWidth, penColor,
                                              options);
}

}  // namespace tavora::stpad
