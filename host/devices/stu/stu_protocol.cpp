/*
 * Speaks the pad's report protocol and turns pixels into the bytes the pad displays. Public Tablet
 * methods take the recursive mutex, send or fetch a feature report through the interface, and
 * mostly finish with checkResult, which also refreshes the cached status. Commands tied to certain
 * pad states first go through CaptureStateGuard, which consults that cached status and the
 * permission table. Image uploads share one sequence: start report, data, end report, then polling
 * until the pad is back at status 0. Pixels reach it already encoded by encodePixels for the same
 * mode.
 */
#include "host/devices/stu/stu_protocol.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace WacomGSS::STU {

namespace {

// One row of the table. For example, {0x26, S, 0x02} lets image data be set only in status 1,
// because only bit 1 is on.
struct Permission {
  uint8_t reportId;
  uint8_t direction;  // 1 get, 2 set
  uint8_t mask;       // bit n allows status n (bit 6: 0xFF)
};

constexpr uint8_t G = 1, S = 2;

// Which pad states each report may be sent in; first match wins.
constexpr Permission kPermissions[] = {
    {0x03, G, 0x3F}, {0x04, S, 0x3F}, {0x06, G, 0x3F}, {0x08, G, 0x3F}, {0x09, G, 0x3F}, {0x0A, G, 0x3F},
    {0x0A, S, 0x01}, {0x0B, G, 0x3F}, {0x0C, S, 0x3F}, {0x0C, G, 0x3F}, {0x0D, S, 0x21}, {0x0D, G, 0x21},
    {0x0E, G, 0x25}, {0x0E, S, 0x25}, {0x0F, G, 0x3F}, {0x13, G, 0x1F}, {0x13, S, 0x01}, {0x14, G, 0x17},
    {0x15, S, 0x01}, {0x16, S, 0x04}, {0x1A, G, 0x1F}, {0x1A, S, 0x01}, {0x1B, G, 0x1F}, {0x1B, S, 0x01},
    {0x20, S, 0x01}, {0x21, G, 0x3F}, {0x21, S, 0x3F}, {0x22, G, 0x3F}, {0x22, S, 0x01}, {0x23, S, 0x01},
    {0x24, S, 0x01}, {0x25, S, 0x01}, {0x26, S, 0x02}, {0x27, S, 0x02}, {0x28, G, 0x3F}, {0x28, S, 0x3F},
    {0x29, G, 0x3F}, {0x29, S, 0x3F}, {0x2A, G, 0x1F}, {0x2A, S, 0x1F}, {0x2B, G, 0x3F}, {0x2B, S, 0x3F},
    {0x2C, G, 0x3F}, {0x2C, S, 0x05}, {0x2D, G, 0x3F}, {0x2D, S, 0x3F}, {0x2E, G, 0x3F}, {0x2E, S, 0x3F},
    {0x2F, G, 0x3F}, {0x2F, S, 0x2F}, {0x32, G, 0x3F}, {0x32, S, 0x3F}, {0x40, G, 0x07}, {0x40, S, 0x01},
    {0x50, G, 0x3F}, {0x80, S, 0x3F}, {0x92, G, 0x3F}, {0x92, S, 0x3F}, {0x93, G, 0x05}, {0x93, S, 0x05},
    {0x94, S, 0x01}, {0x95, G, 0x05}, {0x95, S, 0x05}, {0x96, G, 0x05}, {0x96, S, 0x05}, {0x97, G, 0x05},
    {0x97, S, 0x05}, {0x98, G, 0x05}, {0x9B, S, 0x05}, {0xFF, G, 0x3F},
};
static_assert(std::size(kPermissions) == 70);

// A pair without a row is a programming error, not a pad state, hence logic_error. A report that
// is to use CaptureStateGuard or waitUntilSendable needs a row first.
const Permission& findPermission(uint8_t reportId, OpDirection direction) {
  for (const Permission& p : kPermissions)
    if (p.reportId == reportId && p.direction == static_cast<uint8_t>(direction)) return p;
  throw std::logic_error("combination of reportId and opDirection is invalid");
}

// Status 2 gives 0x04 and status 5 gives 0x20. No row has bit 6 on, so a pad reporting 0xFF is
// allowed nothing in the table; 6 to 0xFE throw.
uint8_t statusBit(uint8_t statusCode) {
  if (statusCode <= 5) return static_cast<uint8_t>(1u << statusCode);
  if (statusCode == 0xFF) return 0x40;
  throw std::logic_error("Invalid Protocol::Status value");
}

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v & 0xFF);
  p[1] = static_cast<uint8_t>(v >> 8);
}

