#pragma once
// The STU pads plugged in, each with its HID path and, on a composite USB
// device, the bulk path of the interface that follows the HID one.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/platform/device_io/stu_ports.h"

namespace WacomGSS {

// One present HID device of a USB device.
struct UsbDevice {
  uint16_t idVendor = 0;
  uint16_t idProduct = 0;
  uint16_t bcdDevice = 0;
  bool hasInterfaceNumber = false;
  std::string fileName;
  tavora::platform::HidNode node;
};

// Calls back once per present HID device in the lister's order; false from
// the callback ends the walk.
void enumUsbDevices(const std::function<bool(const UsbDevice&)>& callback);

namespace STU {

constexpr uint16_t kVendorWacom = 0x056A;
constexpr uint16_t kFirstStuProduct = 0xA1;
constexpr uint16_t kLastStuProduct = 0xAF;

struct UsbDevice {
  uint16_t idVendor = 0;
  uint16_t idProduct = 0;
  uint16_t bcdDevice = 0;
  std::string fileName;
  std::string bulkFileName;  // empty without a bulk interface
  bool suspended = false;
};

std::vector<UsbDevice> getUsbDevices();

}  // namespace STU
}  // namespace WacomGSS
