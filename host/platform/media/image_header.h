#pragma once
// The picture size an image file announces, read from the format's own
// header (PNG IHDR, JPEG SOF, BMP info header, GIF screen and first frame)
// before any decoder sees the bytes: a decoder may reserve memory from its
// header fields before it reports the size.

#include <cstdint>
#include <span>
#include <string>

#include "host/platform/media/image_codec.h"

namespace tavora::platform {

struct ImageHeaderCheck {
  ImageError error = ImageError::none;  // tooLarge or invalid when refused
  int64_t width = 0;                    // as announced (0 when unread)
  int64_t height = 0;
  std::string message;
};

// Refuses a header that announces more than kMaxImagePixels (or no size),
// one that ends before its size, and for BMP an info header size other than
// 12, 40, 52, 56, 64, 108 or 124 or a header or data offset past the bytes.
ImageHeaderCheck checkImageHeader(ImageFormat format, std::span<const uint8_t> bytes);

}  // namespace tavora::platform