constexpr size_t kSmallDataReport = 256;
constexpr size_t kLargeDataReport = 2560;
// Three bytes of each data report go to the id and the 16-bit payload length, leaving 2557 for the
// image.
constexpr size_t kMaxChunk = kLargeDataReport - 3;

}  // namespace

bool statusAllows(uint8_t statusCode, uint8_t reportId, OpDirection direction) {
  const Permission& p = findPermission(reportId, direction);
  return (p.mask & statusBit(statusCode)) != 0;
}

// Drops the low bits of each channel: 0xFF8040 gives 31, 32 and 8, packed as 0xFC08.
uint16_t toRgb565(uint32_t rgb) {
  const uint32_t r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
  return static_cast<uint16_t>(((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3));
}

// Brings the pad into a state in which the report may go: ends a capture
// (to be restarted afterwards) or abandons an open image transfer, then
// waits until the pad allows the report.
class Tablet::CaptureStateGuard {
 public:
  CaptureStateGuard(Tablet& t, uint8_t reportId, OpDirection direction) : t_(t) {
    // Judges by the cached status without asking the pad, so a permitted report costs no extra
    // transfer.
    if (statusAllows(t_.status_.statusCode, reportId, direction)) return;
    if (t_.status_.statusCode == 2) {
      // The session id must be saved first, since endCaptureSequence sets it to 0.
      savedSession_ = t_.sessionId_;
      restarting_ = true;
      t_.sessionId_ = 0;
      t_.endCaptureSequence();
    } else if (t_.status_.statusCode == 1) {
      t_.sendSet({ReportId::WriteImageEnd, 0x01});
    }
    // Also the whole remedy for other statuses: they are simply waited out, with timeout_error if
    // they last too long.
    t_.status_ = t_.waitUntilSendable(reportId, direction);
  }
  // Acts only if the constructor ended a capture. Callers run it after checkResult, so a failed
  // command leaves the capture ended.
  void restore() {
    if (restarting_) t_.startCapture(savedSession_);
  }

 private:
  Tablet& t_;
  bool restarting_ = false;
  uint32_t savedSession_ = 0;
};

// A null or unconnected interface is accepted: the status stays 0 and the lengths unknown. With a
// connected pad, a capture still running is ended, so the object starts from status 0.
Tablet::Tablet(std::unique_ptr<Interface> intf) : interface_(std::move(intf)) {
  std::lock_guard lock(mutex_);
  if (interface_ && interface_->isConnected()) {
    lengthsKnown_ = interface_->getReportLengths(reportLength_);
    status_ = readStatus();
    if (status_.statusCode == 2) endCaptureSequence();
  }
}

Tablet::~Tablet() {
  {
    std::lock_guard lock(mutex_);
    sessionId_ = 0;
    lengthsKnown_ = false;
    reportLength_.fill(0);
  }
  interface_.reset();
}

Interface& Tablet::intf() {
  if (!interface_) throw std::logic_error("interface object has not been set");
  return *interface_;
}

bool Tablet::isConnected() {
  std::lock_guard lock(mutex_);
  return interface_ && interface_->isConnected();
}

bool Tablet::supportsWrite() {
  std::lock_guard lock(mutex_);
  return intf().supportsWrite();
}

uint16_t Tablet::getProductId() {
  std::lock_guard lock(mutex_);
  return intf().getProductId();
}

// A length of 0 means the pad's descriptor does not declare the report. Without known lengths the
// answer is true, and an unsupported report shows up only when its transfer fails.
bool Tablet::isSupported(uint8_t reportId) {
  std::lock_guard lock(mutex_);
  return !lengthsKnown_ || reportLength_[reportId] != 0;
}

// The first byte carries the report id into the transfer, so length must be at least 1, and
// callers find the payload from index 1.
std::vector<uint8_t> Tablet::getReport(uint8_t reportId, size_t length) {
  std::vector<uint8_t> buf(length, 0);
  buf[0] = reportId;
  intf().get(buf.data(), buf.size());
  return buf;
}

void Tablet::sendSet(std::initializer_list<uint8_t> bytes) {
  std::vector<uint8_t> buf(bytes);
  sendSet(buf.data(), buf.size());
}

void Tablet::sendSet(const uint8_t* data, size_t length) { intf().set(data, length); }

// Leaves status_ alone; callers decide whether to cache the result. The status word is low byte
// first, unlike the capability fields: 34 12 reads as 0x1234.
Protocol::Status Tablet::readStatus() {
  const std::vector<uint8_t> b = getReport(ReportId::Status, 5);
  Protocol::Status s;
  s.statusCode = b[1];
  s.lastResultCode = b[2];
  s.statusWord = static_cast<uint16_t>(b[3] | (b[4] << 8));
  return s;
}

// Looks up the row before any transfer, so an unknown pair fails without touching the pad. With 25
// retries of 50 ms it reads the status up to 26 times and gives up after about 1.25 s of sleeping.
Protocol::Status Tablet::waitUntilSendable(uint8_t reportId, OpDirection direction) {
  const Permission& p = findPermission(reportId, direction);
  Protocol::Status s = readStatus();
  for (int left = retries_;; --left) {
    if (p.mask & statusBit(s.statusCode)) return s;
    if (left <= 0) throw Interface::timeout_error();
    std::this_thread::sleep_for(sleepBetweenRetries_);
    s = readStatus();
  }
}

// The status is cached before the result is judged, so the next guard sees the pad's state even
// when this throws. Callers already hold the mutex, which works because it is recursive.
void Tablet::checkResult() {
  std::lock_guard lock(mutex_);
  status_ = readStatus();
  if (status_.lastResultCode != 0) throw std::runtime_error("API failed");
}

Protocol::Status Tablet::getStatus() {
  std::lock_guard lock(mutex_);
  status_ = readStatus();
  return status_;
}

Protocol::Information Tablet::getInformation() {
  std::lock_guard lock(mutex_);
  const std::vector<uint8_t> b = getReport(ReportId::Information, 17);
  checkResult();
  Protocol::Information info;
  std::memcpy(info.modelName, &b[1], 9);
  // The name fills all nine bytes it may have, so the terminator has to be added here.
  info.modelName[9] = '\0';
  info.firmwareMajorVersion = b[10];
  info.firmwareMinorVersion = b[11];
  info.secureIc = b[12];
  std::memcpy(info.secureIcVersion, &b[13], 4);
  return info;
}

Protocol::Capability Tablet::getCapability() {
  std::lock_guard lock(mutex_);
  const std::vector<uint8_t> b = getReport(ReportId::Capability, 17);
  checkResult();
  Protocol::Capability c;
  // These fields arrive high byte first: 03 20 reads as 800.
  c.tabletMaxX = be16(&b[1]);
  c.tabletMaxY = be16(&b[3]);
  c.tabletMaxPressure = be16(&b[5]);
  c.screenWidth = be16(&b[7]);
  c.screenHeight = be16(&b[9]);
  c.maxReportRate = b[11];
  c.resolution = be16(&b[12]);
  c.encodingFlag = b[14];
  return c;
}

uint32_t Tablet::getUid() {
  std::lock_guard lock(mutex_);
  const std::vector<uint8_t> b = getReport(ReportId::Uid, 5);
  checkResult();
  return (uint32_t{b[1]} << 24) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 8) | b[4];
}

