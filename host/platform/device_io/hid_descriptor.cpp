/*
 * Computes report lengths by walking the descriptor's items once. Global items change a running
 * state, and each Input or Feature item adds size times count bits to the report id in force. Only
 * after the walk are the bit sums turned into bytes, since a report may be spread over many items.
 */
#include "host/platform/device_io/hid_descriptor.h"

#include <vector>

namespace tavora::platform {

namespace {

// The part of the parser state that Push saves and Pop restores.
struct Globals {
  uint32_t reportSize = 0;
  uint32_t reportCount = 0;
  uint32_t reportId = 0;
};

// Limits the memory that nested pushes can take; further pushes are ignored, as is a pop on an
// empty stack.
constexpr size_t kMaxPushDepth = 32;

}  // namespace

HidReportLengths parseHidReportLengths(std::span<const uint8_t> d) {
  // Bits per report id, summed as the main items come.
  std::array<uint64_t, 256> inputBits{};
  std::array<uint64_t, 256> featureBits{};
  // Kept apart from the bit sums, so a declared report of zero bits still gets length 1 and not 0.
  std::array<bool, 256> hasInput{};
  std::array<bool, 256> hasFeature{};
  Globals g;
  std::vector<Globals> stack;
  size_t i = 0;
  while (i < d.size()) {
    const uint8_t prefix = d[i];
    if (prefix == 0xFE) {  // long item: size in the next byte, skipped whole
      if (i + 2 >= d.size()) break;
      i += 3 + size_t{d[i + 1]};
      continue;
    }
    // The size code 3 means four bytes. Prefix 0x75, for example, gives size 1, type 1 and tag 7:
    // a one-byte report size.
    size_t size = prefix & 0x03;
    if (size == 3) size = 4;
    if (i + 1 + size > d.size()) break;
    uint32_t value = 0;
    // Item data is little-endian: bytes 0x34 0x12 give 0x1234.
    for (size_t k = 0; k < size; ++k) value |= uint32_t{d[i + 1 + k]} << (8 * k);
    const uint8_t type = (prefix >> 2) & 0x03;
    const uint8_t tag = prefix >> 4;
    if (type == 0) {
      // Widened first, because the product of two 32-bit values can exceed 32 bits.
      const uint64_t bits = uint64_t{g.reportSize} * g.reportCount;
      const uint8_t id = static_cast<uint8_t>(g.reportId);
      if (tag == 0x8) {
        inputBits[id] += bits;
        hasInput[id] = true;
      } else if (tag == 0xB) {
        featureBits[id] += bits;
        hasFeature[id] = true;
      }
    } else if (type == 1) {
      switch (tag) {
        case 0x7: g.reportSize = value; break;
        case 0x8: g.reportId = value & 0xFF; break;
        case 0x9: g.reportCount = value; break;
        case 0xA:
          if (stack.size() < kMaxPushDepth) stack.push_back(g);
          break;
        case 0xB:
          if (!stack.empty()) {
            g = stack.back();
            stack.pop_back();
          }
          break;
        default: break;
      }
    }
    i += 1 + size;
  }
  HidReportLengths out;
  auto fill = [](const std::array<uint64_t, 256>& bits, const std::array<bool, 256>& has,
                 std::array<uint16_t, 256>& lengths) {
    for (size_t id = 0; id < 256; ++id) {
      if (!has[id]) continue;
      // Rounds up to whole bytes and adds the id byte, also for id 0: 12 bits give 19 / 8 = 2,
      // plus 1 = 3. Larger results are capped at 65535.
      const uint64_t bytes = (bits[id] + 7) / 8 + 1;
      lengths[id] = bytes > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(bytes);
    }
  };
  fill(inputBits, hasInput, out.input);
  fill(featureBits, hasFeature, out.feature);
  return out;
}

}  // namespace tavora::platform
