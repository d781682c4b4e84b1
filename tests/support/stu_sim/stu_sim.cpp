/*
 * Simulates signature tablets at the level of HID reports and bulk transfers. SimPorts lists the
 * pads and opens ports on them; the ports forward to a shared SimPad, which keeps the device
 * state, records the transfers and applies injected faults, while a test drives the same SimPad
 * directly. An image upload begins with a start report, collects data through report 0x26 or bulk
 * writes, and ends with report 0x27. A refused report still counts as a successful transfer, so
 * the host learns of the refusal by reading report 0x03.
 */
#include "tests/support/stu_sim/stu_sim.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace stusim {

using tavora::platform::BulkPort;
using tavora::platform::HidAttributes;
using tavora::platform::HidNode;
using tavora::platform::HidPort;
using tavora::platform::UsbEndpoint;

PadSpec stu540() { return PadSpec{}; }

// missingFeatures keeps reports out of descriptor() and nothing else: getFeature() and
// setFeature() answer them as for the other pads.
PadSpec stu430() {
  PadSpec s;
  s.productId = 0xA4;
  s.modelName = "STU-430";
  s.screenWidth = 320;
  s.screenHeight = 200;
  s.encodingFlag = 0x00;
  s.missingFeatures = {0x28, 0x94, 0x96, 0x9B};
  return s;
}

// Screen size and feature set stay at the PadSpec defaults, which are also what stu540() returns.
PadSpec stu520() {
  PadSpec s;
  s.productId = 0xA3;
  s.modelName = "STU-520";
  s.encodingFlag = 0x00;
  return s;
}

PadSpec stu300() {
  PadSpec s;
  s.productId = 0xA2;
  s.modelName = "STU-300";
  s.screenWidth = 396;
  s.screenHeight = 100;
  s.encodingFlag = 0x00;
  s.composite = false;
  s.missingFeatures = {0x0B, 0x28, 0x94, 0x96, 0x9B};
  return s;
}

// An MD5 digest has 16 bytes and so fills the array exactly. Report 0x96 uses it to tell the host
// which image is stored.
std::array<uint8_t, 16> md5Of(const std::vector<uint8_t>& data) {
  std::array<uint8_t, 16> out{};
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr);
  return out;
}

namespace {

// With the generic category the codes compare equal to std::errc values, for example ENODEV to
// std::errc::no_such_device.
std::error_code err(int e) { return {e, std::generic_category()}; }

// The two byte orders are deliberate: fields the host sends are read low byte first, while fields
// the pad sends are written high byte first. The bytes 34 12 read as 0x1234, and 0x1234 is written
// as 12 34.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v & 0xFF);
}

// Feature reports the pad declares, with their lengths (id included).
const std::map<uint8_t, uint16_t>& featureLengths() {
  // The map keeps the ids sorted, so the descriptor comes out in the same order each time. Report
  // 0x26 is not listed because its length depends on the pad.
  static const std::map<uint8_t, uint16_t> m = {
      {0x03, 5},  {0x08, 17}, {0x09, 17}, {0x0A, 5},  {0x0B, 11}, {0x16, 2}, {0x20, 2},
      {0x21, 2},  {0x24, 11}, {0x25, 2},  {0x27, 2},  {0x28, 4},  {0x2A, 9}, {0x32, 2},
      {0x94, 7},  {0x96, 20}, {0x9B, 3},
  };
  return m;
}

// The first three lengths have to match what penReport() builds for its three layouts.
constexpr std::pair<uint8_t, uint16_t> kInputs[] = {{0x01, 7}, {0x30, 9}, {0x34, 11}, {0x99, 10}};

// The length includes the id byte, which the descriptor does not count: a length of 5 is declared
// as 4. The count takes two bytes, low byte first, so that reports with more than 255 bytes of
// data fit as well.
void appendReport(std::vector<uint8_t>& d, uint8_t id, uint16_t length, uint8_t mainItem) {
  const uint16_t count = static_cast<uint16_t>(length - 1);
  d.insert(d.end(), {0x85, id, 0x09, 0x01, 0x75, 0x08, 0x96, static_cast<uint8_t>(count & 0xFF),
                     static_cast<uint8_t>(count >> 8), mainItem, 0x02});
}

}  // namespace

SimPad::SimPad(PadSpec spec) : spec_(std::move(spec)) {}

