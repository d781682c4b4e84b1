/*
 * Decodes PNG, JPEG, BMP and GIF bytes with gdk-pixbuf into 32-bit pixels with alpha in the top
 * byte, and scales, flattens and encodes such images. Decoding goes through stages whose order
 * matters: the signature picks the decoder, the header is judged before any decoder exists, the
 * bytes are fed in slices while two signal handlers record size and finished rows in a LoadWatch,
 * and the pixels are copied out last. The other operations first check their input with wellFormed
 * and give an empty result when it fails. Pixbufs are used only inside; callers get plain Image
 * values or byte vectors.
 */
#include "host/platform/media/image_codec.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "host/platform/media/image_header.h"

namespace tavora::platform {

namespace {

// Drops the one reference the pointer owns. A borrowed object, such as the pixbuf a loader hands
// out, must not be wrapped in it, or it would be released twice.
struct ObjectUnref {
  void operator()(void* object) const {
    if (object) g_object_unref(object);
  }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct ErrorFree {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// Bytes go to the decoder in slices, so a refusal in the size signal stops
// the feeding before the rest of the file is looked at.
constexpr size_t kFeedSlice = 64 * 1024;

// Shared between decodeImage and the two signal handlers, which get its address as their data
// pointer. It must stay in place until the loader is closed.
struct LoadWatch {
  bool refused = false;
  int64_t width = 0;
  int64_t height = 0;
  std::vector<bool> rowDone;  // rows some decoded area has covered
};

// Dividing the limit avoids a product that could overflow. With a limit of 100 and a height of 30,
// 100 / 30 is 3, so a width of 3 passes (90 pixels) and 4 does not (120). The tests for zero come
// first and guard the division.
bool sizeAllowed(int64_t width, int64_t height) {
  return width > 0 && height > 0 && width <= kMaxImagePixels / height;
}

void onSizePrepared(GdkPixbufLoader* loader, gint width, gint height, gpointer data) {
  auto* watch = static_cast<LoadWatch*>(data);
  watch->width = width;
  watch->height = height;
  if (!sizeAllowed(width, height)) {
    watch->refused = true;
    // A zero target size makes every one of the four decoders stop before
    // it allocates the pixel buffer.
    gdk_pixbuf_loader_set_size(loader, 0, 0);
    return;
  }
  // Starts with no row covered; the areas reported later tick them off.
  watch->rowDone.assign(static_cast<size_t>(height), false);
}

// Marks the rows of the reported area and ignores its columns. An area at y 10 with height 5 marks
// rows 10 to 14. The range is clamped to rowDone, and the sum is made in 64 bits so that it can't
// overflow an int.
void onAreaUpdated(GdkPixbufLoader*, gint, gint y, gint, gint height, gpointer data) {
  auto* watch = static_cast<LoadWatch*>(data);
  const int64_t rows = static_cast<int64_t>(watch->rowDone.size());
  for (int64_t r = std::max<int64_t>(0, y); r < std::min<int64_t>(rows, int64_t{y} + height); ++r)
    watch->rowDone[static_cast<size_t>(r)] = true;
}

// A rowDone of another length, for instance the empty one left when no size was ever reported,
// counts as incomplete.
bool allRowsDone(const LoadWatch& watch, int height) {
  if (static_cast<int64_t>(watch.rowDone.size()) != height) return false;
  return std::find(watch.rowDone.begin(), watch.rowDone.end(), false) == watch.rowDone.end();
}

// The JPEG decoder pads a file that ends early with grey rows and calls it
// complete; a whole file has its end marker after the last scan's start
// (neither marker can occur inside the coded data).
bool jpegHasEnd(std::span<const uint8_t> b) {
  size_t lastScan = std::string::npos;
  for (size_t i = 0; i + 1 < b.size(); ++i)
    if (b[i] == 0xFF && b[i + 1] == 0xDA) lastScan = i;
  if (lastScan == std::string::npos) return false;
  for (size_t i = lastScan + 2; i + 1 < b.size(); ++i)
    if (b[i] == 0xFF && b[i + 1] == 0xD9) return true;
  return false;
}

std::string errorText(const GError* e, const char* fallback) {
  return e && e->message ? std::string(e->message) : std::string(fallback);
}

// Copies the pixels, so the result outlives the pixbuf. A layout other than 8 bits per sample with
// at least three channels gives an empty Image, which callers must check for.
Image fromPixbuf(GdkPixbuf* pixbuf) {
  Image out;
  const int w = gdk_pixbuf_get_width(pixbuf);
  const int h = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  if (w <= 0 || h <= 0 || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || channels < 3) return out;
  const guint8* base = gdk_pixbuf_read_pixels(pixbuf);
  out.width = w;
  out.height = h;
  out.pixels.resize(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    // Rows are found by stride, not by width times channels, because a pixbuf may pad its rows.
    const guint8* row = base + static_cast<size_t>(y) * stride;
    for (int x = 0; x < w; ++x) {
      const guint8* p = row + static_cast<size_t>(x) * channels;
      // Pixels without an alpha channel become opaque. The bytes 11 22 33 with alpha 80 (hex) are
      // packed as 0x80112233; toPixbuf undoes exactly this order.
      const uint32_t a = alpha ? p[3] : 0xFF;
      out.pixels[static_cast<size_t>(y) * w + x] = (a << 24) | (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
    }
  }
  return out;
}

// A pixbuf holding its own copy of the pixels, RGBA.
GObjectPtr<GdkPixbuf> toPixbuf(const Image& image) {
  // The allocation may fail and give null, which is passed on for the caller to test. Width and
  // height must have passed wellFormed, since the loops below trust them.
  GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height));
  if (!pixbuf) return pixbuf;
  guint8* base = gdk_pixbuf_get_pixels(pixbuf.get());
  const int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
  for (int y = 0; y < image.height; ++y) {
    guint8* row = base + static_cast<size_t>(y) * stride;
    for (int x = 0; x < image.width; ++x) {
      const uint32_t v = image.at(x, y);
      guint8* p = row + static_cast<size_t>(x) * 4;
      p[0] = static_cast<guint8>(v >> 16);
      p[1] = static_cast<guint8>(v >> 8);
      p[2] = static_cast<guint8>(v);
      p[3] = static_cast<guint8>(v >> 24);
    }
  }
  return pixbuf;
}

// The pixel count must match the dimensions exactly, because the loops that follow index by width
// and height without further checks.
bool wellFormed(const Image& image) {
  return !image.empty() && sizeAllowed(image.width, image.height) &&
         image.pixels.size() == static_cast<size_t>(image.width) * image.height;
}

// Low byte first, whatever the machine's own byte order: 0x1234 is written as 34 12. Bits above
// the lower 16 are dropped.
void putLe16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void putLe32(std::vector<uint8_t>& out, uint32_t v) {
  putLe16(out, v & 0xFFFF);
  putLe16(out, v >> 16);
}

}  // namespace

// Looks at the leading bytes only, with the length tested before each comparison, so short or
// empty input ends as unknown. A match does not mean that the rest of the data is valid.
ImageFormat detectImageFormat(std::span<const uint8_t> b) {
  static const uint8_t kPng[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (b.size() >= 8 && std::memcmp(b.data(), kPng, 8) == 0) return ImageFormat::png;
  if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return ImageFormat::jpeg;
  if (b.size() >= 6 && (std::memcmp(b.data(), "GIF87a", 6) == 0 || std::memcmp(b.data(), "GIF89a", 6) == 0))
    return ImageFormat::gif;
  if (b.size() >= 2 && b[0] == 'B' && b[1] == 'M') return ImageFormat::bmp;
  return ImageFormat::unknown;
}

// These strings are also the type names that decodeImage gives to gdk-pixbuf to choose a loader,
// so they can't be reworded freely.
const char* imageFormatName(ImageFormat format) {
  switch (format) {
    case ImageFormat::png: return "png";
    case ImageFormat::jpeg: return "jpeg";
    case ImageFormat::bmp: return "bmp";
    case ImageFormat::gif: return "gif";
    case ImageFormat::unknown: break;
  }
  return "";
}

// On failure, error and message are set and image is left unfilled, while format keeps what the
// signature showed.
DecodedImage decodeImage(std::span<const uint8_t> bytes) {
  DecodedImage result;
  result.format = detectImageFormat(bytes);
  if (result.format == ImageFormat::unknown) {
    result.error = ImageError::unknownFormat;
    result.message = "formato de imagen no reconocido";
    return result;
  }
  if (result.format == ImageFormat::jpeg && !jpegHasEnd(bytes)) {
    result.error = ImageError::invalid;
    result.message = "imagen incompleta";
    return result;
  }
  // Decoders may reserve memory from header fields before they report the
  // size, so the size and those fields are judged first.
  ImageHeaderCheck header = checkImageHeader(result.format, bytes);
  if (header.error != ImageError::none) {
    result.error = header.error;
    result.message = std::move(header.message);
    return result;
  }
  GError* raw = nullptr;
  // The loader is tied to the detected format, so gdk-pixbuf does not guess a type of its own from
  // the data.
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type(imageFormatName(result.format), &raw));
  ErrorPtr error(raw);
  if (!loader) {
    result.error = ImageError::invalid;
    result.message = errorText(error.get(), "no image decoder");
    return result;
  }
  // Declared after the loader and so destroyed before it. That works because each path from here
  // on passes the close below before it returns, and no decoding signal comes after that.
  LoadWatch watch;
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(onSizePrepared), &watch);
  g_signal_connect(loader.get(), "area-updated", G_CALLBACK(onAreaUpdated), &watch);

