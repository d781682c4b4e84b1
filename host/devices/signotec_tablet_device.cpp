#include "host/devices/signotec_tablet_device.h"

#include <utility>

#include "host/devices/signotec/signotec_pad_adapter.h"
#include "host/hostlog.h"
#include "host/native_logger.h"
#include "host/string_util.h"

namespace tavora {

namespace {

// The adapter's lines go through the process logger's queue, these straight
// to the file: what the adapter has queued is written first, so a failure
// of the pad comes before the line it causes here.
void logLine(const char* level, const std::string& message) {
  NativeLogger::instance().flush();
  hostlog::write(level, signotectext::kCategory, message);
}

}  // namespace

SignotecTabletDevice::SignotecTabletDevice(const SignotecDeviceEntry& entry) : entry_(entry) {}

SignotecTabletDevice::~SignotecTabletDevice() {
  // Closes the hardware without events: the router may already be gone.
  if (adapter_) releaseAdapter();
  capture_.clearPoints();
}

void SignotecTabletDevice::releaseAdapter() {
  // No callback of the adapter runs once this returns, so the pad can be
  // closed and the adapter freed under the library's feet safely.
  adapter_->stopEvents();
  if (adapter_->deviceIndex() >= 0) {
    adapter_->cancelActiveSession();
    adapter_->closeDevice();
  }
  adapter_->close();
  adapter_.reset();
}

DeviceInfo SignotecTabletDevice::getDeviceInfo() {
  DeviceInfo info;
  info.id = entry_.id;
  info.deviceType = "signotec";
  info.capability = getCapability();
  info.information = getInformation();
  info.width = entry_.width;
  info.height = entry_.height;
  info.connected = connected_.load();
  return info;
}

TabletCapability SignotecTabletDevice::getCapability() {
  TabletCapability c;
  c.screenWidth = entry_.width;
  c.screenHeight = entry_.height;
  c.tabletMaxX = entry_.width;
  c.tabletMaxY = entry_.height;
  c.tabletMaxPressure = 1024;
  c.supportsColor = true;
  return c;
}

TabletInformation SignotecTabletDevice::getInformation() {
  TabletInformation info;
  info.modelName = entry_.model;
  info.serialNumber = entry_.serialNumber;
  info.deviceType = "signotec";
  info.connectionType = "USB";
  return info;
}

std::string SignotecTabletDevice::getSerialNumber() { return entry_.serialNumber; }
int SignotecTabletDevice::width() { return entry_.width; }
int SignotecTabletDevice::height() { return entry_.height; }
bool SignotecTabletDevice::isConnected() { return connected_.load(); }

bool SignotecTabletDevice::connect() {
  if (!adapter_) adapter_ = std::make_unique<SignotecPadAdapter>();
  {
    std::lock_guard lock(removalMutex_);
    announced_ = false;
    removedEarly_ = false;
  }
  // In place before the pad opens: a pad pulled out the moment it opens
  // is still heard of.
  adapter_->setPenCallback(
      [this](int32_t x, int32_t y, int32_t p, bool down, int64_t t) { onPenSample(x, y, p, down, t); });
  adapter_->setButtonCallback([this](const std::string& name) { onPadButton(name); });
  adapter_->setRemovedCallback([this] { onPadRemoved(); });
  if (!adapter_->open(entry_.index)) {
    adapter_.reset();
    connected_ = false;
    logLine("WARN", "No se pudo abrir la Signotec " + logSafe(entry_.id));
    return false;
  }
  connected_ = true;
  adapter_->refreshDisplaySize();
  if (adapter_->displayWidth() > 0) entry_.width = adapter_->displayWidth();
  if (adapter_->displayHeight() > 0) entry_.height = adapter_->displayHeight();

  logLine("INFO", "Conectada Signotec " + logSafe(entry_.id) + " (" + logSafe(entry_.model) + ")");
  capture_.raiseForDevice(DeviceEventKind::deviceConnected, entry_.id);
  bool removed;
  {
    std::lock_guard lock(removalMutex_);
    announced_ = true;
    removed = std::exchange(removedEarly_, false);
  }
  if (removed) capture_.raisePadRemoved();
  return true;
}

bool SignotecTabletDevice::disconnect() {
  if (!connected_.exchange(false)) return true;
  if (adapter_) releaseAdapter();
  logLine("INFO", "Desconectada Signotec " + logSafe(entry_.id));
  capture_.raiseForDevice(DeviceEventKind::deviceDisconnected, entry_.id);
  return true;
}

bool SignotecTabletDevice::clearScreen() {
  if (!adapter_ || !connected_) return false;
  return adapter_->eraseDisplay();
}

bool SignotecTabletDevice::setDisplayPDF(const SetDisplayPdfRequest& request) {
  if (!adapter_ || !connected_) return false;
  std::vector<uint8_t> pdf;
  if (!base64Decode(request.pdfData, pdf) || pdf.empty()) {
    logLine("WARN", "PDF vacío o base64 inválido en setDisplayPDF");
    return false;
  }
  const std::vector<OvlButton> buttons = request.ovlButtons;
  return adapter_->setDisplayPDF(pdf.data(), pdf.size(), request.ovlImageData, request.ovlSignatureArea, buttons);
}

bool SignotecTabletDevice::startCapture() {
  if (!adapter_ || !connected_ || adapter_->deviceIndex() < 0) return false;
  // Ends with the "firma" button, which clears the points and raises
  // captureStarted; a pad that refuses to start is never announced.
  return adapter_->startSignature();
}

bool SignotecTabletDevice::startSignatureCapture() { return startCapture(); }

bool SignotecTabletDevice::stopCapture() {
  if (!adapter_) return false;
  const bool stopped = adapter_->deviceIndex() >= 0 && adapter_->stopSignature() >= 0;
  capture_.raiseWithReason(DeviceEventKind::captureStopped, "stopped");
  return stopped;
}

bool SignotecTabletDevice::confirmSignature() {
  // The page hears of a signature only once the pad has confirmed it and
  // its image is held.
  if (!adapter_ || !adapter_->confirm()) return false;
  DeviceEvent e;
  e.kind = DeviceEventKind::signatureAccepted;
  e.points = capture_.points();
  const size_t count = e.points.size();
  capture_.raise(std::move(e));
  logLine("INFO", "Firma confirmada (" + std::to_string(count) + " puntos)");
  return true;
}

bool SignotecTabletDevice::cancelSignature() {
  if (!adapter_ || !adapter_->cancel()) return false;
  capture_.clearPoints();
  capture_.raise(DeviceEventKind::signatureCancelled);
  return true;
}

bool SignotecTabletDevice::restartSignature() {
  capture_.clearPoints();
  capture_.raise(DeviceEventKind::signatureRestarted);
  if (adapter_) adapter_->retrySignature();
  return true;
}

std::vector<PenPoint> SignotecTabletDevice::getPoints() { return capture_.points(); }

std::vector<uint8_t> SignotecTabletDevice::getSignatureImage() {
  if (!adapter_) return {};
  return adapter_->takeSignatureImage();
}

void SignotecTabletDevice::setEventSink(IDeviceEventSink* sink) { capture_.setEventSink(sink); }

void SignotecTabletDevice::onPenSample(int32_t x, int32_t y, int32_t pressure, bool down, int64_t time) {
  PenPoint p;
  p.x = x;
  p.y = y;
  p.pressure = pressure;
  p.timestamp = static_cast<uint64_t>(time);
  p.isDown = down;
  capture_.onPenSample(p);
}

void SignotecTabletDevice::onPadButton(const std::string& name) {
  if (name == "firma") {
    capture_.clearPoints();
    capture_.raise(DeviceEventKind::captureStarted);
  } else if (name == "ok") {
    confirmSignature();
  } else if (name == "cancel") {
    cancelSignature();
  } else if (name == "clear") {
    restartSignature();
  }
}

void SignotecTabletDevice::onPadRemoved() {
  {
    // The page hears of the removal after it has heard of the connection.
    std::lock_guard lock(removalMutex_);
    if (!announced_) {
      removedEarly_ = true;
      return;
    }
  }
  capture_.raisePadRemoved();
}

}  // namespace tavora
