#pragma once
// A Wacom DTU pen display as a tablet: the document and the signature are
// shown in the display's own signing window, created on first use, and the
// pen reaches it through WinTab. Confirm, cancel and restart come from the
// page or from the overlay's buttons, with the same effect.

#include <memory>
#include <string>
#include <vector>

#include "host/devices/tablet_capture.h"
#include "host/devices/tablet_device.h"
#include "host/devices/tablet_services.h"

namespace tavora {

class WacomDtuCore;

class DtuTabletDevice : public ITabletDevice {
 public:
  explicit DtuTabletDevice(const DtuDisplay& display);
  ~DtuTabletDevice() override;
  DtuTabletDevice(const DtuTabletDevice&) = delete;
  DtuTabletDevice& operator=(const DtuTabletDevice&) = delete;

  std::string deviceType() const override { return "dtu"; }
  DeviceInfo getDeviceInfo() override;
  TabletCapability getCapability() override;
  TabletInformation getInformation() override;
  std::string getSerialNumber() override { return display_.serialNumber; }
  int width() override { return display_.width; }
  int height() override { return display_.height; }
  bool connect() override;
  bool disconnect() override;
  bool isConnected() override { return connected_; }
  bool clearScreen() override;
  bool setDisplayPDF(const SetDisplayPdfRequest& request) override;
  bool startCapture() override;
  bool stopCapture() override;
  bool startSignatureCapture() override { return startCapture(); }
  bool confirmSignature() override;
  bool cancelSignature() override;
  bool restartSignature() override;
  std::vector<PenPoint> getPoints() override;
  std::vector<uint8_t> getSignatureImage() override { return {}; }
  void setEventSink(IDeviceEventSink* sink) override;

  // The signing window while there is one (tests drive and read it).
  WacomDtuCore* coreForTesting() const { return core_.get(); }

 private:
  bool ensureCore();
  void post(unsigned message);
  void onPenSample(int x, int y, int pressure, bool down, uint64_t time);
  void onScreenButton(const std::string& name);
  void onSignatureMode(bool active);

  DtuDisplay display_;
  bool connected_ = false;
  bool inSignatureMode_ = false;
  TabletCapture capture_{"dtu", TabletCapture::Keeping::always};
  std::unique_ptr<WacomDtuCore> core_;
};

}  // namespace tavora