  bool failed = false;
  // For 150000 bytes the slices are 65536, 65536 and 18928. The loop ends early once a handler has
  // refused the size or a write has failed.
  for (size_t at = 0; at < bytes.size() && !watch.refused && !failed;) {
    const size_t n = std::min(kFeedSlice, bytes.size() - at);
    // GLib wants the error pointer to be null before each call that may set it.
    raw = nullptr;
    if (!gdk_pixbuf_loader_write(loader.get(), bytes.data() + at, n, &raw)) {
      failed = true;
      error.reset(raw);
    }
    at += n;
  }
  // Close even after a refusal or a failure: it ends the decoder's work.
  raw = nullptr;
  const bool closed = gdk_pixbuf_loader_close(loader.get(), &raw);
  // The first error is the one reported. When a write has already failed, an error from closing is
  // freed and not kept.
  if (!failed && !closed) {
    failed = true;
    error.reset(raw);
  } else if (raw) {
    g_error_free(raw);
  }

  // Tested before the failure flag: stopping the decoder by a zero size may itself show up as a
  // write or close error, and the caller should hear of the size instead.
  if (watch.refused) {
    result.error = ImageError::tooLarge;
    result.message = "imagen demasiado grande (" + std::to_string(watch.width) + "x" + std::to_string(watch.height) +
                     ", máximo " + std::to_string(kMaxImagePixels) + " píxeles)";
    return result;
  }
  // The loader owns this pixbuf, so it is held as a plain pointer and its pixels are copied while
  // the loader is still alive.
  GdkPixbuf* pixbuf = failed ? nullptr : gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!pixbuf) {
    result.error = ImageError::invalid;
    result.message = errorText(error.get(), "imagen dañada o incompleta");
    return result;
  }
  // The PNG and BMP decoders accept a file that ends early and leave the
  // rest blank; such an image, whose rows were not all decoded, is
  // incomplete. (The GIF decoder reports a short file itself, and its first
  // frame may rightly cover only part of the picture.)
  const bool rowsCount = result.format == ImageFormat::png || result.format == ImageFormat::bmp;
  if (rowsCount && !allRowsDone(watch, gdk_pixbuf_get_height(pixbuf))) {
    result.error = ImageError::invalid;
    result.message = "imagen incompleta";
    return result;
  }
  Image image = fromPixbuf(pixbuf);
  if (!wellFormed(image)) {
    // An empty image means that fromPixbuf did not accept the pixel layout; otherwise the decoded
    // size broke the pixel limit.
    result.error = image.empty() ? ImageError::invalid : ImageError::tooLarge;
    result.message = "imagen no admitida";
    return result;
  }
  result.image = std::move(image);
  return result;
}