// Puts together one collection: the input reports (0x81), the features the pad has (0xB1), and the
// closing 0xC0. A dataReportLength of 0 means the pad does not declare report 0x26.
std::vector<uint8_t> SimPad::descriptor() const {
  std::vector<uint8_t> d = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01};
  for (const auto& [id, len] : kInputs) appendReport(d, id, len, 0x81);
  for (const auto& [id, len] : featureLengths())
    if (!spec_.missingFeatures.count(id)) appendReport(d, id, len, 0xB1);
  if (spec_.dataReportLength != 0) appendReport(d, 0x26, spec_.dataReportLength, 0xB1);
  d.push_back(0xC0);
  return d;
}

void SimPad::queueInput(std::vector<uint8_t> read) {
  {
    std::lock_guard lock(mutex_);
    input_.push_back(std::move(read));
  }
  // Notifying after the lock is released spares the woken reader from running straight into it.
  inputCv_.notify_all();
}

// The layout follows the option mode the host set with report 0x32: 9 bytes with id 0x30 for mode
// 1, 11 bytes with id 0x34 for mode 3, otherwise 7 bytes with id 0x01. In mode 1 timeCount fills
// the place of the option value.
std::vector<uint8_t> SimPad::penReport(uint16_t x, uint16_t y, uint16_t pressure, bool down,
                                       uint16_t timeCount) const {
  uint8_t mode;
  {
    std::lock_guard lock(mutex_);
    mode = optionMode_;
  }
  // Pen data, then the option value or the time count and sequence the
  // pad's option mode asks for.
  const size_t length = mode == 1 ? 9 : mode == 3 ? 11 : 7;
  std::vector<uint8_t> r(length, 0);
  r[0] = mode == 1 ? 0x30 : mode == 3 ? 0x34 : 0x01;
  // Pen contact and the top four pressure bits share a byte: pressure 0x3FF with the pen down
  // gives 83 FF. Pressure above 4095 loses its higher bits.
  r[1] = static_cast<uint8_t>((down ? 0x80 : 0) | ((pressure >> 8) & 0x0F));
  r[2] = static_cast<uint8_t>(pressure & 0xFF);
  be16(&r[3], x);
  be16(&r[5], y);
  if (length > 7) be16(&r[7], timeCount);
  // The sequence number does not advance; it is 1 in each report of this layout.
  if (length > 9) r[10] = 1;
  return r;
}

void SimPad::pen(uint16_t x, uint16_t y, uint16_t pressure, bool down, uint16_t timeCount) {
  queueInput(penReport(x, y, pressure, down, timeCount));
}

// An empty queue only shows that the last report was handed out. Waiting until a read is pending
// again means that a host reading on one thread has also finished with that report. Returns false
// on timeout.
bool SimPad::waitInputTaken(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return takenCv_.wait_for(lock, timeout, [&] { return input_.empty() && readsWaiting_ > 0; });
}

// Applies once, to the next set of this report that is not stopped by a transfer fault. The
// transfer itself still succeeds.
void SimPad::failResultOf(uint8_t reportId) {
  std::lock_guard lock(mutex_);
  failResult_.insert(reportId);
}

// Changes just what report 0x03 shows. The real status_ goes on moving and still decides whether
// an upload may start; an empty value ends the override.
void SimPad::stickStatus(std::optional<uint8_t> status) {
  std::lock_guard lock(mutex_);
  stuck_ = status;
}

// A status other than 0 blocks new uploads until report 0x16 or 0x27, or a replug, sets it back.
void SimPad::setStatus(uint8_t status) {
  std::lock_guard lock(mutex_);
  status_ = status;
}

// Faults last for one transfer and are searched in the order they were added. A reportId of 0
// matches any report, and for bulk transfers the number is compared with the endpoint.
void SimPad::failNextTransfer(Transfer::Kind kind, uint8_t reportId, int e) {
  std::lock_guard lock(mutex_);
  faults_.push_back({kind, reportId, e});
}

void SimPad::shortBulkWrites(bool on) {
  std::lock_guard lock(mutex_);
  shortBulk_ = on;
}

// Wakes a blocked read() at once, so that it returns ENODEV instead of sitting out its timeout.
void SimPad::unplug() {
  {
    std::lock_guard lock(mutex_);
    removed_ = true;
  }
  inputCv_.notify_all();
}

