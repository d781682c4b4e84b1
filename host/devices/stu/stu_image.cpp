#include "host/devices/stu/stu_image.h"

#include <stdexcept>

namespace WacomGSS::STU {

PixelImage decodeForPad(std::span<const uint8_t>, uint32_t, uint32_t) {
  throw std::runtime_error("image decoding not available");
}

}  // namespace WacomGSS::STU
