#pragma once
// A signotec pad as the router's tablet: owns the pad adapter while it is
// connected, keeps the current signature's points and raises the events.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/devices/tablet_capture.h"
#include "host/devices/tablet_device.h"
#include "host/devices/tablet_services.h"

namespace tavora {

class SignotecPadAdapter;

class SignotecTabletDevice final : public ITabletDevice {
 public:
  explicit SignotecTabletDevice(const SignotecDeviceEntry& entry);
  ~SignotecTabletDevice() override;

  std::string deviceType() const override { return "signotec"; }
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
  bool setDisplayPDF(const SetDisplayPdfRequest& request) override;
  bool startCapture() override;
  bool stopCapture() override;
  bool startSignatureCapture() override;
  bool confirmSignature() override;
  bool cancelSignature() override;
  bool restartSignature() override;
  std::vector<PenPoint> getPoints() override;
  std::vector<uint8_t> getSignatureImage() override;
  void setEventSink(IDeviceEventSink* sink) override;

  // The adapter's callbacks, on the pad library's thread.
  void onPenSample(int32_t x, int32_t y, int32_t pressure, bool down, int64_t time);
  void onPadButton(const std::string& name);
  void onPadRemoved();

 private:
  // Stops the adapter's events, closes the pad and the library, frees it.
  void releaseAdapter();

  SignotecDeviceEntry entry_;
  std::atomic<bool> connected_{false};
  TabletCapture capture_{"signotec", TabletCapture::Keeping::always};
  std::unique_ptr<SignotecPadAdapter> adapter_;
  // A removal that comes while connect runs waits for deviceConnected.
  std::mutex removalMutex_;
  bool announced_ = false;
  bool removedEarly_ = false;
};

}  // namespace tavora
