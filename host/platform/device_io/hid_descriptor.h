#pragma once
// Report lengths from a HID report descriptor: what the HID stack would
// tell of each report id's input and feature reports.

#include <array>
#include <cstdint>
#include <span>

namespace tavora::platform {

struct HidReportLengths {
  // Bytes of each report with its id byte; 0 = no such report.
  std::array<uint16_t, 256> input{};
  std::array<uint16_t, 256> feature{};
};

// Walks the descriptor's items; a truncated item ends the walk with what
// was read so far. Sizes are summed per id across all main items.
HidReportLengths parseHidReportLengths(std::span<const uint8_t> descriptor);

}  // namespace tavora::platform
