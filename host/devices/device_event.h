/*
 * Defines the record that a tablet passes to its IDeviceEventSink, with one struct for all kinds
 * of event and kind telling them apart.
 */
#pragma once
// What a tablet reports on its own: pen samples, buttons, signature and
// capture steps, connection changes.

#include <cstdint>
#include <string>
#include <vector>

namespace tavora {

struct PenPoint {
  double x = 0.0;
  double y = 0.0;
  int32_t pressure = 0;
  uint64_t timestamp = 0;
  bool isDown = false;
};

// The numbers are written out, so reordering the lines changes no value; a new kind needs an
// unused number.
enum class DeviceEventKind : int32_t {
  penData = 0,
  buttonPressed = 1,
  signatureAccepted = 2,
  signatureObtained = 3,
  signatureCaptured = 4,
  signatureStarted = 5,
  signatureCancelled = 6,
  signatureRestarted = 7,
  captureStarted = 8,
  captureStopped = 9,
  requestDisconnect = 10,
  deviceConnected = 11,
  deviceDisconnected = 12,
};

struct DeviceEvent {
  DeviceEventKind kind = DeviceEventKind::penData;
  PenPoint point;
  std::vector<PenPoint> points;
  std::string button;
  std::string action;
  std::string reason;
  std::string deviceType;
  std::string deviceId;
};

class IDeviceEventSink {
 public:
  // Virtual, so that deleting a sink through this interface runs the implementer's destructor.
  virtual ~IDeviceEventSink() = default;
  virtual void onEvent(const DeviceEvent& event) = 0;
};

}  // namespace tavora