std::string Tablet::getUid2() {
  std::lock_guard lock(mutex_);
  if (!isSupported(ReportId::Uid2)) throw not_supported_error();
  const std::vector<uint8_t> b = getReport(ReportId::Uid2, 11);
  checkResult();
  std::string text(reinterpret_cast<const char*>(&b[1]), 10);
  // A shorter id is cut at its first NUL; one that fills all ten bytes is kept whole.
  const size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  return text;
}

void Tablet::clearScreen() {
  std::lock_guard lock(mutex_);
  intf();
  CaptureStateGuard guard(*this, ReportId::ClearScreen, OpDirection::Set);
  sendSet({ReportId::ClearScreen, 0x00});
  checkResult();
  guard.restore();
}

void Tablet::setInkingMode(uint8_t mode) {
  std::lock_guard lock(mutex_);
  sendSet({ReportId::InkingMode, mode});
  checkResult();
}

void Tablet::setHandwritingThicknessColor(uint32_t rgb, uint8_t width) {
  std::lock_guard lock(mutex_);
  if (!isSupported(ReportId::HandwritingThicknessColor)) throw not_supported_error();
  const uint16_t c = toRgb565(rgb);
  // The colour goes out low byte first, so 0xFC08 is sent as 08 FC. encodePixels uses the opposite
  // order for image data.
  sendSet({ReportId::HandwritingThicknessColor, static_cast<uint8_t>(c & 0xFF), static_cast<uint8_t>(c >> 8), width});
  checkResult();
}

