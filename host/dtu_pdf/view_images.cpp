#include <cstring>

#include "host/dtu_pdf/view_draw.h"
#include "host/dtu_pdf/wacom_dtu_pdf.h"
#include "host/platform/media/image_codec.h"

namespace tavora {

cairo_surface_t* decodeImageToSurface(const uint8_t* data, size_t size) {
  if (!data || size == 0) return nullptr;
  const platform::DecodedImage decoded = platform::decodeImage(std::span<const uint8_t>(data, size));
  if (!decoded.ok() || decoded.image.empty()) return nullptr;
  const platform::Image flat = platform::flattenOver(decoded.image, 0xFFFFFF);
  if (flat.empty()) return nullptr;
  cairo_surface_t* out = view_draw::newWhiteSurface(flat.width, flat.height);
  if (!out) return nullptr;
  cairo_surface_flush(out);
  uint8_t* dst = cairo_image_surface_get_data(out);
  const int stride = cairo_image_surface_get_stride(out);
  // 0xAARRGGBB words are cairo's native pixel layout.
  for (int32_t y = 0; y < flat.height; ++y)
    std::memcpy(dst + static_cast<size_t>(y) * stride, flat.pixels.data() + static_cast<size_t>(y) * flat.width,
                static_cast<size_t>(flat.width) * 4);
  cairo_surface_mark_dirty(out);
  return out;
}

}  // namespace tavora
