#include "host/devices/stu/stu_enumeration.h"

namespace WacomGSS {

void enumUsbDevices(const std::function<bool(const UsbDevice&)>& callback) {
  for (const tavora::platform::HidNode& node : tavora::platform::stuPorts().listHid()) {
    UsbDevice d;
    d.idVendor = node.vendorId;
    d.idProduct = node.productId;
    d.bcdDevice = node.release;
    d.hasInterfaceNumber = node.composite;
    d.fileName = node.path;
    d.node = node;
    if (!callback(d)) return;
  }
}

namespace STU {

std::vector<UsbDevice> getUsbDevices() {
  std::vector<UsbDevice> out;
  enumUsbDevices([&](const WacomGSS::UsbDevice& d) {
    if (d.idVendor != kVendorWacom || d.idProduct < kFirstStuProduct || d.idProduct > kLastStuProduct) return true;
    UsbDevice pad;
    pad.idVendor = d.idVendor;
    pad.idProduct = d.idProduct;
    pad.bcdDevice = d.bcdDevice;
    pad.fileName = d.fileName;
    pad.suspended = d.node.suspended;
    // A HID interface that is the last of its device has no bulk sibling:
    // that pad is listed without a bulk path, and the walk goes on.
    if (d.hasInterfaceNumber) pad.bulkFileName = tavora::platform::stuPorts().nextInterfacePath(d.node).value_or("");
    out.push_back(std::move(pad));
    return true;
  });
  return out;
}

}  // namespace STU
}  // namespace WacomGSS
