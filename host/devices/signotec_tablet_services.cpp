// The signotec family's share of the tablet services: the pads the pad
// library reports, and the device for one of them.

#include <algorithm>
#include <exception>

#include "host/devices/signotec/signotec_pad_adapter.h"
#include "host/devices/signotec_tablet_device.h"
#include "host/devices/tablet_services.h"
#include "host/platform/device_io/stpadlib.h"
#include "host/string_util.h"

namespace tavora {

namespace {

constexpr int32_t kMaxPads = 64;

struct PadModel {
  std::string name;
  int32_t width;
  int32_t height;
};

PadModel modelOf(int32_t type) {
  switch (type) {
    case 21:
      return {"Signotec Delta", 1280, 800};
    case 22:
      return {"Signotec Delta (Serial)", 1280, 800};
    case 23:
      return {"Signotec Omega", 1280, 800};
    default:
      return {"Signotec Device (Type " + std::to_string(type) + ")", 800, 480};
  }
}

}  // namespace

std::vector<SignotecDeviceEntry> listSignotecDevices() {
  if (auto d = installedTabletServicesDouble()) return d->signotecDevices;
  std::vector<SignotecDeviceEntry> out;
  try {
    const std::wstring ports = readSignotecPortsToSearch();
    stpad::STDeviceSetComPort(ports.c_str());
    // A library that claims more pads than any machine has is not believed.
    const int32_t count = std::min(stpad::STDeviceGetCount(), kMaxPads);
    for (int32_t i = 0; i < count; ++i) {
      wchar_t serial[stpad::kSerialBufferChars] = {};
      int32_t type = 0;
      const int32_t rc = stpad::STDeviceGetInfo(serial, stpad::kSerialBufferChars, &type, i);
      if (rc >= 0 && type == 0) continue;  // not a pad; its index stays used
      SignotecDeviceEntry e;
      if (rc < 0) {
        // A pad that does not describe itself is taken for a Delta, at the
        // small size since its display is unknown.
        e.model = "Signotec Delta";
        e.type = 21;
        e.width = 800;
        e.height = 480;
        e.serialNumber = "Unknown";
      } else {
        serial[stpad::kSerialBufferChars - 1] = L'\0';
        const std::string text = wideToUtf8(serial);
        e.serialNumber = text.empty() ? "Unknown" : text;
        const PadModel m = modelOf(type);
        e.model = m.name;
        e.type = type;
        e.width = m.width;
        e.height = m.height;
      }
      e.index = i;
      e.id = "signotec_" + std::to_string(i);
      e.name = e.model;
      out.push_back(std::move(e));
    }
  } catch (const std::exception&) {
    // What was listed so far stands.
  }
  return out;
}

std::unique_ptr<ITabletDevice> makeSignotecTabletDevice(const SignotecDeviceEntry& entry) {
  if (auto d = installedTabletServicesDouble()) return d->make("signotec", entry.id);
  return std::make_unique<SignotecTabletDevice>(entry);
}

}  // namespace tavora
