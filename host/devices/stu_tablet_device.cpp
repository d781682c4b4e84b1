/*
 * Turns the router's tablet calls into calls on the STU wrapper, and the wrapper's pen samples
 * into stored points and events. Calls go down through sdk_, which may be null; operations that
 * need it then answer false or default values. Samples come up the other way, on the pad's event
 * thread: a callback converts each one and hands it to capture_, whose lock lets getPoints run
 * meanwhile on another thread.
 */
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
  capture_.clearPoints();
  // The wrapper's destructor disconnects the pad and ends its threads, so
  // no pen callback runs after this.
  sdk_.reset();
}

// Both lambdas keep a raw this, which stays valid because capture_ makes the device impossible to
// copy or move.
void StuTabletDevice::installPenCallback() {
  if (!sdk_) return;
  sdk_->setPenDataCallback([this](const PenData* p) { onPenSample(p); });
  sdk_->setRemovedCallback([this] { capture_.raisePadRemoved(); });
}

// The substitute appears only in events and device info; id_ itself stays empty.
std::string StuTabletDevice::reportedId() const { return id_.empty() ? "wacom-0" : id_; }

void StuTabletDevice::onPenSample(const PenData* sample) {
  if (sample == nullptr) return;
  PenPoint p;
  p.x = sample->x;
  p.y = sample->y;
  p.pressure = sample->pressure;
  p.isDown = sample->down;
  // The pad's own count, not a clock time; 0 for every sample of a pad without one.
  p.timestamp = sample->option;
  capture_.onPenSample(p);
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
  // Taken from the capability just read, so the wrapper is asked once; width() and height() each
  // ask it again.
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
  capture_.raiseForDevice(DeviceEventKind::deviceConnected, reportedId());
  return true;
}

bool StuTabletDevice::disconnect() {
  if (!sdk_) return false;
  sdk_->disconnect();
  // Raised even if no pad was open, since the wrapper's disconnect returns nothing to tell the
  // cases apart.
  capture_.raiseForDevice(DeviceEventKind::deviceDisconnected, reportedId());
  return true;
}

bool StuTabletDevice::isConnected() { return sdk_ && sdk_->isConnected(); }
bool StuTabletDevice::clearScreen() { return sdk_ && sdk_->clearScreen(); }

bool StuTabletDevice::writeImage(const TabletImageRequest& request) {
  if (!sdk_) return false;
  std::vector<uint8_t> bytes;
  if (!base64Decode(request.imageData, bytes) || bytes.empty()) return false;
  // The area wins over the ROM: with both flags set, the image goes to the rectangle and toRom is
  // ignored. The rectangle is used in this case alone.
  if (request.toArea)
    return sdk_->writeImageArea(bytes.data(), bytes.size(), request.x, request.y, request.width, request.height);
  if (request.toRom) return sdk_->writeImageRom(bytes.data(), bytes.size());
  return sdk_->writeImage(bytes.data(), bytes.size());
}

bool StuTabletDevice::setInkingMode(bool enabled) { return sdk_ && sdk_->setInkingMode(enabled); }

bool StuTabletDevice::setHandwritingDisplayArea(const HandwritingArea& area) {
  // The area call exists on WacomTabletSDK but not on the WacomTablet interface, so a null or
  // different wrapper ends in false.
  auto* sdk = dynamic_cast<WacomTabletSDK*>(sdk_.get());
  return sdk != nullptr && sdk->setHandwritingDisplayArea(area.x, area.y, area.width, area.height);
}

bool StuTabletDevice::setHandwritingThicknessColor(int penWidth, int penColor) {
  // The cast keeps the colour's bits, so -1 arrives as 0xFFFFFFFF. The width goes on unchanged for
  // the wrapper to check.
  return sdk_ && sdk_->setPenColorAndWidth(penWidth, static_cast<uint32_t>(penColor));
}

bool StuTabletDevice::supportsRomImages() { return sdk_ && sdk_->supportsRomImages(); }

bool StuTabletDevice::startCapture() {
  if (!sdk_) return false;
  // The cleared screen is the signer's cue: by then the points are kept and
  // the page has heard that the capture started.
  capture_.startKeeping();
  capture_.raise(DeviceEventKind::captureStarted);
  sdk_->clearScreen();
  return true;
}

// Ends the keeping only: the points stay readable until the next startCapture, and samples that
// still arrive are raised as penData without being stored.
bool StuTabletDevice::stopCapture() {
  capture_.stopKeeping();
  capture_.raiseWithReason(DeviceEventKind::captureStopped, "stopped");
  return true;
}

std::vector<PenPoint> StuTabletDevice::getPoints() { return capture_.points(); }

void StuTabletDevice::setEventSink(IDeviceEventSink* sink) { capture_.setEventSink(sink); }

}  // namespace tavora
