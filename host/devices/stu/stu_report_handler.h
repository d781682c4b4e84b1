#pragma once
// Input reports of the STU pad decoded into pen and event records, one
// handler call per report.

#include <array>
#include <cstdint>
#include <vector>

namespace WacomGSS::STU {

namespace Protocol {

struct PenData {
  uint8_t penFlag = 0;
  uint8_t penSwitch = 0;
  uint16_t pressure = 0;
  uint16_t x = 0;
  uint16_t y = 0;
};

struct PenDataOption : PenData {
  uint16_t option = 0;
};

struct PenDataTimeCountSequence : PenData {
  uint16_t timeCount = 0;
  uint16_t sequence = 0;
};

struct PenDataEncrypted {
  uint32_t sessionId = 0;
  PenData pen[2];
};

struct PenDataEncryptedOption : PenDataEncrypted {
  uint16_t option[2] = {};
};

struct PenDataTimeCountSequenceEncrypted : PenDataTimeCountSequence {
  uint32_t sessionId = 0;
};

struct EventData1 {
  uint8_t first = 0;
  std::array<uint8_t, 13> values{};
};
struct EventData3 {
  uint8_t bytes[2] = {};
};
struct EventData4 {
  uint8_t value = 0;
};
struct EventDataEncrypted {
  uint32_t sessionId = 0;
  std::array<uint8_t, 9> eventData{};
};

struct EncryptionStatus {
  uint8_t symmetricKeyType = 0;
  uint8_t asymmetricPaddingType = 0;
  uint8_t asymmetricKeyType = 0;
  uint8_t statusCodeRsaE = 0;
  uint8_t statusCodeRsaN = 0;
  uint8_t statusCodeRsaC = 0;
  uint8_t lastResultCode = 0;
  bool rng = false;
  bool sha1 = false;
  bool aes = false;
};

}  // namespace Protocol

namespace ProtocolHelper {

class ReportHandlerBase {
 public:
  virtual ~ReportHandlerBase() = default;
  virtual void onEventDataEncrypted4(const Protocol::EventData4&, uint32_t /*sessionId*/) {}
  virtual void onEventDataEncrypted3(const Protocol::EventData3&, uint32_t) {}
  virtual void onEventDataEncrypted1(const Protocol::EventData1&, uint32_t) {}
  virtual void onEventDataEncrypted(const Protocol::EventDataEncrypted&) {}
  virtual void onEventData4(const Protocol::EventData4&) {}
  virtual void onEventData3(const Protocol::EventData3&) {}
  virtual void onEventData1(const Protocol::EventData1&) {}
  virtual void onEncryptionStatus(const Protocol::EncryptionStatus&) {}
  virtual void onReport14(const std::array<uint8_t, 16>&) {}
  virtual void onPenDataTimeCountSequenceEncrypted(const Protocol::PenDataTimeCountSequenceEncrypted&) {}
  virtual void onPenDataEncryptedOption(const Protocol::PenDataEncryptedOption&) {}
  virtual void onPenDataEncrypted(const Protocol::PenDataEncrypted&) {}
  virtual void onPenDataTimeCountSequence(const Protocol::PenDataTimeCountSequence&) {}
  virtual void onPenDataOption(const Protocol::PenDataOption&) {}
  virtual void onPenData(const Protocol::PenData&) {}
  // No encrypted session is ever opened, so blocks pass as they are.
  virtual void decrypt(uint8_t* /*block16*/) {}
};

class ReportHandler : public ReportHandlerBase {
 public:
  void onEventDataEncrypted(const Protocol::EventDataEncrypted& e) override;
  // Decodes every report of the buffer in turn; an unknown id or a short
  // remainder ends it. Exceptions of the handler's operations pass through.
  void handleReport(const std::vector<uint8_t>& buffer);
};

}  // namespace ProtocolHelper
}  // namespace WacomGSS::STU
