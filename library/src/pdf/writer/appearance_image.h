#pragma once
// The visible signature as the library sees it, read from the request's
// widget block with the image decoded to plain RGB or RGBA samples.

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/library_error.h"
#include "pdf/bytes.h"

namespace vpc::pdf {

struct AppearanceImage {
  Bytes pixels;  // rows from the top; RGBA when has_alpha, else RGB
  uint32_t width = 1;
  uint32_t height = 1;
  bool has_alpha = true;

  // One fully transparent black pixel.
  static AppearanceImage empty() { return AppearanceImage{Bytes{0, 0, 0, 0}, 1, 1, true}; }
};

struct AppearanceTextLine {
  std::string text;
  std::optional<float> font_size;  // absent: automatic size

  AppearanceTextLine() = default;
  explicit AppearanceTextLine(std::string t) : text(std::move(t)) {}
  AppearanceTextLine(std::string t, float size) : text(std::move(t)), font_size(size) {}
};

struct WidgetSpec {
  AppearanceImage image = AppearanceImage::empty();
  std::vector<AppearanceTextLine> lines;
  float x = 0, y = 0, width = 0, height = 0;  // PDF points
  uint32_t page = 1;                           // 1 is the first page
  std::optional<uint8_t> rotation;             // quarter turns 0..3
};

// Images larger than this are refused before any pixel buffer is made.
inline constexpr uint64_t kMaxImagePixels = 100'000'000;

enum class ImageKind : uint32_t { None = 0, Jpeg = 1, Rgba8 = 2, Rgb8 = 3 };

// The request's widget block in plain form (see read_widget below).
struct WidgetInput {
  bool visible = false;
  uint32_t image_kind = 0;
  const uint8_t* image_data = nullptr;
  uint64_t image_len = 0;
  uint32_t image_width = 0, image_height = 0;
  float x = 0, y = 0, width = 0, height = 0;
  uint32_t page = 0;
  int32_t rotation = -1;
  // (text pointer or null, font size) per line
  std::vector<std::pair<const char*, float>> lines;
};

// Nothing when not visible; errors are InvalidArgument.
Result<std::optional<WidgetSpec>> read_widget(const WidgetInput& in);

// Reads any record with the C widget block's fields (VpcWidget).
template <class CWidget>
Result<std::optional<WidgetSpec>> read_widget(const CWidget& w) {
  WidgetInput in;
  in.visible = w.visible != 0;
  if (!in.visible) return std::optional<WidgetSpec>();
  in.image_kind = w.image_kind;
  in.image_data = w.image_data;
  in.image_len = w.image_len;
  in.image_width = w.image_width;
  in.image_height = w.image_height;
  in.x = w.x;
  in.y = w.y;
  in.width = w.width;
  in.height = w.height;
  in.page = w.page;
  in.rotation = w.rotation;
  if (w.text_lines && w.text_line_count) {
    for (uint64_t i = 0; i < w.text_line_count; ++i) in.lines.emplace_back(w.text_lines[i].text, w.text_lines[i].font_size);
  }
  return read_widget(in);
}

// JPEG file bytes to RGBA with near-white keyed out (alpha 0 when R, G and
// B are all at least 225).
Result<AppearanceImage> decode_jpeg(std::span<const uint8_t> jpeg);

// RGB samples and, for an RGBA image, the alpha plane.
std::pair<Bytes, std::optional<Bytes>> split_rgba(const AppearanceImage& image);

}  // namespace vpc::pdf
