#pragma once
// Device events as JSON texts of the message contract.

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "host/devices/device_event.h"

namespace tavora {

nlohmann::json penPointToJson(const PenPoint& point, const std::string& deviceType);
// The compact text of the event; "null" for a kind outside the contract.
std::string deviceEventToJson(const DeviceEvent& event);

class WsEventSink : public IDeviceEventSink {
 public:
  // An event of unknown kind is dropped rather than sent as null.
  void onEvent(const DeviceEvent& event) override;

  std::function<void(const std::string&)> emit;
};

}  // namespace tavora
