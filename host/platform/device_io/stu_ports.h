#pragma once
// The three small ports under the STU pad transport: a HID device, the
// pad's bulk interface and the lister of attached HID devices. The real
// ones are hidapi over hidraw, libusb and sysfs; tests and the simulated
// host register a provider of their own before anything opens a pad.
// Errors are errno values in the generic category.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace tavora::platform {

struct HidAttributes {
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint16_t versionNumber = 0;
};

// One open HID device. Feature transfers and reads may come from two
// threads at once.
class HidPort {
 public:
  virtual ~HidPort() = default;
  virtual std::error_code attributes(HidAttributes& out) = 0;
  // The raw report descriptor.
  virtual std::error_code reportDescriptor(std::vector<uint8_t>& out) = 0;
  // buf[0] holds the report id on entry; the whole report fills len bytes.
  virtual std::error_code getFeature(uint8_t* buf, size_t len) = 0;
  virtual std::error_code setFeature(const uint8_t* buf, size_t len) = 0;
  // Waits at most `timeout` for input; got is 0 when none came. One call
  // may return several reports packed at the stride of the largest.
  virtual std::error_code read(uint8_t* buf, size_t len, std::chrono::milliseconds timeout, size_t& got) = 0;
};

struct UsbEndpoint {
  uint8_t address = 0;  // bit 7 set: IN
  bool bulk = false;
};

// The pad's second (bulk) interface.
class BulkPort {
 public:
  virtual ~BulkPort() = default;
  // Endpoints of alternate setting 0, in index order.
  virtual std::vector<UsbEndpoint> endpoints() = 0;
  virtual std::error_code write(uint8_t endpoint, const uint8_t* data, size_t len, size_t& written) = 0;
  virtual std::error_code resetPipe(uint8_t endpoint) = 0;
};

// One HID device node that is present.
struct HidNode {
  std::string path;          // what StuPortProvider::openHid takes
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint16_t release = 0;      // bcdDevice
  bool composite = false;    // one interface of a USB device with several
  bool suspended = false;    // not powered up yet
  std::string usbDevice;     // lister's own handle of the USB device
  int interfaceNumber = -1;
};

class StuPortProvider {
 public:
  virtual ~StuPortProvider() = default;
  virtual std::vector<HidNode> listHid() = 0;
  // The bulk path of the interface that follows node's on its USB device;
  // nullopt when node's interface is the last one.
  virtual std::optional<std::string> nextInterfacePath(const HidNode& node) = 0;
  virtual std::unique_ptr<HidPort> openHid(const std::string& path, std::error_code& ec) = 0;
  virtual std::unique_ptr<BulkPort> openBulk(const std::string& path, std::error_code& ec) = 0;
};

// The provider in force: the one set last, else the real ports.
StuPortProvider& stuPorts();
// Not owned; nullptr goes back to the real ports. Set it before any pad is
// opened and keep it alive while pads are in use.
void setStuPortProvider(StuPortProvider* provider);

// The real ports, looking for devices under sysRoot and devRoot (tests
// point them at a tree of their own).
std::unique_ptr<StuPortProvider> makeSystemStuPorts(const std::string& sysRoot = "/sys",
                                                    const std::string& devRoot = "/dev");

// ENODEV, ESHUTDOWN and EPIPE: the device has gone.
bool isRemovalError(const std::error_code& ec);

}  // namespace tavora::platform