void Tablet::setHandwritingDisplayArea(const Protocol::Rectangle& area) {
  std::lock_guard lock(mutex_);
  if (!isSupported(ReportId::HandwritingDisplayArea)) throw not_supported_error();
  uint8_t b[9] = {ReportId::HandwritingDisplayArea};
  le16(&b[1], area.left);
  le16(&b[3], area.top);
  le16(&b[5], area.right);
  le16(&b[7], area.bottom);
  sendSet(b, sizeof b);
  checkResult();
}

void Tablet::setPenDataOptionMode(uint8_t mode) {
  std::lock_guard lock(mutex_);
  if (!isSupported(ReportId::PenDataOptionMode)) throw not_supported_error();
  sendSet({ReportId::PenDataOptionMode, mode});
  checkResult();
}

// Waits for status 1, the only one in which the table allows image data, so the start report must
// have been sent before.
void Tablet::uploadImageData(EncodingMode mode, std::span<const uint8_t> data) {
  waitUntilSendable(ReportId::WriteImageData, OpDirection::Set);
  // Modes 16, 18 and 20 have this bit and go out as one bulk write; the others are cut into
  // feature reports.
  if (mode & 0x10) {
    intf().write(data.data(), data.size());
    return;
  }
  const uint16_t declared = reportLength_[ReportId::WriteImageData];
  // An unknown or tiny declared length falls back to 253 bytes, which with the 3-byte header fills
  // the small report.
  const size_t chunk = declared < 4 ? 253 : size_t{declared} - 3;
  std::vector<uint8_t> report;
  for (size_t pos = 0; pos < data.size(); pos += chunk) {
    const size_t n = std::min(chunk, data.size() - pos);
    if (n > kMaxChunk) throw std::range_error("length is out of range");
    // The report size follows the piece, not the whole image. With 2600 bytes and a declared
    // length of 2560, the first piece of 2557 uses the large report and the last 43 the small one,
    // padded with zeros; the length field tells the pad how much counts.
    report.assign(n <= 253 ? kSmallDataReport : kLargeDataReport, 0);
    report[0] = ReportId::WriteImageData;
    le16(&report[1], static_cast<uint16_t>(n));
    std::memcpy(&report[3], data.data() + pos, n);
    sendSet(report.data(), report.size());
  }
}

