#pragma once
// The host's wrapper over the STU protocol code: listing, connection,
// queries, pen data on an event thread of its own, images and display
// settings. No operation lets an exception out: each logs under "Wacom"
// and returns its failure value.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/devices/stu/stu_protocol.h"
#include "host/devices/stu/stu_report_handler.h"

namespace tavora {

// One pen sample as the STU device class receives it.
struct PenData {
  uint16_t x = 0;
  uint16_t y = 0;
  uint16_t pressure = 0;
  bool down = false;
  uint16_t option = 0;  // the pad's time count; 0 from pads without one
  uint32_t strokeNumber = 0;
  bool newStroke = false;
};

using PenDataCallback = std::function<void(const PenData*)>;
// The open pad went away; called on the pad's event thread.
using RemovedCallback = std::function<void()>;

struct StuCapabilities {
  uint16_t screenWidth = 0;
  uint16_t screenHeight = 0;
  uint16_t tabletMaxX = 0;
  uint16_t tabletMaxY = 0;
  uint16_t tabletMaxPressure = 0;
  bool supportsColor = false;
};

struct StuInformation {
  std::string modelName;
  std::string serialNumber;
  std::string firmwareVersion;
  int32_t firmwareMajor = 0;
  int32_t firmwareMinor = 0;
};

struct StuListEntry {
  std::string id;  // "%04x:%04x:%04x" vendor, product, release; "#N" after it for a later pad of one id
  std::string model;
  std::string name;
};

class WacomTablet {
 public:
  virtual ~WacomTablet() = default;
  virtual bool connect() = 0;
  virtual void disconnect() = 0;
  virtual bool isConnected() = 0;
  virtual StuCapabilities getCapabilities() = 0;
  virtual StuInformation getInformation() = 0;
  virtual bool writeImage(const uint8_t* data, size_t size) = 0;
  virtual bool writeImageRom(const uint8_t* data, size_t size) = 0;
  virtual bool writeImageArea(const uint8_t* data, size_t size, int32_t x, int32_t y, int32_t width,
                              int32_t height) = 0;
  virtual bool supportsRomImages() = 0;
  virtual bool setInkingMode(bool enabled) = 0;
  virtual bool clearScreen() = 0;
  virtual bool startCapture(uint32_t sessionId) = 0;
  virtual bool endCapture() = 0;
  virtual std::string getSerialNumber() = 0;
  // The width is taken wide so that a page's value is checked, not cut.
  virtual bool setPenColorAndWidth(int32_t width, uint32_t colour) = 0;
  virtual void setPenDataCallback(PenDataCallback callback) = 0;
  virtual void setRemovedCallback(RemovedCallback callback) = 0;
};

class WacomTabletSDK;

// Filters the pad's pen samples into strokes and hands them on.
class PenDataReportHandler : public WacomGSS::STU::ProtocolHelper::ReportHandler {
 public:
  explicit PenDataReportHandler(WacomTabletSDK* owner) : owner_(owner) {}
  void onPenData(const WacomGSS::STU::Protocol::PenData& d) override;
  void onPenDataOption(const WacomGSS::STU::Protocol::PenDataOption& d) override;
  void onPenDataTimeCountSequence(const WacomGSS::STU::Protocol::PenDataTimeCountSequence& d) override;
  void filterPenSample(PenData sample);

 private:
  WacomTabletSDK* owner_;
  bool lastDown_ = false;
  uint16_t lastX_ = 0;
  uint16_t lastY_ = 0;
  uint16_t lastPressure_ = 0;
  uint32_t strokeCount_ = 0;
  bool penUpSeen_ = false;
};

class WacomTabletSDK final : public WacomTablet {
 public:
  explicit WacomTabletSDK(std::string deviceId);
  ~WacomTabletSDK() override;
  WacomTabletSDK(const WacomTabletSDK&) = delete;
  WacomTabletSDK& operator=(const WacomTabletSDK&) = delete;

  static std::vector<StuListEntry> listDevices();
  static std::string modelForProduct(uint16_t productId);

  bool connect() override;
  void disconnect() override;
  bool isConnected() override;
  StuCapabilities getCapabilities() override;
  StuInformation getInformation() override;
  bool writeImage(const uint8_t* data, size_t size) override;
  bool writeImageRom(const uint8_t* data, size_t size) override;
  bool writeImageArea(const uint8_t* data, size_t size, int32_t x, int32_t y, int32_t width,
                      int32_t height) override;
  bool supportsRomImages() override;
  bool setInkingMode(bool enabled) override;
  bool clearScreen() override;
  bool startCapture(uint32_t sessionId) override;
  bool endCapture() override;
  std::string getSerialNumber() override;
  bool setPenColorAndWidth(int32_t width, uint32_t colour) override;
  void setPenDataCallback(PenDataCallback callback) override;
  void setRemovedCallback(RemovedCallback callback) override;

  WacomGSS::STU::EncodingMode computeEncodingMode();
  std::string getModelName();
  bool setHandwritingDisplayArea(int32_t x, int32_t y, int32_t width, int32_t height);

 private:
  friend class PenDataReportHandler;
  void configurePenDataOptionMode();
  void eventThread(std::shared_ptr<WacomGSS::STU::Interface::QueueRegistration> queue);
  bool writeImagePlain(const uint8_t* data, size_t size);

  std::string deviceId_;
  std::unique_ptr<WacomGSS::STU::Tablet> tablet_;
  std::atomic<bool> connected_{false};
  PenDataCallback penCallback_;
  RemovedCallback removedCallback_;
  std::thread eventThread_;
  std::atomic<bool> stopEvents_{false};
  std::unique_ptr<PenDataReportHandler> reportHandler_;
};

}  // namespace tavora
