#pragma once
// The signotec pad library's calls, as the host's signotec code makes them.
// No vendor library exists on this platform: the calls go to the pad
// library in force, which answers "no pads" unless tests or the simulated
// host install one of their own before any pad is listed.
//
// Results follow the library's convention: a negative number is a failure
// code, zero or more is success (a count, a size or an identifier).
// Wide texts hold one wchar_t per character.

#include <cstdint>

#include "host/platform/windowing/win_types.h"

namespace tavora::stpad {

// Events the library delivers to its callback, on a thread of its own.
inline constexpr int32_t kEventDeviceRemoved = 0;
inline constexpr int32_t kEventHotSpotPressed = 1;  // data: i32 hot spot id
inline constexpr int32_t kEventPenSample = 4;       // data: i32 x, y, pressure, time

using EventCallback = void (*)(int32_t event, const void* data, int32_t size, void* context);

// Characters of the serial-number buffer that STDeviceGetInfo fills
// (512 bytes of UTF-16 on the pad's side).
inline constexpr int32_t kSerialBufferChars = 256;

class PadLibrary {
 public:
  virtual ~PadLibrary() = default;

  virtual int32_t deviceSetComPort(const wchar_t* ports) = 0;
  virtual int32_t deviceGetCount() = 0;
  virtual int32_t deviceGetInfo(wchar_t* serial, int32_t serialChars, int32_t* type, int32_t index) = 0;
  virtual int32_t deviceOpen(int32_t index, int32_t flags) = 0;
  virtual int32_t deviceClose(int32_t index) = 0;

  virtual int32_t controlSetAppName(const wchar_t* name) = 0;
  virtual int32_t controlSetCallback(EventCallback callback, void* context) = 0;
  virtual int32_t controlExit() = 0;

  virtual int32_t displayGetWidth() = 0;
  virtual int32_t displayGetHeight() = 0;
  virtual int32_t displaySetTarget(int32_t target) = 0;
  virtual int32_t displaySetTextInRect(int32_t x, int32_t y, int32_t width, int32_t height, int32_t align,
                                       const wchar_t* text, int32_t options) = 0;
  // The library copies the bitmap; the caller keeps and deletes it.
  virtual int32_t displaySetImage(int32_t x, int32_t y, win::HBITMAP bitmap) = 0;
  virtual int32_t displaySetImageFromStore(int32_t store) = 0;
  virtual int32_t displayErase() = 0;
  virtual int32_t displayEraseRect(int32_t x, int32_t y, int32_t width, int32_t height) = 0;
  virtual int32_t displaySetOverlayRect(int32_t x, int32_t y, int32_t width, int32_t height) = 0;
  virtual int32_t displaySetPdf(int32_t x, int32_t y, int32_t page, double scale, int32_t options) = 0;
  virtual int32_t displayGetScrollPos(int32_t* x, int32_t* y) = 0;

  virtual int32_t pdfLoad(const uint8_t* data, int32_t length, const wchar_t* password) = 0;
  virtual int32_t pdfGetPageCount() = 0;
  virtual double pdfGetWidth(int32_t page, int32_t unit) = 0;
  virtual double pdfGetHeight(int32_t page, int32_t unit) = 0;

  virtual int32_t sensorSetScrollArea(int32_t x, int32_t y, int32_t width, int32_t height) = 0;
  virtual int32_t sensorSetPenScrollingEnabled(int32_t enabled) = 0;
  virtual int32_t sensorClearHotSpots() = 0;
  virtual int32_t sensorAddHotSpot(int32_t x, int32_t y, int32_t width, int32_t height) = 0;
  virtual int32_t sensorAddScrollHotSpot(int32_t x, int32_t y, int32_t width, int32_t height, int32_t mode) = 0;
  virtual int32_t sensorSetSignRect(int32_t x, int32_t y, int32_t width, int32_t height) = 0;
  virtual int32_t sensorClearSignRect() = 0;
  virtual int32_t sensorStopTimer() = 0;

  virtual int32_t signatureStart() = 0;
  virtual int32_t signatureRetry() = 0;
  virtual int32_t signatureStop() = 0;
  virtual int32_t signatureConfirm() = 0;
  virtual int32_t signatureCancel(int32_t options) = 0;
  virtual int32_t signatureGetState() = 0;
  // buffer null: *size gets the bytes needed. Otherwise *size is the
  // buffer's length on entry.
  virtual int32_t signatureSaveAsStreamEx(uint8_t* buffer, int32_t* size, int32_t resolution, int32_t width,
                                          int32_t height, int32_t fileType, int32_t penWidth, uint32_t penColor,
                                          uint32_t options) = 0;
};

// The library in force: the one set last, else the one that has no pads.
PadLibrary& padLibrary();
// Not owned; null goes back to the library without pads. Set it before any
// pad is listed and keep it alive while pads are in use.
void setPadLibrary(PadLibrary* library);

// The calls by their library names, each forwarded to padLibrary().
int32_t STDeviceSetComPort(const wchar_t* ports);
int32_t STDeviceGetCount();
int32_t STDeviceGetInfo(wchar_t* serial, int32_t serialChars, int32_t* type, int32_t index);
int32_t STDeviceOpen(int32_t index, int32_t flags);
int32_t STDeviceClose(int32_t index);
int32_t STControlSetAppName(const wchar_t* name);
int32_t STControlSetCallback(EventCallback callback, void* context);
int32_t STControlExit();
int32_t STDisplayGetWidth();
int32_t STDisplayGetHeight();
int32_t STDisplaySetTarget(int32_t target);
int32_t STDisplaySetTextInRect(int32_t x, int32_t y, int32_t width, int32_t height, int32_t align, const wchar_t* text,
                               int32_t options);
int32_t STDisplaySetImage(int32_t x, int32_t y, win::HBITMAP bitmap);
int32_t STDisplaySetImageFromStore(int32_t store);
int32_t STDisplayErase();
int32_t STDisplayEraseRect(int32_t x, int32_t y, int32_t width, int32_t height);
int32_t STDisplaySetOverlayRect(int32_t x, int32_t y, int32_t width, int32_t height);
int32_t STDisplaySetPDF(int32_t x, int32_t y, int32_t page, double scale, int32_t options);
int32_t STDisplayGetScrollPos(int32_t* x, int32_t* y);
int32_t STPDFLoad(const uint8_t* data, int32_t length, const wchar_t* password);
int32_t STPDFGetPageCount();
double STPDFGetWidth(int32_t page, int32_t unit);
double STPDFGetHeight(int32_t page, int32_t unit);
int32_t STSensorSetScrollArea(int32_t x, int32_t y, int32_t width, int32_t height);
int32_t STSensorSetPenScrollingEnabled(int32_t enabled);
int32_t STSensorClearHotSpots();
int32_t STSensorAddHotSpot(int32_t x, int32_t y, int32_t width, int32_t height);
int32_t STSensorAddScrollHotSpot(int32_t x, int32_t y, int32_t width, int32_t height, int32_t mode);
int32_t STSensorSetSignRect(int32_t x, int32_t y, int32_t width, int32_t height);
int32_t STSensorClearSignRect();
int32_t STSensorStopTimer();
int32_t STSignatureStart();
int32_t STSignatureRetry();
int32_t STSignatureStop();
int32_t STSignatureConfirm();
int32_t STSignatureCancel(int32_t options);
int32_t STSignatureGetState();
int32_t STSignatureSaveAsStreamEx(uint8_t* buffer, int32_t* size, int32_t resolution, int32_t width, int32_t height,
                                  int32_t fileType, int32_t penWidth, uint32_t penColor, uint32_t options);

}  // namespace tavora::stpad
