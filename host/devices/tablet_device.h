#pragma once
// The one abstraction through which the router drives a signature tablet,
// and the plain records it reads back.

#include <cstdint>
#include <string>
#include <vector>

#include "host/devices/device_event.h"

namespace tavora {

struct TabletCapability {
  int32_t screenWidth = 0;
  int32_t screenHeight = 0;
  int32_t tabletMaxX = 0;
  int32_t tabletMaxY = 0;
  int32_t tabletMaxPressure = 0;
  bool supportsColor = false;
};

struct TabletInformation {
  std::string modelName;
  std::string firmwareVersion;
  std::string serialNumber;
  std::string deviceType;
  std::string connectionType;
};

struct DeviceInfo {
  std::string id;
  std::string deviceType;
  TabletCapability capability;
  TabletInformation information;
  int32_t width = 0;
  int32_t height = 0;
  bool connected = false;
};

struct HandwritingArea {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// What writeImage, writeImageRom and writeImageArea hand to a pad.
struct TabletImageRequest {
  std::string imageData;  // the image file, base64
  bool toRom = false;
  bool toArea = false;
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};
using WriteImageRequest = TabletImageRequest;

// A button of the signing overlay; type 0 confirm, 1 cancel, 2 restart.
struct OvlButton {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t type = 0;
};

struct SetDisplayPdfRequest {
  std::string pdfData;  // the PDF file, base64
  int32_t widgetX = 0;
  int32_t widgetY = 0;
  int32_t widgetWidth = 0;
  int32_t widgetHeight = 0;
  int32_t widgetPage = 1;
  std::string ovlImageData;  // base64
  HandwritingArea ovlSignatureArea;
  std::vector<OvlButton> ovlButtons;
};

// Operations a kind of tablet does not support keep the shared body that
// answers false (an empty image for getSignatureImage).
class ITabletDevice {
 public:
  virtual ~ITabletDevice() = default;
  virtual std::string deviceType() const = 0;
  virtual DeviceInfo getDeviceInfo() = 0;
  virtual TabletCapability getCapability() = 0;
  virtual TabletInformation getInformation() = 0;
  virtual std::string getSerialNumber() = 0;
  virtual int width() = 0;
  virtual int height() = 0;
  virtual bool connect() = 0;
  virtual bool disconnect() = 0;
  virtual bool isConnected() = 0;
  virtual bool clearScreen() = 0;
  virtual bool setDisplayPDF(const SetDisplayPdfRequest& request);
  virtual bool writeImage(const TabletImageRequest& request);
  virtual bool showWaitSignatureImage();
  virtual bool setInkingMode(bool enabled);
  virtual bool setHandwritingDisplayArea(const HandwritingArea& area);
  virtual bool setHandwritingThicknessColor(int penWidth, int penColor);
  virtual bool supportsRomImages();
  virtual bool startCapture() = 0;
  virtual bool stopCapture() = 0;
  virtual bool startSignatureCapture();
  virtual bool confirmSignature();
  virtual bool cancelSignature();
  virtual bool restartSignature();
  virtual std::vector<PenPoint> getPoints() = 0;
  virtual std::vector<uint8_t> getSignatureImage();
  virtual void setEventSink(IDeviceEventSink* sink) = 0;
};

}  // namespace tavora
