/*
 * Turns the request's widget block into a WidgetSpec with decoded samples, and later takes those
 * samples apart again for the PDF writer. read_widget picks the path by image kind: JPEG bytes go
 * through decode_jpeg, raw samples are copied, and other kinds get a single transparent pixel.
 * decode_jpeg adds an alpha channel to the RGB rows that decode_rgb obtains from libjpeg. Failures
 * inside libjpeg leave by longjmp and surface as an error text, which decode_jpeg turns into
 * InvalidArgument.
 */
#include "pdf/writer/appearance_image.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

#include "base/utf8.h"

namespace vpc::pdf {

namespace {

// mgr has to stay the first member: libjpeg keeps a pointer to it alone, and on_error casts that
// pointer back to the whole record to reach jump and text.
struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};

// The decoder never exits the process and never prints: errors jump back
// with their text, warnings are dropped.
void on_error(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->text);
  // libjpeg requires that error_exit does not return to it, so control goes back to the setjmp in
  // decode_rgb.
  std::longjmp(e->jump, 1);
}
void on_message(j_common_ptr, int) {}
void on_output(j_common_ptr) {}

std::string too_large(uint64_t w, uint64_t h) {
  return "image too large: " + std::to_string(w) + "x" + std::to_string(h) + " pixels (at most 100 megapixels)";
}

// Decodes into `rgb`; returns an error text or empty. Kept free of objects
// with destructors between setjmp and longjmp.
std::string decode_rgb(std::span<const uint8_t> jpeg, Bytes& rgb, uint32_t& width, uint32_t& height) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  std::memset(&cinfo, 0, sizeof cinfo);
  // Fills in the default handlers, among them the format_message that on_error calls, so the
  // replacements must be set after it.
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = on_error;
  err.mgr.emit_message = on_message;
  err.mgr.output_message = on_output;
  err.text[0] = 0;
  static const char* kPrefix = "JPEG decode: ";
  static const char* kInfo = "JPEG info missing";
  static const char* kCmyk = "unsupported JPEG pixel format: CMYK32";
  const char* fixed = nullptr;
  bool big = false;
  // Must be armed before the first decoder call, since each of them may jump. The zeroed cinfo
  // lets the destroy call work even when creation itself failed. After a jump, rgb may be partly
  // filled; decode_jpeg discards it.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return std::string(kPrefix) + err.text;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
    fixed = kInfo;
  } else if (cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK) {
    // Refused up front because libjpeg has no conversion from these colour spaces to RGB.
    fixed = kCmyk;
  } else if (uint64_t{cinfo.image_width} * cinfo.image_height > kMaxImagePixels || cinfo.image_width == 0 ||
             cinfo.image_height == 0) {
    // Two failures share this branch: with both sides nonzero the area is over the limit and the
    // size is reported (20000 x 10000 is 200 megapixels), while a zero side counts as missing
    // information. Both are found before rgb is resized.
    big = cinfo.image_width != 0 && cinfo.image_height != 0;
    fixed = big ? nullptr : kInfo;
  } else {
    cinfo.out_color_space = cinfo.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&cinfo);
    width = cinfo.output_width;
    height = cinfo.output_height;
    const size_t comps = static_cast<size_t>(cinfo.output_components);
    rgb.resize(size_t{width} * height * 3);
    Bytes& out = rgb;
    // Row memory from the decoder's own pool, released by jpeg_destroy.
    JSAMPARRAY rows = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                                 static_cast<JDIMENSION>(width * comps), 1);
    JSAMPROW row_buf = rows[0];
    while (cinfo.output_scanline < cinfo.output_height) {
      JSAMPROW row = row_buf;
      // Read before the next call, which advances output_scanline.
      size_t y = cinfo.output_scanline;
      jpeg_read_scanlines(&cinfo, &row, 1);
      uint8_t* dst = out.data() + y * width * 3;
      if (comps == 1) {
        // A grayscale file is decoded to one sample per pixel, repeated here for R, G and B.
        for (size_t x = 0; x < width; ++x) dst[3 * x] = dst[3 * x + 1] = dst[3 * x + 2] = row_buf[x];
      } else {
        std::memcpy(dst, row_buf, size_t{width} * 3);
      }
    }
    jpeg_finish_decompress(&cinfo);
  }
  uint32_t w = cinfo.image_width, h = cinfo.image_height;
  jpeg_destroy_decompress(&cinfo);
  if (big) return too_large(w, h);
  if (fixed) return fixed;
  return {};
}

}  // namespace