// Drops a half-finished upload and unread input. The stored ROM image, the pen settings, faults
// not yet used and the transfer log survive.
void SimPad::replug() {
  std::lock_guard lock(mutex_);
  removed_ = false;
  status_ = 0;
  open_.reset();
  input_.clear();
}

bool SimPad::removed() const {
  std::lock_guard lock(mutex_);
  return removed_;
}

std::vector<Transfer> SimPad::transfers() const {
  std::lock_guard lock(mutex_);
  return log_;
}

void SimPad::clearTransfers() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

std::vector<ImageUpload> SimPad::uploads() const {
  std::lock_guard lock(mutex_);
  return uploads_;
}

// Compares the first byte of the transfer, which is the report id for gets and sets; for bulk
// transfers it is simply the first data byte.
size_t SimPad::readsOf(uint8_t reportId, Transfer::Kind kind) const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(std::count_if(log_.begin(), log_.end(), [&](const Transfer& t) {
    return t.kind == kind && !t.bytes.empty() && t.bytes[0] == reportId;
  }));
}

uint8_t SimPad::inking() const {
  std::lock_guard lock(mutex_);
  return inking_;
}
uint16_t SimPad::penColour565() const {
  std::lock_guard lock(mutex_);
  return colour_;
}
uint8_t SimPad::penWidth() const {
  std::lock_guard lock(mutex_);
  return width_;
}
std::array<uint16_t, 4> SimPad::handwritingArea() const {
  std::lock_guard lock(mutex_);
  return area_;
}
uint8_t SimPad::penDataOptionMode() const {
  std::lock_guard lock(mutex_);
  return optionMode_;
}
size_t SimPad::clears() const {
  std::lock_guard lock(mutex_);
  return clears_;
}
size_t SimPad::romDisplays() const {
  std::lock_guard lock(mutex_);
  return romDisplays_;
}
bool SimPad::romHasImage() const {
  std::lock_guard lock(mutex_);
  return romHasImage_;
}
std::vector<uint8_t> SimPad::resetPipes() const {
  std::lock_guard lock(mutex_);
  return resets_;
}

void SimPad::observeTransfers(std::function<void(const Transfer&)> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

// Expects mutex_ to be held. The observer runs inside the lock, before the transfer is logged or
// has any effect, unlike an onSet() action, which runs after the lock is released.
void SimPad::record(Transfer t) {
  if (observer_) observer_(t);
  log_.push_back(std::move(t));
}

// A later action for the same report replaces the earlier one. It runs after each set of that
// report that gets past the faults, even if the pad refused its contents.
void SimPad::onSet(uint8_t reportId, std::function<void(SimPad&)> action) {
  std::lock_guard lock(mutex_);
  onSet_[reportId] = std::move(action);
}

// Expects mutex_ to be held. Removal comes first and does not use up an injected fault.
std::optional<std::error_code> SimPad::takeFault(Transfer::Kind kind, uint8_t reportId) {
  if (removed_) return err(ENODEV);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->kind == kind && (it->reportId == 0 || it->reportId == reportId)) {
      // Copied out because erase() destroys the element.
      const int e = it->err;
      faults_.erase(it);
      return err(e);
    }
  }
  return std::nullopt;
}