Image scaleImage(const Image& source, int32_t width, int32_t height) {
  if (!wellFormed(source) || !sizeAllowed(width, height)) return {};
  // At equal size the source is copied as it is, which saves two conversions and leaves the pixels
  // untouched.
  if (source.width == width && source.height == height) return source;
  GObjectPtr<GdkPixbuf> from = toPixbuf(source);
  if (!from) return {};
  GObjectPtr<GdkPixbuf> scaled(gdk_pixbuf_scale_simple(from.get(), width, height, GDK_INTERP_BILINEAR));
  if (!scaled) return {};
  return fromPixbuf(scaled.get());
}

// Blends each pixel over a solid colour and returns an opaque image of the same size. The top byte
// of backgroundRgb is ignored.
Image flattenOver(const Image& source, uint32_t backgroundRgb) {
  Image out;
  if (!wellFormed(source)) return out;
  out.width = source.width;
  out.height = source.height;
  out.pixels.resize(source.pixels.size());
  const uint32_t bg[3] = {(backgroundRgb >> 16) & 0xFF, (backgroundRgb >> 8) & 0xFF, backgroundRgb & 0xFF};
  for (size_t i = 0; i < source.pixels.size(); ++i) {
    const uint32_t v = source.pixels[i];
    const uint32_t a = v >> 24;
    uint32_t c[3] = {(v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF};
    // Adding 127 rounds the division to the nearest value. A channel of 200 with alpha 128 over
    // 255 gives (25600 + 32385 + 127) / 255 = 227. Alpha 255 returns the source channel exactly,
    // and alpha 0 the background.
    for (int k = 0; k < 3; ++k) c[k] = (c[k] * a + bg[k] * (255 - a) + 127) / 255;
    out.pixels[i] = 0xFF000000u | (c[0] << 16) | (c[1] << 8) | c[2];
  }
  return out;
}

// An empty vector means failure, be it a malformed image, no memory for the pixbuf or an encoder
// error; the encoder's message is dropped.
std::vector<uint8_t> encodePng(const Image& image) {
  std::vector<uint8_t> out;
  if (!wellFormed(image)) return out;
  GObjectPtr<GdkPixbuf> pixbuf = toPixbuf(image);
  if (!pixbuf) return out;
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* raw = nullptr;
  // The last null ends the list of encoder options. The buffer belongs to this function, so its
  // bytes are copied before it is freed.
  if (gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &size, "png", &raw, nullptr)) {
    out.assign(reinterpret_cast<uint8_t*>(buffer), reinterpret_cast<uint8_t*>(buffer) + size);
  }
  g_free(buffer);
  if (raw) g_error_free(raw);
  return out;
}

