#pragma once
// What every tablet device keeps of a capture, and how it reports: the pen
// points of the current signature and the sink its events go to, both under
// one lock, since pen samples arrive on the pad's own thread while the
// router reads and resets them.

#include <mutex>
#include <string>
#include <vector>

#include "host/devices/device_event.h"

namespace tavora {

class TabletCapture {
 public:
  enum class Keeping {
    always,         // every sample is a point of the signature
    whileCapturing  // only samples between startKeeping and stopKeeping
  };

  // deviceType is written into every event raised.
  TabletCapture(std::string deviceType, Keeping keeping);
  TabletCapture(const TabletCapture&) = delete;
  TabletCapture& operator=(const TabletCapture&) = delete;

  void setEventSink(IDeviceEventSink* sink);
  // The sink is read under the lock and called outside it, so a sink may
  // call back into the device.
  void raise(DeviceEvent event);
  void raise(DeviceEventKind kind);
  void raiseWithReason(DeviceEventKind kind, const char* reason);
  void raiseForDevice(DeviceEventKind kind, const std::string& deviceId);
  // The pad went away: the page decides what follows.
  void raisePadRemoved();

  // Keeps the sample as a point (as the keeping allows) and raises penData.
  void onPenSample(const PenPoint& point);
  std::vector<PenPoint> points();
  void clearPoints();
  // Clears the points and keeps the samples that follow / stops keeping them.
  void startKeeping();
  void stopKeeping();

 private:
  const std::string deviceType_;
  std::mutex mutex_;
  IDeviceEventSink* sink_ = nullptr;
  std::vector<PenPoint> points_;
  bool keeping_;
};

}  // namespace tavora