// The host passes the report id in buf[0], so len must be at least 1.
std::error_code SimPad::getFeature(uint8_t* buf, size_t len) {
  std::lock_guard lock(mutex_);
  const uint8_t id = buf[0];
  // Logs the id alone, as the rest of the buffer is output that has not been filled in yet.
  record({Transfer::Get, std::vector<uint8_t>(buf, buf + std::min<size_t>(len, 1))});
  if (auto f = takeFault(Transfer::Get, id)) return *f;
  // Bytes that no case sets read as zero, and so does an unknown report, which is not treated as
  // an error.
  std::memset(buf + 1, 0, len - 1);
  auto put = [&](size_t at, uint8_t v) {
    // A buffer shorter than the report gets a truncated report.
    if (at < len) buf[at] = v;
  };
  switch (id) {
    case 0x03:
      put(1, stuck_.value_or(status_));
      put(2, lastResult_);
      break;
    case 0x08:
      // The name has nine bytes, 1 to 9; a longer one is cut so that it does not run into the
      // firmware version at 10.
      for (size_t i = 0; i < 9 && i < spec_.modelName.size(); ++i) put(1 + i, static_cast<uint8_t>(spec_.modelName[i]));
      put(10, spec_.firmwareMajor);
      put(11, spec_.firmwareMinor);
      break;
    case 0x09: {
      uint8_t c[16] = {};
      be16(&c[0], spec_.tabletMaxX);
      be16(&c[2], spec_.tabletMaxY);
      be16(&c[4], spec_.tabletMaxPressure);
      be16(&c[6], spec_.screenWidth);
      be16(&c[8], spec_.screenHeight);
      c[10] = 200;
      be16(&c[11], 2540);
      c[13] = spec_.encodingFlag;
      for (size_t i = 0; i < 16; ++i) put(1 + i, c[i]);
      break;
    }
    case 0x0A:
      put(1, static_cast<uint8_t>(spec_.uid >> 24));
      put(2, static_cast<uint8_t>(spec_.uid >> 16));
      put(3, static_cast<uint8_t>(spec_.uid >> 8));
      put(4, static_cast<uint8_t>(spec_.uid));
      break;
    case 0x0B:
      for (size_t i = 0; i < 10 && i < spec_.uid2.size(); ++i) put(1 + i, static_cast<uint8_t>(spec_.uid2[i]));
      break;
    case 0x96: {
      put(1, 0x02);
      put(2, 0x81);
      // Here 0 means that an image is stored and 1 that there is none. The digest follows only for
      // a stored image, so the host can compare it with its own and skip an upload.
      put(3, romHasImage_ ? 0 : 1);
      if (romHasImage_) {
        const auto h = md5Of(romData_);
        for (size_t i = 0; i < 16; ++i) put(4 + i, h[i]);
      }
      break;
    }
    default: break;
  }
  // Reading any report clears the result, so the host has to read 0x03 directly after the set it
  // wants to check. This must stay behind the switch, where 0x03 still reports the old value.
  lastResult_ = 0;
  return {};
}

std::error_code SimPad::setFeature(const uint8_t* buf, size_t len) {
  std::function<void(SimPad&)> after;
  {
    std::lock_guard lock(mutex_);
    const uint8_t id = buf[0];
    record({Transfer::Set, std::vector<uint8_t>(buf, buf + len)});
    if (auto f = takeFault(Transfer::Set, id)) return *f;
    // Starts from success; the cases below change it when they refuse the report.
    lastResult_ = 0;
    // Marks a report that is too short with result 2 and tells the case to leave the state alone.
    auto need = [&](size_t n) {
      if (len < n) lastResult_ = 2;
      return len >= n;
    };
    switch (id) {
      case 0x16: status_ = 0; break;
      case 0x20: ++clears_; break;
      case 0x21:
        if (need(2)) inking_ = buf[1];
        break;
      case 0x24:
      case 0x25:
      case 0x94:
        // While an upload is running, or the test has set another status, a new start is refused
        // with result 3.
        if (status_ != 0) {
          lastResult_ = 3;
          break;
        }
        if (!need(id == 0x24 ? 11 : 2)) break;
        open_ = ImageUpload{};
        open_->startReport = id;
        open_->mode = buf[1];
        // Report 0x24 brings its own rectangle; the other two cover the whole screen with
        // inclusive corners, so 320 by 200 gives 0, 0, 319, 199.
        if (id == 0x24)
          open_->area = {le16(&buf[3]), le16(&buf[5]), le16(&buf[7]), le16(&buf[9])};
        else
          open_->area = {0, 0, static_cast<uint16_t>(spec_.screenWidth - 1), static_cast<uint16_t>(spec_.screenHeight - 1)};
        status_ = 1;
        break;
      case 0x26: {
        // Also overwrites the result 2 that need() leaves for a short report, so both cases answer
        // 3.
        if (!open_ || !need(3)) {
          lastResult_ = 3;
          break;
        }
        // The report states how many of its bytes are data, because it may be padded. The number
        // must fit behind the three header bytes: a report of 10 bytes carries at most 7.
        const size_t n = le16(&buf[1]);
        if (n > len - 3) {
          lastResult_ = 2;
          break;
        }
        open_->data.insert(open_->data.end(), buf + 3, buf + 3 + n);
        ++open_->dataReports;
        break;
      }
      case 0x27:
        if (!need(2)) break;
        // 0 in the second byte completes the upload; another value abandons it. Both ways the pad
        // is ready for a new start afterwards.
        if (buf[1] == 0 && open_) {
          if (open_->startReport == 0x94) {
            // The ROM copy has to be taken before the upload is moved into uploads_ below.
            romData_ = open_->data;
            romHasImage_ = true;
            romMode_ = open_->mode;
          }
          uploads_.push_back(std::move(*open_));
        }
        open_.reset();
        status_ = 0;
        break;
      case 0x28:
        if (need(4)) {
          colour_ = le16(&buf[1]);
          width_ = buf[3];
        }
        break;
      case 0x2A:
        if (need(9)) area_ = {le16(&buf[1]), le16(&buf[3]), le16(&buf[5]), le16(&buf[7])};
        break;
      case 0x32:
        if (need(2)) optionMode_ = buf[1];
        break;
      case 0x9B:
        if (romHasImage_) ++romDisplays_;
        else lastResult_ = 4;
        break;
      default: break;
    }
    // Comes after the switch so that it overrides the result set there. The changes the report
    // made stay in place.
    if (failResult_.erase(id)) lastResult_ = 1;
    auto it = onSet_.find(id);
    // The action is copied here and run after the lock is released, so it can call the pad's own
    // methods, such as pen() or unplug().
    if (it != onSet_.end()) after = it->second;
  }
  if (after) after(*this);
  return {};
}

