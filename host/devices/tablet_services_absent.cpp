// "Nothing attached" bodies of the tablet families. Each family replaces
// its own piece here with the real one.

#include "host/devices/tablet_services.h"

namespace tavora {

namespace tabletfamily {

std::vector<StuDeviceEntry> listStuDevices() { return {}; }
std::vector<std::string> listStuDeviceIds() { return {}; }

std::vector<SignotecDeviceEntry> listSignotecDevices() { return {}; }

std::unique_ptr<ITabletDevice> makeStuTabletDevice(const std::string&) { return nullptr; }
std::unique_ptr<ITabletDevice> makeSignotecTabletDevice(const SignotecDeviceEntry&) { return nullptr; }

}  // namespace tabletfamily

}  // namespace tavora
