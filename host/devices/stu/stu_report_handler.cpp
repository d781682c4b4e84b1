/*
 * Walks a buffer of back-to-back input reports, turns each into a record and hands it to the
 * matching virtual handler. The first byte of a report is its id, which fixes its length and
 * layout; the payload behind it is big-endian. Encrypted kinds are copied, passed through decrypt
 * and then decoded by the same helpers as the plain ones. Decrypted events take one more hop,
 * through onEventDataEncrypted, which splits them by event type. Nothing is kept between calls, so
 * a report cut off at the end of a buffer is not resumed by the next.
 */
#include "host/devices/stu/stu_report_handler.h"

#include <cstring>

namespace WacomGSS::STU::ProtocolHelper {

namespace {

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
// Each high byte is widened to 32 bits before its shift; as a plain int, a first byte of 0x80 or
// more would be shifted into the sign bit.
uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Takes six bytes. The first packs the flag in bit 7, the switch in bits 4 to 6 and the top four
// bits of a 12-bit pressure: 0x92 0x34 gives flag 1, switch 1 and pressure 0x234, which is 564.
Protocol::PenData penData(const uint8_t* p) {
  Protocol::PenData d;
  d.penFlag = (p[0] >> 7) & 1;
  d.penSwitch = (p[0] >> 4) & 0x07;
  d.pressure = static_cast<uint16_t>(((p[0] & 0x0F) << 8) | p[1]);
  d.x = be16(p + 2);
  d.y = be16(p + 4);
  return d;
}

// The event bytes after the type, for the plain and the decrypted report.
template <typename On1, typename On3, typename On4>
void decodeEvent(const uint8_t* e, On1 on1, On3 on3, On4 on4) {
  // Type 1 reads as far as e[8], so the caller must supply nine bytes; both callers do. A type
  // without a case here is dropped silently.
  switch (e[0]) {
    case 1: {
      Protocol::EventData1 d;
      d.first = e[1];
      // Six bytes give twelve values, high nibble first, so 0xA3 becomes 10 and then 3. The
      // thirteenth value comes from the high nibble of the byte after them.
      for (int i = 0; i < 6; ++i) {
        d.values[static_cast<size_t>(i * 2)] = e[2 + i] >> 4;
        d.values[static_cast<size_t>(i * 2 + 1)] = e[2 + i] & 0x0F;
      }
      d.values[12] = e[8] >> 4;
      on1(d);
      break;
    }
    case 3: {
      Protocol::EventData3 d;
      d.bytes[0] = e[1];
      d.bytes[1] = e[2];
      on3(d);
      break;
    }
    case 4: {
      Protocol::EventData4 d;
      d.value = e[1];
      on4(d);
      break;
    }
    default: break;
  }
}

// Lengths count the id byte. Zero means unknown, and since the start of the next report can't then
// be found, the walk has to stop there.
size_t reportLength(uint8_t id) {
  switch (id) {
    case 0x01: return 7;
    case 0x30: return 9;
    case 0x34: return 11;
    case 0x99: return 10;
    case 0x10: return 17;
    case 0x31: return 21;
    case 0x33: return 17;
    case 0x9A: return 17;
    case 0x14: return 17;
    case 0x50: return 17;
    default: return 0;
  }
}

}  // namespace

void ReportHandler::onEventDataEncrypted(const Protocol::EventDataEncrypted& e) {
  const uint32_t sid = e.sessionId;
  decodeEvent(
      e.eventData.data(), [&](const Protocol::EventData1& d) { onEventDataEncrypted1(d, sid); },
      [&](const Protocol::EventData3& d) { onEventDataEncrypted3(d, sid); },
      [&](const Protocol::EventData4& d) { onEventDataEncrypted4(d, sid); });
}

void ReportHandler::handleReport(const std::vector<uint8_t>& buffer) {
  size_t pos = 0;
  while (pos < buffer.size()) {
    const uint8_t id = buffer[pos];
    const size_t len = reportLength(id);
    // pos is below the size and len is not zero here, so neither subtraction can wrap. With five
    // bytes left of a seven-byte report, 4 < 6 ends the walk.
    if (len == 0 || buffer.size() - pos - 1 < len - 1) return;
    const uint8_t* p = buffer.data() + pos + 1;
    switch (id) {
      case 0x01: onPenData(penData(p)); break;
      case 0x30: {
        Protocol::PenDataOption d;
        static_cast<Protocol::PenData&>(d) = penData(p);
        d.option = be16(p + 6);
        onPenDataOption(d);
        break;
      }
      case 0x34: {
        Protocol::PenDataTimeCountSequence d;
        static_cast<Protocol::PenData&>(d) = penData(p);
        d.timeCount = be16(p + 6);
        d.sequence = be16(p + 8);
        onPenDataTimeCountSequence(d);
        break;
      }
      case 0x99:
        decodeEvent(
            p, [&](const Protocol::EventData1& d) { onEventData1(d); },
            [&](const Protocol::EventData3& d) { onEventData3(d); },
            [&](const Protocol::EventData4& d) { onEventData4(d); });
        break;
      case 0x10:
      case 0x31:
      case 0x33:
      case 0x9A: {
        // Decryption works in place, so it gets a copy and the caller's const buffer stays as it
        // was. Twenty bytes fit the longest payload, that of 0x31, whose two option words lie
        // behind the first 16 bytes.
        uint8_t copy[20] = {};
        std::memcpy(copy, p, id == 0x31 ? 20 : 16);
        decrypt(copy);
        if (id == 0x10) {
          Protocol::PenDataEncrypted d;
          d.sessionId = be32(copy);
          d.pen[0] = penData(copy + 4);
          d.pen[1] = penData(copy + 10);
          onPenDataEncrypted(d);
          d = {};
        } else if (id == 0x31) {
          Protocol::PenDataEncryptedOption d;
          d.sessionId = be32(copy);
          d.pen[0] = penData(copy + 4);
          d.pen[1] = penData(copy + 10);
          d.option[0] = be16(copy + 16);
          d.option[1] = be16(copy + 18);
          onPenDataEncryptedOption(d);
          d = {};
        } else if (id == 0x33) {
          Protocol::PenDataTimeCountSequenceEncrypted d;
          static_cast<Protocol::PenData&>(d) = penData(copy);
          d.timeCount = be16(copy + 6);
          d.sequence = be16(copy + 8);
          // This layout carries the session id at the end of the block, while the other encrypted
          // kinds have it in front.
          d.sessionId = be32(copy + 12);
          onPenDataTimeCountSequenceEncrypted(d);
          d = {};
        } else {
          Protocol::EventDataEncrypted d;
          d.sessionId = be32(copy);
          std::memcpy(d.eventData.data(), copy + 4, 9);
          onEventDataEncrypted(d);
          d = {};
        }
        // Plain text of an encrypted report does not linger on the stack.
        volatile uint8_t* wipe = copy;
        // Writing through a volatile pointer keeps the compiler from dropping these stores to an
        // array that is about to die.
        for (size_t i = 0; i < sizeof copy; ++i) wipe[i] = 0;
        break;
      }
      case 0x14: {
        std::array<uint8_t, 16> raw{};
        std::memcpy(raw.data(), p, 16);
        onReport14(raw);
        break;
      }
      case 0x50: {
        Protocol::EncryptionStatus s;
        s.symmetricKeyType = p[0];
        // One byte holds two fields, the padding type in the top two bits and the key type in the
        // low six: 0x83 gives 2 and 3.
        s.asymmetricPaddingType = p[1] >> 6;
        s.asymmetricKeyType = p[1] & 0x3F;
        s.statusCodeRsaE = p[3];
        s.statusCodeRsaN = p[4];
        s.statusCodeRsaC = p[5];
        s.lastResultCode = p[6];
        s.rng = (p[7] & 0x04) != 0;
        s.sha1 = (p[7] & 0x02) != 0;
        s.aes = (p[7] & 0x01) != 0;
        onEncryptionStatus(s);
        break;
      }
      default: return;
    }
    pos += len;
  }
}

}  // namespace WacomGSS::STU::ProtocolHelper
