// "Nothing attached" bodies of the tablet families. Each family replaces
// its own piece here with the real one.

#include "host/devices/tablet_services.h"
#include "host/devices/wintab_loader.h"

namespace tavora {

namespace tabletfamily {

std::vector<StuDeviceEntry> listStuDevices() { return {}; }
std::vector<std::string> listStuDeviceIds() { return {}; }

std::vector<DtuDisplay> discoverDtuDisplays() {
  // Discovery loads WinTab even when no display qualifies, so the loader's
  // outcome is known to the WinTab notice.
  loadWinTab();
  return {};
}

std::vector<SignotecDeviceEntry> listSignotecDevices() { return {}; }

std::unique_ptr<ITabletDevice> makeStuTabletDevice(const std::string&) { return nullptr; }
std::unique_ptr<ITabletDevice> makeDtuTabletDevice(const DtuDisplay&) { return nullptr; }
std::unique_ptr<ITabletDevice> makeSignotecTabletDevice(const SignotecDeviceEntry&) { return nullptr; }

}  // namespace tabletfamily

void startDtuCursorGuard() {}
void stopDtuCursorGuard() {}
// The setting's default; the guard reads the real value.
bool readBlockMouseOutsideSigning() { return true; }
std::vector<GuardMonitor> pickDtuMonitors() { return {}; }

}  // namespace tavora
