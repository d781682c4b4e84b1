/*
 * Finds and opens signature tablets through two routes: HID through hidapi, and a bulk interface
 * through libusb. The provider lists hidraw nodes from sysfs; a listed node's path goes to
 * openHid(), and the path that nextInterfacePath() derives from the node goes to openBulk(). The
 * ports returned own their handles and close them on destruction. Failures from both libraries are
 * turned into errno values, so isRemovalError() can judge either kind. An atomic slot lets another
 * provider stand in for the system one.
 */
#include "host/platform/device_io/stu_ports.h"

#include <fcntl.h>
#include <hidapi/hidapi.h>
#include <libusb-1.0/libusb.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace tavora::platform {

namespace fs = std::filesystem;

// Other categories are ruled out first, because the same number would mean something else there.
bool isRemovalError(const std::error_code& ec) {
  if (ec.category() != std::generic_category() && ec.category() != std::system_category()) return false;
  return ec.value() == ENODEV || ec.value() == ESHUTDOWN || ec.value() == EPIPE;
}

namespace {

std::error_code errnoCode(int e) { return {e, std::generic_category()}; }

// A missing, unreadable or empty attribute gives an empty string, which the number readers below
// treat as failure.
std::string readSysfsLine(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  return line;
}

bool readHex16(const fs::path& p, uint16_t& out) {
  const std::string s = readSysfsLine(p);
  // At most four hex digits, so the value fits 16 bits: "00ff" gives 255. On failure out keeps its
  // old value.
  if (s.empty() || s.size() > 4) return false;
  char* end = nullptr;
  const unsigned long v = std::strtoul(s.c_str(), &end, 16);
  if (end == nullptr || *end != '\0') return false;
  out = static_cast<uint16_t>(v);
  return true;
}

bool readDecimal(const fs::path& p, int& out) {
  const std::string s = readSysfsLine(p);
  // Six digits always fit an int. Leading blanks, as in " 2", are skipped by strtol; out is
  // unchanged on failure.
  if (s.empty() || s.size() > 6) return false;
  char* end = nullptr;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (end == nullptr || *end != '\0' || v < 0) return false;
  out = static_cast<int>(v);
  return true;
}

// --- hidapi over hidraw -------------------------------------------------

void initHidapiOnce() {
  static std::once_flag once;
  // Ports may be opened from several threads; call_once makes the others wait until the first has
  // finished the set-up.
  std::call_once(once, [] { hid_init(); });
}

// hidapi keeps a per-device error text that its calls replace, so one
// device is never used by two threads at once: reads go in short slices
// and feature transfers slip in between.
class HidapiPort final : public HidPort {
 public:
  // Takes over the device handle, which the destructor closes; no other thread may be in a call by
  // then.
  HidapiPort(hid_device* dev, std::string path, fs::path hidrawClass)
      : dev_(dev), path_(std::move(path)), hidrawClass_(std::move(hidrawClass)) {}
  ~HidapiPort() override { hid_close(dev_); }

  std::error_code attributes(HidAttributes& out) override {
    std::lock_guard lock(mutex_);
    // The info belongs to the device handle and must not be freed here.
    hid_device_info* info = hid_get_device_info(dev_);
    if (info == nullptr) return failure(errno);
    out.vendorId = info->vendor_id;
    out.productId = info->product_id;
    out.versionNumber = info->release_number;
    return {};
  }

  std::error_code reportDescriptor(std::vector<uint8_t>& out) override {
    // hidapi 0.13 has no descriptor call; the kernel offers it in sysfs.
    const fs::path node = hidrawClass_ / fs::path(path_).filename() / "device" / "report_descriptor";
    std::ifstream in(node, std::ios::binary);
    // Tells a node that has gone, which counts as removal, from one whose descriptor merely cannot
    // be read.
    if (!in) return errnoCode(fs::exists(path_) ? EIO : ENODEV);
    out.assign(4096, 0);  // the largest descriptor HID allows
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    // A descriptor shorter than the buffer ends the read early; gcount gives the bytes that really
    // came. No lock is needed, as the hidapi handle is not used.
    out.resize(static_cast<size_t>(in.gcount()));
    return {};
  }