// A timeout is not an error: it returns success with got at 0. Removal is checked before the
// queue, so reports still queued at an unplug are not handed out.
std::error_code SimPad::read(uint8_t* buf, size_t len, std::chrono::milliseconds timeout, size_t& got) {
  got = 0;
  std::unique_lock lock(mutex_);
  // Announces the pending read to waitInputTaken(), which needs more than an empty queue.
  ++readsWaiting_;
  takenCv_.notify_all();
  inputCv_.wait_for(lock, timeout, [&] { return removed_ || !input_.empty(); });
  --readsWaiting_;
  if (removed_) return err(ENODEV);
  if (input_.empty()) return {};
  std::vector<uint8_t> r = std::move(input_.front());
  input_.pop_front();
  // If the buffer is too small, the rest of the report is lost, not kept for the next read.
  got = std::min(len, r.size());
  std::memcpy(buf, r.data(), got);
  return {};
}

std::error_code SimPad::bulkWrite(uint8_t endpoint, const uint8_t* data, size_t len, size_t& written) {
  std::lock_guard lock(mutex_);
  written = 0;
  // Logs all the bytes offered, even when a fault stops the transfer or a part of them is left
  // over.
  record({Transfer::Bulk, std::vector<uint8_t>(data, data + len)});
  if (auto f = takeFault(Transfer::Bulk, endpoint)) return *f;
  // A short write takes half, 256 of 512 bytes, and just that half reaches the upload, so the host
  // must send the rest again.
  written = shortBulk_ ? len / 2 : len;
  // Without an open upload the bytes are accepted and dropped.
  if (open_) {
    open_->data.insert(open_->data.end(), data, data + written);
    open_->viaBulk = true;
  }
  return {};
}

std::error_code SimPad::resetPipe(uint8_t endpoint) {
  std::lock_guard lock(mutex_);
  resets_.push_back(endpoint);
  return {};
}

// --- ports --------------------------------------------------------------------

namespace {

// Sharing ownership keeps the pad alive after SimPorts::remove(), so a port that is still open
// answers ENODEV.
class SimHidPort final : public HidPort {
 public:
  explicit SimHidPort(std::shared_ptr<SimPad> pad) : pad_(std::move(pad)) {}
  std::error_code attributes(HidAttributes& out) override {
    if (pad_->removed()) return err(ENODEV);
    out = {0x056A, pad_->spec().productId, pad_->spec().release};
    return {};
  }
  std::error_code reportDescriptor(std::vector<uint8_t>& out) override {
    if (pad_->removed()) return err(ENODEV);
    out = pad_->descriptor();
    return {};
  }
  std::error_code getFeature(uint8_t* buf, size_t len) override { return pad_->getFeature(buf, len); }
  std::error_code setFeature(const uint8_t* buf, size_t len) override { return pad_->setFeature(buf, len); }
  std::error_code read(uint8_t* buf, size_t len, std::chrono::milliseconds timeout, size_t& got) override {
    return pad_->read(buf, len, timeout, got);
  }

