#pragma once
// Images for the tablets and the pen display: PNG, JPEG, BMP and GIF
// decoded from memory into 32-bit pixels, scaled, laid over a background,
// and encoded as PNG or BMP.
//
// The format is told from the file's first bytes, and only the decoder of
// that format ever sees the bytes. An image larger than kMaxImagePixels is
// refused from its header, before any pixel is decoded or stored.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tavora::platform {

enum class ImageFormat { unknown, png, jpeg, bmp, gif };

inline constexpr int64_t kMaxImagePixels = 16777216;  // 4096 x 4096

// Pixels are 0xAARRGGBB with straight (not premultiplied) alpha, rows from
// the top, width pixels per row without padding.
struct Image {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint32_t> pixels;

  bool empty() const { return width <= 0 || height <= 0; }
  uint32_t at(int32_t x, int32_t y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

enum class ImageError {
  none,
  unknownFormat,  // not PNG, JPEG, BMP or GIF
  tooLarge,       // more than kMaxImagePixels, or no size at all
  invalid,        // damaged, truncated or unreadable
};

struct DecodedImage {
  Image image;
  ImageFormat format = ImageFormat::unknown;
  ImageError error = ImageError::none;
  std::string message;  // the decoder's reason when error is set

  bool ok() const { return error == ImageError::none; }
};

// The format by its magic bytes.
ImageFormat detectImageFormat(std::span<const uint8_t> bytes);
const char* imageFormatName(ImageFormat format);

// Decodes the first frame of an image file held in memory.
DecodedImage decodeImage(std::span<const uint8_t> bytes);

// The image resampled to exactly width x height (bilinear). Empty when the
// source is empty or the target size is not positive or above the cap.
Image scaleImage(const Image& source, int32_t width, int32_t height);

// The image composed over an opaque background colour (0xRRGGBB); every
// pixel of the result is opaque.
Image flattenOver(const Image& source, uint32_t backgroundRgb);

// A PNG file with alpha; empty for an empty image or when encoding fails.
std::vector<uint8_t> encodePng(const Image& image);

// A 24-bit BMP file, rows from the bottom, alpha dropped (flatten first to
// choose the background). Empty for an empty image.
std::vector<uint8_t> encodeBmp(const Image& image);

}  // namespace tavora::platform