  std::error_code getFeature(uint8_t* buf, size_t len) override {
    std::lock_guard lock(mutex_);
    const int n = hid_get_feature_report(dev_, buf, len);
    if (n < 0) return failure(errno);
    // A report shorter than asked for is a success; the rest is zeroed so the caller never sees
    // stale bytes.
    if (static_cast<size_t>(n) < len) std::memset(buf + n, 0, len - static_cast<size_t>(n));
    return {};
  }

  std::error_code setFeature(const uint8_t* buf, size_t len) override {
    std::lock_guard lock(mutex_);
    if (hid_send_feature_report(dev_, buf, len) < 0) return failure(errno);
    return {};
  }

  // Waits for one input report. A timeout is not an error: it returns success with got at 0.
  std::error_code read(uint8_t* buf, size_t len, std::chrono::milliseconds timeout, size_t& got) override {
    got = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // The lock is held for at most about 10 ms at a time. A 25 ms timeout gives slices of
      // roughly 10, 10 and 5, then a last one of 0. The lower bound matters too: hidapi takes a
      // negative timeout as wait for ever.
      const int slice = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 10));
      int n;
      {
        std::lock_guard lock(mutex_);
        n = hid_read_timeout(dev_, buf, len, slice);
        if (n < 0) return failure(errno);
      }
      if (n > 0) {
        got = static_cast<size_t>(n);
        return {};
      }
      // The zero slice was the final look without waiting, so a timeout of 0 still polls once.
      if (slice == 0) return {};
      // Gives a thread waiting for the mutex a chance to get in before the next slice.
      std::this_thread::yield();
    }
  }

 private:
  // errno is all hidapi leaves; a node that has gone counts as removal
  // whatever errno says.
  std::error_code failure(int e) {
    const std::error_code ec = errnoCode(e == 0 ? EIO : e);
    if (isRemovalError(ec)) return ec;
    if (::access(path_.c_str(), F_OK) != 0) return errnoCode(ENODEV);
    return ec;
  }

  hid_device* dev_;
  std::string path_;
  fs::path hidrawClass_;
  std::mutex mutex_;
};

// --- libusb bulk interface ----------------------------------------------

std::error_code usbCode(int r) {
  switch (r) {
    case LIBUSB_ERROR_NO_DEVICE: return errnoCode(ENODEV);
    case LIBUSB_ERROR_PIPE: return errnoCode(EPIPE);
    case LIBUSB_ERROR_ACCESS: return errnoCode(EACCES);
    case LIBUSB_ERROR_NOT_FOUND: return errnoCode(ENOENT);
    case LIBUSB_ERROR_BUSY: return errnoCode(EBUSY);
    case LIBUSB_ERROR_TIMEOUT: return errnoCode(ETIMEDOUT);
    case LIBUSB_ERROR_OVERFLOW: return errnoCode(EOVERFLOW);
    case LIBUSB_ERROR_INTERRUPTED: return errnoCode(EINTR);
    case LIBUSB_ERROR_NO_MEM: return errnoCode(ENOMEM);
    case LIBUSB_ERROR_NOT_SUPPORTED: return errnoCode(ENOTSUP);
    case LIBUSB_ERROR_INVALID_PARAM: return errnoCode(EINVAL);
    default: return errnoCode(EIO);
  }
}

libusb_context* usbContext() {
  // Initialised once, on first use, and shared by all bulk ports. If that fails the null stays for
  // good, so callers must check for it.
  static libusb_context* ctx = [] {
    libusb_context* c = nullptr;
    return libusb_init(&c) == 0 ? c : nullptr;
  }();
  return ctx;
}


// Owns the claimed interface, the libusb handle and the file descriptor below it. They are
// released in that order, because the handle works through the descriptor and libusb does not
// close a wrapped one itself.
class LibusbBulkPort final : public BulkPort {
 public:
  LibusbBulkPort(int fd, libusb_device_handle* h, int iface) : fd_(fd), h_(h), iface_(iface) {}
  ~LibusbBulkPort() override {
    libusb_release_interface(h_, iface_);
    libusb_close(h_);
    ::close(fd_);
  }