 private:
  std::shared_ptr<SimPad> pad_;
};

class SimBulkPort final : public BulkPort {
 public:
  explicit SimBulkPort(std::shared_ptr<SimPad> pad) : pad_(std::move(pad)) {}
  std::vector<UsbEndpoint> endpoints() override { return pad_->spec().bulkEndpoints; }
  std::error_code write(uint8_t endpoint, const uint8_t* data, size_t len, size_t& written) override {
    return pad_->bulkWrite(endpoint, data, len, written);
  }
  std::error_code resetPipe(uint8_t endpoint) override { return pad_->resetPipe(endpoint); }

 private:
  std::shared_ptr<SimPad> pad_;
};

}  // namespace

// pads_ and ids_ run in parallel and must change together. Ids are not reused, so an old path
// cannot lead to a newer pad.
std::shared_ptr<SimPad> SimPorts::add(PadSpec spec) {
  auto pad = std::make_shared<SimPad>(std::move(spec));
  std::lock_guard lock(mutex_);
  pads_.push_back(pad);
  ids_.push_back(nextId_++);
  return pad;
}

// The pad is unplugged before it leaves the list, so a host blocked in read() on an open port is
// woken.
void SimPorts::remove(const std::shared_ptr<SimPad>& pad) {
  pad->unplug();
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < pads_.size(); ++i) {
    if (pads_[i] == pad) {
      pads_.erase(pads_.begin() + static_cast<std::ptrdiff_t>(i));
      ids_.erase(ids_.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

std::vector<std::shared_ptr<SimPad>> SimPorts::pads() const {
  std::lock_guard lock(mutex_);
  return pads_;
}

std::vector<HidNode> SimPorts::listHid() {
  std::lock_guard lock(mutex_);
  std::vector<HidNode> out;
  for (size_t i = 0; i < pads_.size(); ++i) {
    // An unplugged pad stays in pads_ with its id, so after replug() it appears again under the
    // same path.
    if (pads_[i]->removed()) continue;
    const PadSpec& s = pads_[i]->spec();
    HidNode n;
    n.path = "sim-hid:" + std::to_string(ids_[i]);
    n.vendorId = 0x056A;
    n.productId = s.productId;
    n.release = s.release;
    n.composite = s.composite;
    n.suspended = s.suspended;
    n.usbDevice = std::to_string(ids_[i]);
    n.interfaceNumber = 0;
    out.push_back(std::move(n));
  }
  return out;
}

// Three outcomes: no value when the HID interface is the last one or the path is unknown, an empty
// string when the next interface is not a bulk one, and otherwise the bulk path, which carries the
// same id as the HID path.
std::optional<std::string> SimPorts::nextInterfacePath(const HidNode& node) {
  std::shared_ptr<SimPad> pad = find(node.path, "sim-hid:");
  if (!pad || pad->spec().hidIsLastInterface) return std::nullopt;
  if (!pad->spec().bulkInterface) return std::string();
  return "sim-bulk:" + node.usbDevice;
}

std::shared_ptr<SimPad> SimPorts::find(const std::string& path, const char* prefix) const {
  const std::string p(prefix);
  // The path has to start with the prefix, so an HID path is not accepted for the bulk port; the
  // number after it is the id, 3 in "sim-hid:3".
  if (path.rfind(p, 0) != 0) return nullptr;
  const int id = std::atoi(path.c_str() + p.size());
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < pads_.size(); ++i)
    if (ids_[i] == id) return pads_[i];
  return nullptr;
}

// An unknown path and an unplugged pad both give ENOENT. ec is cleared on success, so an earlier
// error does not linger.
std::unique_ptr<HidPort> SimPorts::openHid(const std::string& path, std::error_code& ec) {
  std::shared_ptr<SimPad> pad = find(path, "sim-hid:");
  if (!pad || pad->removed()) {
    ec = err(ENOENT);
    return nullptr;
  }
  ec.clear();
  return std::make_unique<SimHidPort>(pad);
}

std::unique_ptr<BulkPort> SimPorts::openBulk(const std::string& path, std::error_code& ec) {
  std::shared_ptr<SimPad> pad = find(path, "sim-bulk:");
  if (!pad || pad->removed()) {
    ec = err(ENOENT);
    return nullptr;
  }
  ec.clear();
  return std::make_unique<SimBulkPort>(pad);
}

// Holds for one instance at a time, because the destructor sets the provider to null instead of
// restoring an earlier one.
ScopedSimPorts::ScopedSimPorts() { tavora::platform::setStuPortProvider(&ports_); }
ScopedSimPorts::~ScopedSimPorts() { tavora::platform::setStuPortProvider(nullptr); }

}  // namespace stusim
