// The DTU family's device factory behind the tablet services (its list is
// discovery's, in dtu_discovery.cpp).

#include "host/devices/dtu_tablet_device.h"
#include "host/devices/tablet_services.h"

namespace tavora {

std::unique_ptr<ITabletDevice> makeDtuTabletDevice(const DtuDisplay& display) {
  if (auto d = installedTabletServicesDouble()) return d->make("dtu", display.id);
  return std::make_unique<DtuTabletDevice>(display);
}

}  // namespace tavora
