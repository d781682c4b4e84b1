/*
 * Turns encoded image bytes into an opaque surface by decoding, flattening and copying row by row;
 * a failed step gives an empty surface.
 */
#include <cstring>

#include "host/dtu_pdf/wacom_dtu_pdf.h"
#include "host/platform/media/image_codec.h"

namespace tavora {

platform::DrawSurface decodeImageToSurface(const uint8_t* data, size_t size) {
  if (!data || size == 0) return {};
  const platform::DecodedImage decoded = platform::decodeImage(std::span<const uint8_t>(data, size));
  if (!decoded.ok() || decoded.image.empty()) return {};
  // Transparent parts turn white here, before the copy.
  const platform::Image flat = platform::flattenOver(decoded.image, 0xFFFFFF);
  if (flat.empty()) return {};
  platform::DrawSurface out = platform::DrawSurface::white(flat.width, flat.height);
  if (!out) return {};
  uint8_t* dst = out.pixels();
  // The surface's rows may be longer than width * 4, so source and target offsets are computed
  // separately.
  const int stride = out.stride();
  // The decoded 0xAARRGGBB words are the surface's own pixel layout.
  for (int32_t y = 0; y < flat.height; ++y)
    std::memcpy(dst + static_cast<size_t>(y) * stride, flat.pixels.data() + static_cast<size_t>(y) * flat.width,
                static_cast<size_t>(flat.width) * 4);
  out.pixelsChanged();
  return out;
}

}  // namespace tavora