  // Lists the endpoints of the claimed interface in its first alternate setting. An unreadable
  // configuration gives an empty list.
  std::vector<UsbEndpoint> endpoints() override {
    std::vector<UsbEndpoint> out;
    libusb_config_descriptor* cfg = nullptr;
    if (libusb_get_active_config_descriptor(libusb_get_device(h_), &cfg) != 0 || cfg == nullptr) return out;
    for (int i = 0; i < cfg->bNumInterfaces; ++i) {
      const libusb_interface& itf = cfg->interface[i];
      if (itf.num_altsetting < 1 || itf.altsetting[0].bInterfaceNumber != iface_) continue;
      const libusb_interface_descriptor& alt = itf.altsetting[0];
      for (int e = 0; e < alt.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor& ep = alt.endpoint[e];
        // The low two bits of the attributes hold the transfer type; the address keeps its
        // direction bit.
        out.push_back({ep.bEndpointAddress, (ep.bmAttributes & 0x03) == LIBUSB_TRANSFER_TYPE_BULK});
      }
    }
    libusb_free_config_descriptor(cfg);
    return out;
  }

  std::error_code write(uint8_t endpoint, const uint8_t* data, size_t len, size_t& written) override {
    written = 0;
    // libusb takes an int length; larger images go in int-sized pieces.
    while (written < len) {
      // A buffer of 2.5 GiB goes as pieces of 1, 1 and 0.5 GiB.
      const int piece = static_cast<int>(std::min<size_t>(len - written, 1u << 30));
      int done = 0;
      // The last 0 means no time limit. The cast is needed because libusb uses one signature for
      // both directions; an outgoing transfer only reads the data.
      const int r = libusb_bulk_transfer(h_, endpoint, const_cast<uint8_t*>(data + written), piece, &done, 0);
      // Counted before the error check, so written is also right when a transfer fails part way.
      written += static_cast<size_t>(done);
      if (r != 0) return usbCode(r);
      // A short transfer without an error ends the loop as success; the caller must compare
      // written with len.
      if (done < piece) break;
    }
    return {};
  }

  std::error_code resetPipe(uint8_t endpoint) override {
    const int r = libusb_clear_halt(h_, endpoint);
    return r == 0 ? std::error_code{} : usbCode(r);
  }

 private:
  int fd_;
  libusb_device_handle* h_;
  int iface_;
};

// --- the real provider ----------------------------------------------------

class RealStuPorts final : public StuPortProvider {
 public:
  // Both roots are parameters, so the same code can run on a folder tree laid out like sysfs and
  // dev.
  RealStuPorts(const std::string& sysRoot, const std::string& devRoot)
      : hidrawClass_(fs::path(sysRoot) / "class" / "hidraw"), devRoot_(devRoot) {}

