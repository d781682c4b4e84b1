#pragma once
// An image file from a page made into pixels of the size the pad takes.

#include <cstdint>
#include <span>

#include "host/devices/stu/stu_protocol.h"

namespace WacomGSS::STU {

// Decodes the first frame and scales it to width x height. A buffer that
// is no image throws std::runtime_error with the decoder's reason.
PixelImage decodeForPad(std::span<const uint8_t> bytes, uint32_t width, uint32_t height);

}  // namespace WacomGSS::STU
