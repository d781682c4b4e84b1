// The STU family's share of the tablet services: the pads attached, and the
// device for one of them.

#include "host/devices/stu/wacom_tablet_sdk.h"
#include "host/devices/stu_tablet_device.h"
#include "host/devices/tablet_services.h"

namespace tavora {

std::vector<StuDeviceEntry> listStuDevices() {
  if (auto d = installedTabletServicesDouble()) return d->stuDevices;
  std::vector<StuDeviceEntry> out;
  for (const StuListEntry& e : WacomTabletSDK::listDevices()) out.push_back({e.id, e.model, e.name});
  return out;
}

std::vector<std::string> listStuDeviceIds() {
  std::vector<std::string> out;
  for (const StuDeviceEntry& e : listStuDevices()) out.push_back(e.id);
  return out;
}

std::unique_ptr<ITabletDevice> makeStuTabletDevice(const std::string& id) {
  if (auto d = installedTabletServicesDouble()) return d->make("wacom", id);
  return std::make_unique<StuTabletDevice>(id);
}

}  // namespace tavora