  std::vector<HidNode> listHid() override {
    std::vector<HidNode> out;
    std::error_code ec;
    fs::directory_iterator it(hidrawClass_, ec);
    // Without a hidraw class folder there are no devices to list, which is not an error.
    if (ec) return out;
    std::vector<fs::path> entries;
    for (const auto& e : it) entries.push_back(e.path());
    std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
      const std::string x = a.filename().string(), y = b.filename().string();
      // Shorter names first, then by text, so hidraw2 comes before hidraw10 and the order follows
      // the numbers.
      return x.size() != y.size() ? x.size() < y.size() : x < y;
    });
    for (const fs::path& entry : entries) {
      const std::string devNode = (devRoot_ / entry.filename()).string();
      if (::access(devNode.c_str(), F_OK) != 0) continue;
      // The class entry is a link; only the resolved path has the USB interface and then the USB
      // device as its parents.
      const fs::path hidDev = fs::canonical(entry / "device", ec);
      if (ec) continue;
      const fs::path usbIface = hidDev.parent_path();
      const fs::path usbDev = usbIface.parent_path();
      HidNode node;
      uint16_t ifaceNumber = 0;
      int interfaces = 0;
      if (!readHex16(usbIface / "bInterfaceNumber", ifaceNumber)) continue;  // not USB
      if (!readHex16(usbDev / "idVendor", node.vendorId) || !readHex16(usbDev / "idProduct", node.productId) ||
          !readHex16(usbDev / "bcdDevice", node.release))
        continue;
      // If this cannot be read, interfaces stays 0 and the node counts as not composite.
      readDecimal(usbDev / "bNumInterfaces", interfaces);
      node.path = devNode;
      node.composite = interfaces > 1;
      node.suspended = readSysfsLine(usbDev / "power" / "runtime_status") == "suspended";
      // Holds the folder of the interface, not of the whole device; nextInterfacePath() builds the
      // sibling's name from it.
      node.usbDevice = usbIface.string();
      node.interfaceNumber = ifaceNumber;
      out.push_back(std::move(node));
    }
    return out;
  }

  // No value means there is no next interface. An empty string means it exists but cannot be
  // addressed through libusb. Otherwise the result is a path for openBulk().
  std::optional<std::string> nextInterfacePath(const HidNode& node) override {
    // Interface folders are named "<device>:<config>.<number>".
    const fs::path iface(node.usbDevice);
    const std::string name = iface.filename().string();
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || node.interfaceNumber < 0) return std::nullopt;
    const int next = node.interfaceNumber + 1;
    // "1-2:1.0" with interface number 0 becomes "1-2:1.1" in the same device folder.
    const fs::path sibling = iface.parent_path() / (name.substr(0, dot + 1) + std::to_string(next));
    std::error_code ec;
    if (!fs::is_directory(sibling, ec)) return std::nullopt;
    if (!fs::is_directory(devRoot_ / "bus" / "usb", ec) || usbContext() == nullptr) return std::string();
    int bus = 0, dev = 0;
    if (!readDecimal(iface.parent_path() / "busnum", bus) || !readDecimal(iface.parent_path() / "devnum", dev))
      return std::string();
    char tail[48];
    // Bus 3, device 7 and interface 1 give "/bus/usb/003/007#1" after the dev root. The part after
    // # is our own addition, which openBulk() cuts off again.
    std::snprintf(tail, sizeof tail, "/bus/usb/%03d/%03d#%d", bus, dev, next);
    return devRoot_.string() + tail;
  }

  std::unique_ptr<HidPort> openHid(const std::string& path, std::error_code& ec) override {
    initHidapiOnce();
    // Cleared first, so a value other than 0 after a failure comes from this open.
    errno = 0;
    hid_device* dev = hid_open_path(path.c_str());
    if (dev == nullptr) {
      ec = errnoCode(errno != 0 ? errno : (::access(path.c_str(), F_OK) != 0 ? ENOENT : EIO));
      return nullptr;
    }
    ec.clear();
    return std::make_unique<HidapiPort>(dev, path, hidrawClass_);
  }

  std::unique_ptr<BulkPort> openBulk(const std::string& path, std::error_code& ec) override {
    // The last # divides the device node from the interface number.
    const size_t hash = path.rfind('#');
    libusb_context* ctx = usbContext();
    if (hash == std::string::npos || ctx == nullptr) {
      ec = errnoCode(ENOENT);
      return nullptr;
    }
    const int iface = std::atoi(path.c_str() + hash + 1);
    const std::string node = path.substr(0, hash);
    const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      ec = errnoCode(errno);
      return nullptr;
    }
    libusb_device_handle* h = nullptr;
    int r = libusb_wrap_sys_device(ctx, fd, &h);
    if (r != 0) {
      ::close(fd);
      ec = usbCode(r);
      return nullptr;
    }
    // Must come before the claim: libusb then detaches a kernel driver from the interface when
    // claiming it and attaches it again on release.
    libusb_set_auto_detach_kernel_driver(h, 1);
    r = libusb_claim_interface(h, iface);
    if (r != 0) {
      libusb_close(h);
      ::close(fd);
      ec = usbCode(r);
      return nullptr;
    }
    ec.clear();
    // From here the port owns both the handle and the descriptor.
    return std::make_unique<LibusbBulkPort>(fd, h, iface);
  }

 private:
  fs::path hidrawClass_;
  fs::path devRoot_;
};

std::atomic<StuPortProvider*>& providerSlot() {
  static std::atomic<StuPortProvider*> slot{nullptr};
  return slot;
}

}  // namespace

StuPortProvider& stuPorts() {
  // An installed provider wins; otherwise the system one is built on first use and kept.
  if (StuPortProvider* p = providerSlot().load()) return *p;
  static RealStuPorts real("/sys", "/dev");
  return real;
}

// Gives the caller an instance of its own without installing it; stuPorts() is not affected.
std::unique_ptr<StuPortProvider> makeSystemStuPorts(const std::string& sysRoot, const std::string& devRoot) {
  return std::make_unique<RealStuPorts>(sysRoot, devRoot);
}

// The slot does not own the provider, so it must outlive its use. Null goes back to the system
// provider.
void setStuPortProvider(StuPortProvider* provider) { providerSlot().store(provider); }

}  // namespace tavora::platform
