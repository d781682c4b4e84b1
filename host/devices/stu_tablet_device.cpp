#include "host/devices/stu_tablet_device.h"

#include "host/devices/stu/wacom_tablet_sdk.h"
#include "host/string_util.h"

namespace tavora {

StuTabletDevice::StuTabletDevice(const std::string& deviceId)
    : StuTabletDevice(deviceId, std::make_unique<WacomTabletSDK>(deviceId)) {}

StuTabletDevice::StuTabletDevice(const std::string& deviceId, std::unique_ptr<WacomTablet> sdk)
    : id_(deviceId), sdk_(std::move(sdk)) {
  installPenCallback();
}

StuTabletDevice::~StuTabletDevice() {
  {
    std::lock_guard lock(mutex_);
    points_.clear();
  }
  // The wrapper's destructor disconnects the pad and ends its threads, so
  // no pen callback runs after this.
  sdk_.reset();
}

void StuTabletDevice::installPenCallback() {
  if (!sdk_) return;
  sdk_->setPenDataCallback([this](const PenData* p) { onPenSample(p); });
  sdk_->setRemovedCallback([this] { onPadRemoved(); });
}

// The page decides what follows, as for the other pads.
void StuTabletDevice::onPadRemoved() {
  DeviceEvent e;
  e.kind = DeviceEventKind::requestDisconnect;
  e.reason = "device_disconnected";
  raise(std::move(e));
}

std::string StuTabletDevice::reportedId() const { return id_.empty() ? "wacom-0" : id_; }

void StuTabletDevice::raise(DeviceEvent event) {
  event.deviceType = "wacom";
  IDeviceEventSink* sink;
  {
    std::lock_guard lock(mutex_);
    sink = sink_;
  }
  if (sink != nullptr) sink->onEvent(event);
}

void StuTabletDevice::onPenSample(const PenData* sample) {
  if (sample == nullptr) return;
  PenPoint p;
  p.x = sample->x;
  p.y = sample->y;
  p.pressure = sample->pressure;
  p.isDown = sample->down;
  p.timestamp = sample->option;
  {
    std::lock_guard lock(mutex_);
    if (capturing_) points_.push_back(p);
  }
  DeviceEvent e;
  e.kind = DeviceEventKind::penData;
  e.point = p;
  raise(std::move(e));
}

TabletCapability StuTabletDevice::getCapability() {
  TabletCapability c;
  if (!sdk_) return c;
  const StuCapabilities s = sdk_->getCapabilities();
  c.screenWidth = s.screenWidth;
  c.screenHeight = s.screenHeight;
  c.tabletMaxX = s.tabletMaxX;
  c.tabletMaxY = s.tabletMaxY;
  c.tabletMaxPressure = s.tabletMaxPressure;
  c.supportsColor = s.supportsColor;
  return c;
}

TabletInformation StuTabletDevice::getInformation() {
  TabletInformation info;
  info.deviceType = "wacom";
  info.connectionType = "USB";
  if (sdk_) {
    const StuInformation s = sdk_->getInformation();
    info.modelName = s.modelName;
    info.serialNumber = s.serialNumber;
    info.firmwareVersion = s.firmwareVersion;
  }
  return info;
}

DeviceInfo StuTabletDevice::getDeviceInfo() {
  DeviceInfo d;
  d.id = reportedId();
  d.deviceType = "wacom";
  d.capability = getCapability();
  d.information = getInformation();
  d.width = d.capability.screenWidth;
  d.height = d.capability.screenHeight;
  d.connected = isConnected();
  return d;
}

std::string StuTabletDevice::getSerialNumber() { return sdk_ ? sdk_->getSerialNumber() : std::string(); }
int StuTabletDevice::width() { return getCapability().screenWidth; }
int StuTabletDevice::height() { return getCapability().screenHeight; }

bool StuTabletDevice::connect() {
  if (!sdk_ || !sdk_->connect()) return false;
  DeviceEvent e;
  e.kind = DeviceEventKind::deviceConnected;
  e.deviceId = reportedId();
  raise(std::move(e));
  return true;
}

bool StuTabletDevice::disconnect() {
  if (!sdk_) return false;
  sdk_->disconnect();
  DeviceEvent e;
  e.kind = DeviceEventKind::deviceDisconnected;
  e.deviceId = reportedId();
  raise(std::move(e));
  return true;
}

bool StuTabletDevice::isConnected() { return sdk_ && sdk_->isConnected(); }
bool StuTabletDevice::clearScreen() { return sdk_ && sdk_->clearScreen(); }

bool StuTabletDevice::writeImage(const TabletImageRequest& request) {
  if (!sdk_) return false;
  std::vector<uint8_t> bytes;
  if (!base64Decode(request.imageData, bytes) || bytes.empty()) return false;
  if (request.toArea)
    return sdk_->writeImageArea(bytes.data(), bytes.size(), request.x, request.y, request.width, request.height);
  if (request.toRom) return sdk_->writeImageRom(bytes.data(), bytes.size());
  return sdk_->writeImage(bytes.data(), bytes.size());
}

bool StuTabletDevice::setInkingMode(bool enabled) { return sdk_ && sdk_->setInkingMode(enabled); }

bool StuTabletDevice::setHandwritingDisplayArea(const HandwritingArea& area) {
  auto* sdk = dynamic_cast<WacomTabletSDK*>(sdk_.get());
  return sdk != nullptr && sdk->setHandwritingDisplayArea(area.x, area.y, area.width, area.height);
}

bool StuTabletDevice::setHandwritingThicknessColor(int penWidth, int penColor) {
  return sdk_ && sdk_->setPenColorAndWidth(penWidth, static_cast<uint32_t>(penColor));
}

bool StuTabletDevice::supportsRomImages() { return sdk_ && sdk_->supportsRomImages(); }

bool StuTabletDevice::startCapture() {
  if (!sdk_) return false;
  sdk_->clearScreen();
  {
    std::lock_guard lock(mutex_);
    points_.clear();
    capturing_ = true;
  }
  DeviceEvent e;
  e.kind = DeviceEventKind::captureStarted;
  raise(std::move(e));
  return true;
}

bool StuTabletDevice::stopCapture() {
  {
    std::lock_guard lock(mutex_);
    capturing_ = false;
  }
  DeviceEvent e;
  e.kind = DeviceEventKind::captureStopped;
  e.reason = "stopped";
  raise(std::move(e));
  return true;
}

std::vector<PenPoint> StuTabletDevice::getPoints() {
  std::lock_guard lock(mutex_);
  return points_;
}

void StuTabletDevice::setEventSink(IDeviceEventSink* sink) {
  std::lock_guard lock(mutex_);
  sink_ = sink;
}

}  // namespace tavora
