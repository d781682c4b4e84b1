// The DTU family's device factory behind the tablet services (discovery and
// the cursor guard live in host/devices/dtu/).

#include "host/devices/dtu_tablet_device.h"
#include "host/devices/tablet_services.h"

namespace tavora::tabletfamily {

std::unique_ptr<ITabletDevice> makeDtuTabletDevice(const DtuDisplay& display) {
  return std::make_unique<DtuTabletDevice>(display);
}

}  // namespace tavora::tabletfamily
