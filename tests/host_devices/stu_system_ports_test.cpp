// The real lister over a sysfs tree of our own: which hidraw nodes are USB
// HID interfaces, their numbers, and the interface that follows them.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "host/platform/device_io/stu_ports.h"
#include "support/test_env.h"

namespace fs = std::filesystem;
using testsupport::TempDir;

namespace {

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text << "\n";
}

// One USB device with `interfaces` interface folders and a hidraw node on
// interface `hidInterface`.
void addUsbPad(const fs::path& sys, const fs::path& dev, const std::string& name, int hidraw, const std::string& product,
               int interfaces, int hidInterface, const std::string& power = "active") {
  const fs::path usb = sys / "devices" / "pci0000:00" / "usb1" / name;
  put(usb / "idVendor", "056a");
  put(usb / "idProduct", product);
  put(usb / "bcdDevice", "0103");
  put(usb / "bNumInterfaces", " " + std::to_string(interfaces));
  put(usb / "busnum", "1");
  put(usb / "devnum", "7");
  put(usb / "power" / "runtime_status", power);
  for (int i = 0; i < interfaces; ++i) put(usb / (name + ":1." + std::to_string(i)) / "bInterfaceNumber", "0" + std::to_string(i));
  const fs::path hid = usb / (name + ":1." + std::to_string(hidInterface)) / ("0003:056A:" + product + ".000" + std::to_string(hidraw));
  fs::create_directories(hid);
  const fs::path cls = sys / "class" / "hidraw" / ("hidraw" + std::to_string(hidraw));
  fs::create_directories(cls);
  fs::create_symlink(hid, cls / "device");
  put(dev / ("hidraw" + std::to_string(hidraw)), "");
}

TEST(StuSystemPorts, ListsUsbHidNodesAndTheirNextInterface) {
  TempDir root;
  const fs::path sys = root / "sys", dev = root / "dev";
  addUsbPad(sys, dev, "1-1", 0, "00a8", 2, 0, "suspended");
  addUsbPad(sys, dev, "1-2", 1, "00a5", 2, 1);  // HID is the last interface
  addUsbPad(sys, dev, "1-3", 10, "00a4", 1, 0);
  addUsbPad(sys, dev, "1-4", 2, "00a2", 1, 0);
  fs::remove(dev / "hidraw2");  // its node is gone: not listed
  // A hidraw node that is no USB interface (no bInterfaceNumber above it).
  fs::create_directories(sys / "devices" / "virtual" / "misc" / "0018:1234:5678.0009");
  fs::create_directories(sys / "class" / "hidraw" / "hidraw3");
  fs::create_symlink(sys / "devices" / "virtual" / "misc" / "0018:1234:5678.0009", sys / "class" / "hidraw" / "hidraw3" / "device");
  put(dev / "hidraw3", "");

  auto ports = tavora::platform::makeSystemStuPorts(sys.string(), dev.string());
  const auto nodes = ports->listHid();
  ASSERT_EQ(nodes.size(), 3u);
  // Numbered order, hidraw10 after hidraw1.
  EXPECT_EQ(nodes[0].path, (dev / "hidraw0").string());
  EXPECT_EQ(nodes[1].path, (dev / "hidraw1").string());
  EXPECT_EQ(nodes[2].path, (dev / "hidraw10").string());
  EXPECT_EQ(nodes[0].vendorId, 0x056A);
  EXPECT_EQ(nodes[0].productId, 0xA8);
  EXPECT_EQ(nodes[0].release, 0x0103);
  EXPECT_TRUE(nodes[0].composite);
  EXPECT_TRUE(nodes[0].suspended);
  EXPECT_EQ(nodes[1].interfaceNumber, 1);
  EXPECT_FALSE(nodes[1].suspended);
  EXPECT_FALSE(nodes[2].composite);

  // Without a usb device folder there is a next interface but no bulk path.
  EXPECT_EQ(ports->nextInterfacePath(nodes[0]), std::optional<std::string>(""));
  EXPECT_EQ(ports->nextInterfacePath(nodes[1]), std::nullopt);
  fs::create_directories(dev / "bus" / "usb" / "001");
  const auto bulk = ports->nextInterfacePath(nodes[0]);
  ASSERT_TRUE(bulk.has_value());
  // libusb may not start in this container; when it does, the path names
  // the device node and the interface.
  if (!bulk->empty()) {
    EXPECT_EQ(*bulk, (dev / "bus" / "usb" / "001" / "007").string() + "#1");
  }
}

TEST(StuSystemPorts, NothingPresentGivesNothing) {
  TempDir root;
  auto ports = tavora::platform::makeSystemStuPorts((root / "sys").string(), (root / "dev").string());
  EXPECT_TRUE(ports->listHid().empty());
  std::error_code ec;
  EXPECT_EQ(ports->openHid((root / "dev" / "hidraw0").string(), ec), nullptr);
  EXPECT_TRUE(ec);
  EXPECT_EQ(ports->openBulk((root / "dev" / "bus" / "usb" / "001" / "002#1").string(), ec), nullptr);
  EXPECT_TRUE(ec);
}

}  // namespace