// Writes 24-bit pixels, so alpha is dropped, not blended; an image with transparency should go
// through flattenOver first.
std::vector<uint8_t> encodeBmp(const Image& image) {
  std::vector<uint8_t> out;
  if (!wellFormed(image)) return out;
  // Rows are rounded up to a multiple of four bytes, as BMP requires. A width of 5 needs 15 bytes
  // and takes 16; with a height of 2 that makes 32 pixel bytes and a file of 86.
  const uint32_t rowBytes = (static_cast<uint32_t>(image.width) * 3 + 3) & ~3u;
  const uint32_t pixelBytes = rowBytes * static_cast<uint32_t>(image.height);
  const uint32_t headerBytes = 14 + 40;
  out.reserve(headerBytes + pixelBytes);
  out.push_back('B');
  out.push_back('M');
  putLe32(out, headerBytes + pixelBytes);
  putLe32(out, 0);
  // Offset of the pixel data, which follows the two headers directly as there is no palette.
  putLe32(out, headerBytes);
  putLe32(out, 40);
  putLe32(out, static_cast<uint32_t>(image.width));
  putLe32(out, static_cast<uint32_t>(image.height));  // positive: bottom-up rows
  putLe16(out, 1);
  putLe16(out, 24);
  putLe32(out, 0);  // no compression
  putLe32(out, pixelBytes);
  putLe32(out, 3780);  // 96 dpi
  putLe32(out, 3780);
  putLe32(out, 0);
  putLe32(out, 0);
  // The last row goes first, matching the positive height in the header; each pixel is written as
  // blue, green, red.
  for (int32_t y = image.height - 1; y >= 0; --y) {
    for (int32_t x = 0; x < image.width; ++x) {
      const uint32_t v = image.at(x, y);
      out.push_back(static_cast<uint8_t>(v));
      out.push_back(static_cast<uint8_t>(v >> 8));
      out.push_back(static_cast<uint8_t>(v >> 16));
    }
    // Fills the row up to rowBytes, so the output ends at exactly the size stated in the header.
    for (uint32_t pad = static_cast<uint32_t>(image.width) * 3; pad < rowBytes; ++pad) out.push_back(0);
  }
  return out;
}

}  // namespace tavora::platform
