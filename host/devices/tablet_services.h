#pragma once
// What the rest of the host uses of the tablet families: the lists of
// attached tablets, the device factories, and the DTU cursor guard.
//
// The functions in namespace tavora are the host's entry points. Each list
// and factory first asks the test double (when one is installed) and
// otherwise the family's own body in namespace tavora::tabletfamily. Those
// bodies answer "nothing attached" in tablet_services_absent.cpp until a
// family replaces its piece with the real one.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/devices/tablet_device.h"

namespace tavora {

// A Wacom STU tablet on USB. id is "%04x:%04x:%04x" (vendor, product,
// release), with "#2", "#3"... after it for later pads of the same id;
// model and name both hold the model text.
struct StuDeviceEntry {
  std::string id;
  std::string model;
  std::string name;
};

// A DTU pen display found among the monitors.
struct DtuDisplay {
  std::string id;            // "dtu_" + index
  std::string name;          // the monitor's friendly name, UTF-8
  std::string model;         // same text as name
  std::string serialNumber;  // the WinTab device id, else "DTU-" + index
  int32_t width = 0;
  int32_t height = 0;
  int32_t left = 0;
  int32_t top = 0;
  bool isPrimary = false;
  int32_t index = 0;
};

// A signotec pad reported by the pad library.
struct SignotecDeviceEntry {
  int32_t index = 0;         // the library's device index
  std::string id;            // "signotec_" + index
  std::string name;          // model text by pad type
  std::string model;
  std::string serialNumber;  // "Unknown" when the pad gives none
  int32_t type = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// One monitor as the DTU cursor guard sees it.
struct GuardMonitor {
  std::string gdiName;
  std::string friendlyNames;
  std::string edidVendors;
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
  bool isPrimary = false;
  bool isDtu = false;
  bool blocked = false;
  std::string reason;
};

// Lists, enumerated afresh on every call; empty when nothing is attached.
std::vector<StuDeviceEntry> listStuDevices();
std::vector<std::string> listStuDeviceIds();
std::vector<DtuDisplay> discoverDtuDisplays();
std::vector<SignotecDeviceEntry> listSignotecDevices();

// New, unconnected devices, owned by the caller; null when the family
// cannot build one.
std::unique_ptr<ITabletDevice> makeStuTabletDevice(const std::string& id);
std::unique_ptr<ITabletDevice> makeDtuTabletDevice(const DtuDisplay& display);
std::unique_ptr<ITabletDevice> makeSignotecTabletDevice(const SignotecDeviceEntry& entry);

// The DTU cursor guard.
void startDtuCursorGuard();
void stopDtuCursorGuard();
bool readBlockMouseOutsideSigning();
std::vector<GuardMonitor> pickDtuMonitors();

// The families' own bodies, behind the entry points above.
namespace tabletfamily {
std::vector<StuDeviceEntry> listStuDevices();
std::vector<std::string> listStuDeviceIds();
std::vector<DtuDisplay> discoverDtuDisplays();
std::vector<SignotecDeviceEntry> listSignotecDevices();
std::unique_ptr<ITabletDevice> makeStuTabletDevice(const std::string& id);
std::unique_ptr<ITabletDevice> makeDtuTabletDevice(const DtuDisplay& display);
std::unique_ptr<ITabletDevice> makeSignotecTabletDevice(const SignotecDeviceEntry& entry);
}  // namespace tabletfamily

// Test seam: while a double is installed the lists come from it and the
// factories call its makeDevice with the type word ("dtu", "signotec",
// "wacom") and the chosen entry's id (an empty makeDevice builds nothing).
// The cursor guard is not affected.
struct TabletServicesDouble {
  std::vector<DtuDisplay> dtuDisplays;
  std::vector<SignotecDeviceEntry> signotecDevices;
  std::vector<StuDeviceEntry> stuDevices;
  std::function<std::unique_ptr<ITabletDevice>(const std::string& type, const std::string& id)> makeDevice;
};

// Installs the double for the whole process; null puts the families back.
void setTabletServicesForTesting(std::shared_ptr<const TabletServicesDouble> services);

}  // namespace tavora
