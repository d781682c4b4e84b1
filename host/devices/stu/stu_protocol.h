#pragma once
// The STU pad's report protocol: one feature report per command or query,
// a permission table of which report may go in which pad state, status
// polling with retries, and image upload in data reports or one bulk write.
// Failures are exceptions; nothing here logs.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "host/devices/stu/stu_interface.h"

namespace WacomGSS::STU {

namespace Protocol {

struct Status {
  uint8_t statusCode = 0;
  uint8_t lastResultCode = 0;
  uint16_t statusWord = 0;
};

struct Information {
  char modelName[10] = {};
  uint8_t firmwareMajorVersion = 0;
  uint8_t firmwareMinorVersion = 0;
  uint8_t secureIc = 0;
  uint8_t secureIcVersion[4] = {};
};

struct Capability {
  uint16_t tabletMaxX = 0;
  uint16_t tabletMaxY = 0;
  uint16_t tabletMaxPressure = 0;
  uint16_t screenWidth = 0;
  uint16_t screenHeight = 0;
  uint8_t maxReportRate = 0;
  uint16_t resolution = 0;
  uint8_t encodingFlag = 0;
};

struct Rectangle {
  uint16_t left = 0;
  uint16_t top = 0;
  uint16_t right = 0;
  uint16_t bottom = 0;
};

struct RomImageHash {
  uint8_t imageType = 0;
  bool romFlag = false;
  uint8_t imageNumber = 0;
  uint8_t result = 0;
  std::array<uint8_t, 16> hash{};
};

}  // namespace Protocol

// Monochrome 0/1, 16-bit colour 2, 24-bit colour 4; +0x10 sends the data
// over the bulk path.
using EncodingMode = uint8_t;

namespace ReportId {
constexpr uint8_t Status = 0x03;
constexpr uint8_t Information = 0x08;
constexpr uint8_t Capability = 0x09;
constexpr uint8_t Uid = 0x0A;
constexpr uint8_t Uid2 = 0x0B;
constexpr uint8_t EndCapture = 0x16;
constexpr uint8_t ClearScreen = 0x20;
constexpr uint8_t InkingMode = 0x21;
constexpr uint8_t WriteImageStartArea = 0x24;
constexpr uint8_t WriteImageStart = 0x25;
constexpr uint8_t WriteImageData = 0x26;
constexpr uint8_t WriteImageEnd = 0x27;
constexpr uint8_t HandwritingThicknessColor = 0x28;
constexpr uint8_t HandwritingDisplayArea = 0x2A;
constexpr uint8_t PenDataOptionMode = 0x32;
constexpr uint8_t RomStartImageData = 0x94;
constexpr uint8_t RomImageHash = 0x96;
constexpr uint8_t RomImageDisplay = 0x9B;
}  // namespace ReportId

enum class OpDirection : uint8_t { Get = 1, Set = 2 };

// Whether the pad in statusCode may take (id, direction). Throws
// std::logic_error for a pair outside the table or an unknown status.
bool statusAllows(uint8_t statusCode, uint8_t reportId, OpDirection direction);

// 0xRRGGBB to RGB565.
uint16_t toRgb565(uint32_t rgb);

class Tablet {
 public:
  class not_supported_error : public runtime_error {
   public:
    not_supported_error() : runtime_error("not_supported_error") {}
  };

  explicit Tablet(std::unique_ptr<Interface> intf);
  virtual ~Tablet();
  Tablet(const Tablet&) = delete;
  Tablet& operator=(const Tablet&) = delete;

  std::recursive_mutex& mutex() { return mutex_; }
  Interface* getInterface() { return interface_.get(); }

  bool isConnected();
  bool supportsWrite();
  uint16_t getProductId();
  bool isSupported(uint8_t reportId);

  Protocol::Status getStatus();
  Protocol::Information getInformation();
  Protocol::Capability getCapability();
  uint32_t getUid();
  std::string getUid2();
  void clearScreen();
  void setInkingMode(uint8_t mode);
  void setHandwritingThicknessColor(uint32_t rgb, uint8_t width);
  void setHandwritingDisplayArea(const Protocol::Rectangle& area);
  void setPenDataOptionMode(uint8_t mode);
  void writeImage(EncodingMode mode, std::span<const uint8_t> data);
  void writeImageArea(EncodingMode mode, const Protocol::Rectangle& area, std::span<const uint8_t> data);
  void writeRomImage(EncodingMode mode, std::span<const uint8_t> data);
  void setRomImageHash();
  Protocol::RomImageHash getRomImageHash();
  void displayRomImage();
  void endCapture();
  [[noreturn]] void startCapture(uint32_t sessionId);

  // Reads the status; a failed last command throws "API failed".
  void checkResult();


 private:
  class CaptureStateGuard;

  Interface& intf();
  Protocol::Status readStatus();
  Protocol::Status waitUntilSendable(uint8_t reportId, OpDirection direction);
  void sendSet(std::initializer_list<uint8_t> bytes);
  void sendSet(const uint8_t* data, size_t length);
  std::vector<uint8_t> getReport(uint8_t reportId, size_t length);
  void endCaptureSequence();
  void uploadImageData(EncodingMode mode, std::span<const uint8_t> data);
  void writeImageWithStart(EncodingMode mode, const std::vector<uint8_t>& startReport, std::span<const uint8_t> data);

  std::unique_ptr<Interface> interface_;
  bool lengthsKnown_ = false;
  std::array<uint16_t, 256> reportLength_{};
  Protocol::Status status_;
  uint32_t sessionId_ = 0;
  int retries_ = 25;
  std::chrono::milliseconds sleepBetweenRetries_{50};
  std::recursive_mutex mutex_;
};

// Pixels for encodePixels: 32-bit B, G, R, A bytes, rows of width * 4.
struct PixelImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> bgra;
};

// Turns pixels already at the pad's size into pad image bytes for mode:
// 0, 1, 16 one bit per pixel with error diffusion (rows of (width + 7) / 8
// bytes, set bits white); 2, 18 RGB565 high byte first; 4, 20 B, G, R.
// Any other mode: std::out_of_range "invalid value for EncodingMode".
std::vector<uint8_t> encodePixels(const PixelImage& image, EncodingMode mode);

}  // namespace WacomGSS::STU