Result<AppearanceImage> decode_jpeg(std::span<const uint8_t> jpeg) {
  Bytes rgb;
  uint32_t w = 0, h = 0;
  std::string err = decode_rgb(jpeg, rgb, w, h);
  if (!err.empty()) return LibraryError::invalidArgument(err);
  AppearanceImage img;
  img.width = w;
  img.height = h;
  img.has_alpha = true;
  img.pixels.reserve(rgb.size() / 3 * 4);
  for (size_t i = 0; i + 3 <= rgb.size(); i += 3) {
    uint8_t r = rgb[i], g = rgb[i + 1], b = rgb[i + 2];
    img.pixels.push_back(r);
    img.pixels.push_back(g);
    img.pixels.push_back(b);
    // The cut is hard, with no partial alpha: (225, 230, 255) becomes transparent, (224, 255, 255)
    // stays opaque. The colour samples are kept either way.
    img.pixels.push_back((r >= 225 && g >= 225 && b >= 225) ? 0 : 255);
  }
  return img;
}

// GCC 12 takes the unused payload byte of a disengaged optional<uint8_t>
// for an uninitialised read when the spec is moved out.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
Result<std::optional<WidgetSpec>> read_widget(const WidgetInput& in) {
  if (!in.visible) return std::optional<WidgetSpec>();
  WidgetSpec spec;
  bool empty_bytes = in.image_data == nullptr || in.image_len == 0;
  // An unknown number takes the default branch like None, so it yields the transparent pixel
  // rather than an error, and any image bytes are ignored.
  switch (static_cast<ImageKind>(in.image_kind)) {
    case ImageKind::Jpeg: {
      if (empty_bytes) return LibraryError::invalidArgument("image_kind=JPEG but image bytes are empty");
      VPC_TRY(img, decode_jpeg(std::span<const uint8_t>(in.image_data, static_cast<size_t>(in.image_len))));
      spec.image = std::move(img);
      break;
    }
    case ImageKind::Rgba8:
    case ImageKind::Rgb8: {
      bool alpha = in.image_kind == 2;
      if (empty_bytes)
        return LibraryError::invalidArgument(alpha ? "image_kind=RGBA8 but image bytes are empty"
                                                   : "image_kind=RGB8 but image bytes are empty");
      // Checks the stated dimensions before the copy. Whether the byte count agrees with them is
      // decided later, in build_appearance.
      if (uint64_t{in.image_width} * in.image_height > kMaxImagePixels)
        return LibraryError::invalidArgument(too_large(in.image_width, in.image_height));
      spec.image.pixels.assign(in.image_data, in.image_data + in.image_len);
      spec.image.width = in.image_width;
      spec.image.height = in.image_height;
      spec.image.has_alpha = alpha;
      break;
    }
    default:
      spec.image = AppearanceImage::empty();
  }
  for (const auto& [text, size] : in.lines) {
    AppearanceTextLine line;
    // Null, empty or invalid UTF-8 text leaves the line blank but keeps it in the list, so
    // build_appearance still moves down for it. A size of zero or less means automatic.
    if (text && *text && is_valid_utf8(text)) line.text = text;
    if (size > 0) line.font_size = size;  // NaN compares false
    spec.lines.push_back(std::move(line));
  }
  spec.x = in.x;
  spec.y = in.y;
  spec.width = in.width;
  spec.height = in.height;
  spec.page = in.page;
  // Values outside 0 to 3, including the default of -1, leave the rotation unset.
  spec.rotation = (in.rotation >= 0 && in.rotation <= 3) ? std::optional<uint8_t>(static_cast<uint8_t>(in.rotation))
                                                          : std::nullopt;
  return std::optional<WidgetSpec>(std::move(spec));
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Without alpha the samples are copied as they are and no plane is returned. Two RGBA pixels, 8
// bytes, become 6 colour bytes and 2 alpha bytes.
std::pair<Bytes, std::optional<Bytes>> split_rgba(const AppearanceImage& image) {
  if (!image.has_alpha) return {image.pixels, std::nullopt};
  size_t n = image.pixels.size() / 4;
  Bytes rgb(n * 3), alpha(n);
  for (size_t i = 0; i < n; ++i) {
    rgb[3 * i] = image.pixels[4 * i];
    rgb[3 * i + 1] = image.pixels[4 * i + 1];
    rgb[3 * i + 2] = image.pixels[4 * i + 2];
    alpha[i] = image.pixels[4 * i + 3];
  }
  return {std::move(rgb), std::move(alpha)};
}

}  // namespace vpc::pdf
