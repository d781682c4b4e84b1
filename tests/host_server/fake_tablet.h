/*
 * Stands in for a tablet without any hardware. Most operations go through op(), which logs the
 * name, throws if the test asked for that, and otherwise gives the scripted answer. Connecting,
 * disconnecting and some capture calls also raise events, delivered to the sink before the call
 * returns. The call log belongs to the test and must outlive the device, whose destructor still
 * writes to it.
 */
#pragma once
// A scripted tablet for router tests: records the calls it gets, answers
// what the test sets, and raises the events a real device raises.

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/devices/tablet_device.h"

namespace servertest {

class FakeTablet : public tavora::ITabletDevice {
 public:
  // Members are initialised in declaration order, so id is built from type before type_ moves it
  // away: "dtu" gives "dtu_0". Declaring type_ ahead of id would break this. A null calls turns
  // logging off.
  FakeTablet(std::string type, std::vector<std::string>* calls)
      : id(type + "_0"), type_(std::move(type)), calls_(calls) {}
  std::string deviceType() const override { return type_; }
  tavora::DeviceInfo getDeviceInfo() override {
    tavora::DeviceInfo d;
    d.id = id;
    d.deviceType = type_;
    d.connected = connected;
    d.width = 800;
    d.height = 480;
    d.capability = getCapability();
    d.information = {"Model", firmware, serial, type_, connectionType};
    return d;
  }
  tavora::TabletCapability getCapability() override { return {800, 480, 10000, 6000, 1024, true}; }
  tavora::TabletInformation getInformation() override { return {"Model", firmware, serial, type_, "USB"}; }
  std::string getSerialNumber() override {
    // Can be made to throw but is not logged, so reading the serial number leaves no entry in the
    // call list.
    maybeThrow("getSerialNumber");
    return serial;
  }
  int width() override { return 800; }
  int height() override { return 480; }
  bool connect() override {
    log("connect");
    // A throw here comes before any change: connected keeps its old value and no event is raised.
    maybeThrow("connect");
    connected = connectResult;
    if (connected) raise(tavora::DeviceEventKind::deviceConnected);
    return connected;
  }
  bool disconnect() override {
    log("disconnect");
    // The event goes out while connected is still true, so a sink that asks sees the device as
    // connected. A second disconnect raises nothing but still returns true.
    if (connected) raise(tavora::DeviceEventKind::deviceDisconnected);
    connected = false;
    // Thrown last, so the test gets a failing disconnect on a device that is already disconnected.
    maybeThrow("disconnect");
    return true;
  }
  bool isConnected() override { return connected; }
  bool clearScreen() override { return op("clearScreen"); }
  bool setDisplayPDF(const tavora::SetDisplayPdfRequest& r) override {
    // Stored before op(), so the request can be inspected even when the operation throws.
    display = r;
    return op("setDisplayPDF");
  }
  bool writeImage(const tavora::TabletImageRequest& r) override {
    image = r;
    // op() runs first, so a request with an empty image is logged too, though it returns false.
    return op("writeImage") && !r.imageData.empty();
  }
  bool showWaitSignatureImage() override { return op("showWaitSignatureImage"); }
  bool setInkingMode(bool on) override {
    inking = on;
    return op("setInkingMode");
  }
  bool setHandwritingDisplayArea(const tavora::HandwritingArea& a) override {
    area = a;
    return op("setHandwritingDisplayArea");
  }
  bool setHandwritingThicknessColor(int w, int c) override {
    penWidth = w;
    penColor = c;
    return op("setHandwritingThicknessColor");
  }
  bool supportsRomImages() override { return op("supportsRomImages"); }
  bool startCapture() override {
    const bool ok = op("startCapture");
    // Raised even when the scripted answer is false; only a throw from op() skips it.
    raise(tavora::DeviceEventKind::captureStarted);
    return ok;
  }
  bool stopCapture() override {
    const bool ok = op("stopCapture");
    raise(tavora::DeviceEventKind::captureStopped, "stopped");
    return ok;
  }
  bool startSignatureCapture() override { return op("startSignatureCapture"); }
  bool confirmSignature() override {
    const bool ok = op("confirmSignature");
    raise(tavora::DeviceEventKind::signatureAccepted);
    return ok;
  }
  bool cancelSignature() override { return op("cancelSignature"); }
  bool restartSignature() override { return op("restartSignature"); }
  std::vector<tavora::PenPoint> getPoints() override {
    // The answer is not used: op() is here for the log and the possible throw.
    op("getPoints");
    return points;
  }
  // Handed over once, as a signotec pad does.
  std::vector<uint8_t> getSignatureImage() override {
    op("getSignatureImage");
    // Moving out leaves the field empty, so a second call returns no bytes unless the test fills
    // it again.
    return std::move(signatureImage);
  }
  void setEventSink(tavora::IDeviceEventSink* s) override {
    log(s ? "setEventSink" : "setEventSink(null)");
    sink = s;
  }
  ~FakeTablet() override { log("destroyed"); }

  // Raises one event of this device through the installed sink.
  void raise(tavora::DeviceEventKind k, const std::string& reason = "") {
    // With no sink installed the event is dropped, not kept for later.
    if (!sink) return;
    tavora::DeviceEvent e;
    e.kind = k;
    e.deviceType = type_;
    e.deviceId = id;
    e.reason = reason;
    e.points = points;
    sink->onEvent(e);
  }

  std::string id;
  bool connected = false;
  // What connect() answers; results is not consulted for it.
  bool connectResult = true;
  std::string serial;
  std::string firmware = "1.0";
  std::string connectionType = "USB";
  tavora::IDeviceEventSink* sink = nullptr;
  // Answers of the operations by name (true unless set), and the one that throws.
  std::map<std::string, bool> results;
  // One exact method name, such as "clearScreen"; empty matches no operation.
  std::string throwOn;
  std::vector<tavora::PenPoint> points;
  std::vector<uint8_t> signatureImage;
  // What the last calls received.
  tavora::SetDisplayPdfRequest display;
  tavora::TabletImageRequest image;
  tavora::HandwritingArea area;
  bool inking = false;
  // -1 until setHandwritingThicknessColor() is called.
  int penWidth = -1;
  int penColor = -1;

 private:
  void log(const std::string& c) {
    if (calls_) calls_->push_back(c);
  }
  void maybeThrow(const std::string& name) {
    if (throwOn == name) throw std::runtime_error("fallo simulado en " + name);
  }
  bool op(const std::string& name) {
    log(name);
    maybeThrow(name);
    auto it = results.find(name);
    // With results["clearScreen"] = false, clearScreen() returns false and names without an entry
    // still return true.
    return it == results.end() ? true : it->second;
  }
  std::string type_;
  std::vector<std::string>* calls_;
};

}  // namespace servertest