// start holds the complete start report, whose first byte is also the id looked up in the table.
// The order is fixed, because data and end reports are allowed only in the status that the start
// report brings about.
void Tablet::writeImageWithStart(EncodingMode mode, const std::vector<uint8_t>& start,
                                 std::span<const uint8_t> data) {
  CaptureStateGuard guard(*this, start[0], OpDirection::Set);
  // The guard may have passed on the cached status alone; this asks the pad itself.
  waitUntilSendable(start[0], OpDirection::Set);
  sendSet(start.data(), start.size());
  uploadImageData(mode, data);
  sendSet({ReportId::WriteImageEnd, 0x00});
  // The pad needs a moment to take the image; fixed limits, not the
  // tablet's own.
  Protocol::Status s = readStatus();
  for (int reads = 0; s.statusCode != 0; ++reads) {
    if (reads >= 25) {
      // Caches the state the pad is stuck in, so the next command's guard can react, for instance
      // by abandoning a transfer still at status 1.
      status_ = s;
      throw Interface::timeout_error();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s = readStatus();
  }
  checkResult();
  guard.restore();
}

void Tablet::writeImage(EncodingMode mode, std::span<const uint8_t> data) {
  std::lock_guard lock(mutex_);
  intf();
  writeImageWithStart(mode, {ReportId::WriteImageStart, mode}, data);
}

void Tablet::writeImageArea(EncodingMode mode, const Protocol::Rectangle& area, std::span<const uint8_t> data) {
  std::lock_guard lock(mutex_);
  intf();
  // Id, mode, a fixed 0x01, then the four edges low byte first: a left edge of 320 is sent as 40
  // 01.
  std::vector<uint8_t> start(11, 0);
  start[0] = ReportId::WriteImageStartArea;
  start[1] = mode;
  start[2] = 0x01;
  le16(&start[3], area.left);
  le16(&start[5], area.top);
  le16(&start[7], area.right);
  le16(&start[9], area.bottom);
  writeImageWithStart(mode, start, data);
}

void Tablet::writeRomImage(EncodingMode mode, std::span<const uint8_t> data) {
  std::lock_guard lock(mutex_);
  intf();
  if (!isSupported(ReportId::RomStartImageData)) throw not_supported_error();
  writeImageWithStart(mode, {ReportId::RomStartImageData, mode, 0x02, 0x81, 0x00, 0x00, 0x00}, data);
}

void Tablet::setRomImageHash() {
  std::lock_guard lock(mutex_);
  intf();
  if (!isSupported(ReportId::RomImageHash)) throw not_supported_error();
  CaptureStateGuard guard(*this, ReportId::RomImageHash, OpDirection::Set);
  std::vector<uint8_t> b(20, 0);
  b[0] = ReportId::RomImageHash;
  b[1] = 0x02;
  b[2] = 0x81;
  sendSet(b.data(), b.size());
  checkResult();
  guard.restore();
}

Protocol::RomImageHash Tablet::getRomImageHash() {
  std::lock_guard lock(mutex_);
  intf();
  if (!isSupported(ReportId::RomImageHash)) throw not_supported_error();
  CaptureStateGuard guard(*this, ReportId::RomImageHash, OpDirection::Get);
  const std::vector<uint8_t> b = getReport(ReportId::RomImageHash, 20);
  checkResult();
  Protocol::RomImageHash h;
  h.imageType = b[1];
  // The top bit is a flag and the other seven the number: 0x81 gives romFlag true and imageNumber
  // 1.
  h.romFlag = (b[2] & 0x80) != 0;
  h.imageNumber = b[2] & 0x7F;
  h.result = b[3];
  std::memcpy(h.hash.data(), &b[4], 16);
  return h;  // a capture ended by the guard is not restarted here
}

void Tablet::displayRomImage() {
  std::lock_guard lock(mutex_);
  intf();
  if (!isSupported(ReportId::RomImageDisplay)) throw not_supported_error();
  CaptureStateGuard guard(*this, ReportId::RomImageDisplay, OpDirection::Set);
  sendSet({ReportId::RomImageDisplay, 0x02, 0x81});
  checkResult();
  guard.restore();
}

void Tablet::endCapture() {
  std::lock_guard lock(mutex_);
  intf();
  // Goes by the cached status, so without a known capture nothing is sent.
  if (status_.statusCode == 2) endCaptureSequence();
}

// Call it only in status 2, the one status in which the table allows the end report. It returns
// once the pad reports status 0, and throws timeout_error if that takes more than retries_ further
// reads.
void Tablet::endCaptureSequence() {
  sessionId_ = 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  sendSet({ReportId::EndCapture, 0x00});
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  checkResult();
  for (int reads = 0; status_.statusCode != 0; ++reads) {
    if (reads >= retries_) throw Interface::timeout_error();
    std::this_thread::sleep_for(sleepBetweenRetries_);
    status_ = readStatus();
  }
}

void Tablet::startCapture(uint32_t) {
  // Capture sessions need a pen data encryption handler, which is never
  // installed here.
  throw std::logic_error("cannot startCapture without an EncryptionHandler");
}

std::vector<uint8_t> encodePixels(const PixelImage& img, EncodingMode mode) {
  const size_t w = img.width, h = img.height;
  // Guards every read below. A larger buffer is accepted and its surplus ignored, as is the alpha
  // byte.
  if (img.bgra.size() < w * h * 4) throw std::invalid_argument("pixel buffer too small");
  const uint8_t* px = img.bgra.data();
  // The 0x10 bit changes only the transport, so 0 and 16, 2 and 18, or 4 and 20 give identical
  // bytes.
  switch (mode) {
    case 0:
    case 1:
    case 16: {
      // Each row starts on a new byte: 10 pixels take 2 bytes, and pixel 9 is bit 0x40 of the
      // second.
      const size_t stride = (w + 7) / 8;
      std::vector<uint8_t> out(stride * h, 0);
      // Floyd-Steinberg over the luminance, two rows of error at a time.
      std::vector<int> cur(w + 2, 0), next(w + 2, 0);
      for (size_t y = 0; y < h; ++y) {
        std::fill(next.begin(), next.end(), 0);
        for (size_t x = 0; x < w; ++x) {
          const uint8_t* p = px + (y * w + x) * 4;
          // The weights add up to 1000, so the result stays within 0 to 255: R 200, G 100, B 50
          // gives 124.
          const int lum = (p[2] * 299 + p[1] * 587 + p[0] * 114) / 1000;
          // Errors are stored in sixteenths and divided only here. A pixel of 100 turns black and
          // passes 700 to the right; a neighbour of 100 then becomes 100 + 43 = 143 and turns
          // white.
          const int value = lum + cur[x + 1] / 16;
          const bool white = value >= 128;
          const int err = value - (white ? 255 : 0);
          cur[x + 2] += err * 7;
          next[x] += err * 3;
          next[x + 1] += err * 5;
          next[x + 2] += err;
          if (white) out[y * stride + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        }
        // The errors gathered for the row below become current; the old row is zeroed at the top
        // of the loop.
        std::swap(cur, next);
      }
      return out;
    }
    case 2:
    case 18: {
      std::vector<uint8_t> out(w * h * 2, 0);
      for (size_t i = 0; i < w * h; ++i) {
        const uint8_t* p = px + i * 4;
        const uint16_t v = static_cast<uint16_t>(((p[2] >> 3) << 11) | ((p[1] >> 2) << 5) | (p[0] >> 3));
        // High byte first, so the packed value 0xFC08 is stored as FC 08.
        out[i * 2] = static_cast<uint8_t>(v >> 8);
        out[i * 2 + 1] = static_cast<uint8_t>(v & 0xFF);
      }
      return out;
    }
    case 4:
    case 20: {
      std::vector<uint8_t> out(w * h * 3, 0);
      for (size_t i = 0; i < w * h; ++i) {
        out[i * 3] = px[i * 4];
        out[i * 3 + 1] = px[i * 4 + 1];
        out[i * 3 + 2] = px[i * 4 + 2];
      }
      return out;
    }
    default:
      throw std::out_of_range("invalid value for EncodingMode");
  }
}

}  // namespace WacomGSS::STU
