#pragma once
// The Wacom STU pad as the router's tablet: a thin layer over the STU
// wrapper that keeps the current capture's samples and raises the events.

#include <memory>
#include <string>
#include <vector>

#include "host/devices/tablet_capture.h"
#include "host/devices/tablet_device.h"

namespace tavora {

class WacomTablet;
struct PenData;

class StuTabletDevice final : public ITabletDevice {
 public:
  explicit StuTabletDevice(const std::string& deviceId);
  // For tests: a wrapper of their own (may be null).
  StuTabletDevice(const std::string& deviceId, std::unique_ptr<WacomTablet> sdk);
  ~StuTabletDevice() override;

  std::string deviceType() const override { return "wacom"; }
  DeviceInfo getDeviceInfo() override;
  TabletCapability getCapability() override;
  TabletInformation getInformation() override;
  std::string getSerialNumber() override;
  int width() override;
  int height() override;
  bool connect() override;
  bool disconnect() override;
  bool isConnected() override;
  bool clearScreen() override;
  bool writeImage(const TabletImageRequest& request) override;
  bool setInkingMode(bool enabled) override;
  bool setHandwritingDisplayArea(const HandwritingArea& area) override;
  bool setHandwritingThicknessColor(int penWidth, int penColor) override;
  bool supportsRomImages() override;
  bool startCapture() override;
  bool stopCapture() override;
  std::vector<PenPoint> getPoints() override;
  void setEventSink(IDeviceEventSink* sink) override;

 private:
  void installPenCallback();
  void onPenSample(const PenData* sample);
  std::string reportedId() const;

  std::string id_;
  // Declared before the wrapper, so it outlives the wrapper's threads.
  TabletCapture capture_{"wacom", TabletCapture::Keeping::whileCapturing};
  std::unique_ptr<WacomTablet> sdk_;
};

}  // namespace tavora
