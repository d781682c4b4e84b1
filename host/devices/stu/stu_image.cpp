/*
 * Turns encoded image bytes into a PixelImage of exactly the requested size, ready for
 * encodePixels: it decodes, scales only when the size differs, then unpacks each 32-bit pixel into
 * four bytes.
 */
#include "host/devices/stu/stu_image.h"

#include <stdexcept>
#include <string>

#include "host/platform/media/image_codec.h"

namespace WacomGSS::STU {

PixelImage decodeForPad(std::span<const uint8_t> bytes, uint32_t width, uint32_t height) {
  tavora::platform::DecodedImage decoded = tavora::platform::decodeImage(bytes);
  if (!decoded.ok()) throw std::runtime_error("CreateDecoderFromStream: " + decoded.message);
  tavora::platform::Image image = std::move(decoded.image);
  if (image.width != static_cast<int32_t>(width) || image.height != static_cast<int32_t>(height)) {
    image = tavora::platform::scaleImage(image, static_cast<int32_t>(width), static_cast<int32_t>(height));
    if (image.empty()) throw std::runtime_error("image cannot be scaled to " + std::to_string(width) + "x" +
                                                std::to_string(height));
  }
  PixelImage out;
  out.width = width;
  out.height = height;
  // Widening width first makes the whole product a size_t calculation instead of a uint32_t one.
  out.bgra.resize(size_t{width} * height * 4);
  for (size_t i = 0; i < image.pixels.size(); ++i) {
    // The low byte goes out first: 0xFF102030 becomes 30 20 10 FF, the B, G, R, A order that
    // encodePixels reads.
    const uint32_t p = image.pixels[i];
    out.bgra[i * 4] = static_cast<uint8_t>(p);
    out.bgra[i * 4 + 1] = static_cast<uint8_t>(p >> 8);
    out.bgra[i * 4 + 2] = static_cast<uint8_t>(p >> 16);
    out.bgra[i * 4 + 3] = static_cast<uint8_t>(p >> 24);
  }
  return out;
}

}  // namespace WacomGSS::STU
