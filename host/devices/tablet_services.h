#pragma once
// What the rest of the host uses of the tablet families: the lists of
// attached tablets, the device factories, the table of families that joins
// them, and the DTU cursor guard.
//
// Each family's services file (dtu_discovery.cpp with
// dtu_tablet_services.cpp, signotec_tablet_services.cpp,
// stu_tablet_services.cpp) holds its list and factory. Both first ask the
// test double when one is installed.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>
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

// What connectDevice answers for a family with nothing attached.
namespace tablettext {
inline constexpr const char* kNoDtu = "No se encontro ninguna DTU conectada";
inline constexpr const char* kNoSignotec = "No se encontro ninguna Signotec conectada";
inline constexpr const char* kNoStu = "No se encontro ninguna tableta Wacom STU conectada";
}  // namespace tablettext

// One attached tablet in the shape every family shares, with the family's
// own record for its factory. A family that does not know a field leaves it
// empty or zero.
struct AttachedTablet {
  std::string id;
  std::string name;
  std::string model;
  std::string serialNumber;
  int32_t width = 0;
  int32_t height = 0;
  std::variant<DtuDisplay, SignotecDeviceEntry, StuDeviceEntry> entry;
};

// A family of tablets: the type word the pages and the devices use, what
// connectDevice answers when none is attached, its list and its factory
// (make takes an entry of its own family's list).
struct TabletFamily {
  const char* type;
  const char* nothingAttached;
  std::vector<AttachedTablet> (*list)();
  std::unique_ptr<ITabletDevice> (*make)(const AttachedTablet& tablet);
};

// DTU, signotec, STU: the order in which the host lists them.
// A plain array: threads that still ask while the process exits never meet
// a destroyed table.
std::span<const TabletFamily> tabletFamilies();
// Null for a type word no family has.
const TabletFamily* findTabletFamily(const std::string& type);

// Test seam: while a double is installed the lists come from it and the
// factories call its makeDevice with the type word ("dtu", "signotec",
// "wacom") and the chosen entry's id (an empty makeDevice builds nothing).
// The cursor guard is not affected.
struct TabletServicesDouble {
  std::vector<DtuDisplay> dtuDisplays;
  std::vector<SignotecDeviceEntry> signotecDevices;
  std::vector<StuDeviceEntry> stuDevices;
  std::function<std::unique_ptr<ITabletDevice>(const std::string& type, const std::string& id)> makeDevice;

  std::unique_ptr<ITabletDevice> make(const std::string& type, const std::string& id) const {
    return makeDevice ? makeDevice(type, id) : nullptr;
  }
};

// Installs the double for the whole process; null puts the families back.
void setTabletServicesForTesting(std::shared_ptr<const TabletServicesDouble> services);
// The double installed, or null; the families' lists and factories ask it.
std::shared_ptr<const TabletServicesDouble> installedTabletServicesDouble();

}  // namespace tavora
