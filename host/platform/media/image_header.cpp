/*
 * Finds the width and height an image announces by reading a few fixed header fields, without
 * decoding anything. checkImageHeader picks the reader for the given format, and each reader
 * passes its two numbers to sized, which applies the pixel limit, or gives up through invalid. The
 * readers hold no state and compare the length of the bytes before each field they read.
 */
#include "host/platform/media/image_header.h"

#include <cstring>

namespace tavora::platform {

namespace {

// These four do no bounds check of their own: the caller must know that the last byte read lies
// inside the span. The bytes 01 00 give 256 with be16 and 1 with le16.
uint32_t be16(std::span<const uint8_t> b, size_t at) { return uint32_t{b[at]} << 8 | b[at + 1]; }
uint32_t be32(std::span<const uint8_t> b, size_t at) { return be16(b, at) << 16 | be16(b, at + 2); }
uint32_t le16(std::span<const uint8_t> b, size_t at) { return uint32_t{b[at + 1]} << 8 | b[at]; }
uint32_t le32(std::span<const uint8_t> b, size_t at) { return le16(b, at + 2) << 16 | le16(b, at); }

ImageHeaderCheck invalid(const char* why) {
  ImageHeaderCheck c;
  c.error = ImageError::invalid;
  c.message = why;
  return c;
}

ImageHeaderCheck sized(int64_t width, int64_t height) {
  ImageHeaderCheck c;
  c.width = width;
  c.height = height;
  // Dividing the limit avoids a product that could overflow, as two 32-bit PNG sizes can exceed
  // int64. For height 4096 the quotient is 4096, so width 4096 passes and 4097 is refused. Zero is
  // tested first, which also protects the division.
  if (width <= 0 || height <= 0 || width > kMaxImagePixels / height) {
    c.error = ImageError::tooLarge;
    c.message = "imagen demasiado grande (" + std::to_string(width) + "x" + std::to_string(height) + ", máximo " +
                std::to_string(kMaxImagePixels) + " píxeles)";
  }
  return c;
}

constexpr const char* kShort = "cabecera de imagen incompleta";

ImageHeaderCheck png(std::span<const uint8_t> b) {
  // Width and height end at byte 24, so this length covers both reads below.
  if (b.size() < 24 || std::memcmp(b.data() + 12, "IHDR", 4) != 0) return invalid(kShort);
  return sized(be32(b, 16), be32(b, 20));
}

// The first frame header (SOFn) among the markers before the first scan.
ImageHeaderCheck jpeg(std::span<const uint8_t> b) {
  // Skips the two-byte start marker. From here each pass begins on the 0xFF of a marker.
  size_t at = 2;
  while (at < b.size()) {
    if (b[at] != 0xFF) return invalid("marcador JPEG no válido");
    while (at < b.size() && b[at] == 0xFF) ++at;  // fill bytes
    if (at >= b.size()) break;
    const uint8_t marker = b[at++];
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no length
    if (marker == 0xD9 || marker == 0xDA) return invalid("JPEG sin cabecera de imagen");
    if (at + 2 > b.size()) break;
    const size_t length = be16(b, at);
    if (length < 2) return invalid("marcador JPEG no válido");
    // C4, C8 and CC lie in the SOF range but are not frame headers, so they are skipped by length
    // like other segments.
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      // The frame segment holds length (2 bytes), precision (1), height (2) and width (2), so
      // height comes first and seven bytes are needed.
      if (length < 7 || at + 7 > b.size()) break;
      return sized(be16(b, at + 5), be16(b, at + 3));
    }
    // The length counts its own two bytes, so this lands on the next marker.
    at += length;
  }
  return invalid(kShort);
}

// The size the decoder works from is that of the DIB header; the data
// offset and header size it reserves for must lie within the bytes.
ImageHeaderCheck bmp(std::span<const uint8_t> b) {
  if (b.size() < 18) return invalid(kShort);
  const uint32_t infoSize = le32(b, 14);
  switch (infoSize) {
    case 12: case 40: case 52: case 56: case 64: case 108: case 124: break;
    default: return invalid("cabecera BMP no admitida");
  }
  // Past this check the size fields are in reach: the shortest header, 12, needs 26 bytes and its
  // fields end at 22.
  if (14 + uint64_t{infoSize} > b.size()) return invalid(kShort);
  if (le32(b, 10) > b.size()) return invalid("datos de la imagen BMP fuera del archivo");
  if (infoSize == 12) return sized(le16(b, 18), le16(b, 20));
  const int64_t width = static_cast<int32_t>(le32(b, 18));
  const int64_t height = static_cast<int32_t>(le32(b, 22));
  // A negative height marks rows stored from the top. It is negated in 64 bits, so even the lowest
  // int32 has a positive counterpart.
  return sized(width, height < 0 ? -height : height);
}

// The logical screen, then the first frame when its descriptor is within
// the bytes: the decoder takes memory for either.
ImageHeaderCheck gif(std::span<const uint8_t> b) {
  if (b.size() < 13) return invalid(kShort);
  ImageHeaderCheck screen = sized(le16(b, 6), le16(b, 8));
  if (screen.error != ImageError::none) return screen;
  size_t at = 13;
  // The low three bits give the colour table size, three bytes a colour: 7 means 3 << 8 = 768
  // bytes, so the blocks start at 781.
  if (b[10] & 0x80) at += 3u << ((b[10] & 7) + 1);
  while (at < b.size()) {
    if (b[at] == 0x2C) {
      if (at + 9 > b.size()) break;
      const ImageHeaderCheck frame = sized(le16(b, at + 5), le16(b, at + 7));
      // A frame can exceed the limit on a small screen, so it may refuse the file, but the size
      // reported on success is the screen's.
      return frame.error != ImageError::none ? frame : screen;
    }
    if (b[at] != 0x21 || at + 2 > b.size()) break;  // the trailer, or something the decoder judges
    // Steps over the introducer and label; the data sub-blocks that follow each start with their
    // length, and a zero length ends them.
    at += 2;
    while (at < b.size() && b[at] != 0) at += 1 + size_t{b[at]};
    ++at;
  }
  return screen;
}

}  // namespace

ImageHeaderCheck checkImageHeader(ImageFormat format, std::span<const uint8_t> bytes) {
  switch (format) {
    case ImageFormat::png: return png(bytes);
    case ImageFormat::jpeg: return jpeg(bytes);
    case ImageFormat::bmp: return bmp(bytes);
    case ImageFormat::gif: return gif(bytes);
    case ImageFormat::unknown: break;
  }
  return invalid("formato de imagen no reconocido");
}

}  // namespace tavora::platform
