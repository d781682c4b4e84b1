#pragma once
// A scripted tablet for router tests: records the calls it gets and raises
// the connection events a real device raises.

#include <string>
#include <vector>

#include "host/devices/tablet_device.h"

namespace servertest {

class FakeTablet : public tavora::ITabletDevice {
 public:
  FakeTablet(std::string type, std::vector<std::string>* calls) : type_(std::move(type)), calls_(calls) {}
  std::string deviceType() const override { return type_; }
  tavora::DeviceInfo getDeviceInfo() override {
    tavora::DeviceInfo d;
    d.id = type_ + "_0";
    d.deviceType = type_;
    d.connected = connected;
    d.width = 800;
    d.height = 480;
    d.information.modelName = "Model";
    d.information.serialNumber = serial;
    return d;
  }
  tavora::TabletCapability getCapability() override { return {800, 480, 10000, 6000, 1024, true}; }
  tavora::TabletInformation getInformation() override { return {"Model", "1.0", serial, type_, "USB"}; }
  std::string getSerialNumber() override { return serial; }
  int width() override { return 800; }
  int height() override { return 480; }
  bool connect() override {
    log("connect");
    connected = connectResult;
    if (connected) raise(tavora::DeviceEventKind::deviceConnected);
    return connected;
  }
  bool disconnect() override {
    log("disconnect");
    if (connected) raise(tavora::DeviceEventKind::deviceDisconnected);
    connected = false;
    return true;
  }
  bool isConnected() override { return connected; }
  bool clearScreen() override { return true; }
  bool startCapture() override { return true; }
  bool stopCapture() override { return true; }
  std::vector<tavora::PenPoint> getPoints() override { return {}; }
  void setEventSink(tavora::IDeviceEventSink* s) override {
    log(s ? "setEventSink" : "setEventSink(null)");
    sink = s;
  }
  ~FakeTablet() override { log("destroyed"); }

  bool connected = false;
  bool connectResult = true;
  std::string serial;
  tavora::IDeviceEventSink* sink = nullptr;

 private:
  void log(const std::string& c) {
    if (calls_) calls_->push_back(c);
  }
  void raise(tavora::DeviceEventKind k) {
    if (!sink) return;
    tavora::DeviceEvent e;
    e.kind = k;
    e.deviceType = type_;
    e.deviceId = type_ + "_0";
    sink->onEvent(e);
  }
  std::string type_;
  std::vector<std::string>* calls_;
};

}  // namespace servertest
