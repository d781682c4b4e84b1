/*
 * Stores pen points and passes events to the sink, from whichever thread calls. Every event,
 * whatever helper builds it, ends in the one raise that stamps the device type and calls the sink;
 * without a sink it is dropped. One mutex guards the sink, the points and the keeping flag.
 */
#include "host/devices/tablet_capture.h"

#include <utility>

namespace tavora {

TabletCapture::TabletCapture(std::string deviceType, Keeping keeping)
    : deviceType_(std::move(deviceType)), keeping_(keeping == Keeping::always) {}

void TabletCapture::setEventSink(IDeviceEventSink* sink) {
  std::lock_guard lock(mutex_);
  sink_ = sink;
}

void TabletCapture::raise(DeviceEvent event) {
  event.deviceType = deviceType_;
  IDeviceEventSink* sink;
  {
    std::lock_guard lock(mutex_);
    sink = sink_;
  }
  if (sink != nullptr) sink->onEvent(event);
}

void TabletCapture::raise(DeviceEventKind kind) {
  DeviceEvent e;
  e.kind = kind;
  raise(std::move(e));
}

void TabletCapture::raiseWithReason(DeviceEventKind kind, const char* reason) {
  DeviceEvent e;
  e.kind = kind;
  e.reason = reason;
  raise(std::move(e));
}

void TabletCapture::raiseForDevice(DeviceEventKind kind, const std::string& deviceId) {
  DeviceEvent e;
  e.kind = kind;
  e.deviceId = deviceId;
  raise(std::move(e));
}

void TabletCapture::raisePadRemoved() { raiseWithReason(DeviceEventKind::requestDisconnect, "device_disconnected"); }

// The inner block releases the lock before raise takes it again; std::mutex is not recursive, so
// holding it across would deadlock.
void TabletCapture::onPenSample(const PenPoint& point) {
  {
    std::lock_guard lock(mutex_);
    if (keeping_) points_.push_back(point);
  }
  DeviceEvent e;
  e.kind = DeviceEventKind::penData;
  e.point = point;
  raise(std::move(e));
}

std::vector<PenPoint> TabletCapture::points() {
  std::lock_guard lock(mutex_);
  return points_;
}

void TabletCapture::clearPoints() {
  std::lock_guard lock(mutex_);
  points_.clear();
}

// Clearing and switching on share one lock, so no sample can fall between them and be lost.
void TabletCapture::startKeeping() {
  std::lock_guard lock(mutex_);
  points_.clear();
  keeping_ = true;
}

void TabletCapture::stopKeeping() {
  std::lock_guard lock(mutex_);
  keeping_ = false;
}

}  // namespace tavora
