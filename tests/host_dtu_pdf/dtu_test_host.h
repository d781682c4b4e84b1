#pragma once
// A DTU owner for the view's tests: an offscreen window of a given size,
// the overlay calls recorded, images decoded like the real owner does.

#include <cairo.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "host/dtu_pdf/dtu_host.h"
#include "host/dtu_pdf/wacom_dtu_pdf.h"
#include "host/string_util.h"

namespace dtutest {

class OffscreenWindow : public tavora::DtuWindow {
 public:
  OffscreenWindow(int w, int h) : surface_(cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h)) {}
  ~OffscreenWindow() override { cairo_surface_destroy(surface_); }
  bool isValid() const override { return valid; }
  cairo_surface_t* acquireSurface() override {
    ++acquired;
    return surface_;
  }
  void releaseSurface(cairo_surface_t*) override { cairo_surface_flush(surface_); }

  // 0x00RRGGBB of a pixel.
  uint32_t pixel(int x, int y) const {
    cairo_surface_flush(surface_);
    const uint8_t* p = cairo_image_surface_get_data(surface_) + y * cairo_image_surface_get_stride(surface_) + x * 4;
    return static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[0];
  }
  void fill(uint32_t rgb) {
    cairo_t* cr = cairo_create(surface_);
    cairo_set_source_rgb(cr, (rgb >> 16 & 0xFF) / 255.0, (rgb >> 8 & 0xFF) / 255.0, (rgb & 0xFF) / 255.0);
    cairo_paint(cr);
    cairo_destroy(cr);
  }
  bool writePng(const std::filesystem::path& path) const {
    return cairo_surface_write_to_png(surface_, path.c_str()) == CAIRO_STATUS_SUCCESS;
  }
  cairo_surface_t* surface() const { return surface_; }

  bool valid = true;
  int acquired = 0;

 private:
  cairo_surface_t* surface_;
};

class TestDtuHost : public DtuHost {
 public:
  explicit TestDtuHost(int w = 1920, int h = 1080) : window(w, h) {}
  tavora::DtuWindow* getWindow() override { return hasWindow ? &window : nullptr; }
  void onOvlButton(int x, int y) override { ovlButtons.push_back({x, y}); }
  void onSignatureModeChanged(bool active) override { modeChanges.push_back(active); }
  void setOvlRect(int x, int y, int w, int h) override { ovlRect = DtuRect{x, y, w, h}; }
  cairo_surface_t* createBitmapFromBase64(const std::string& base64) override {
    ++decodes;
    const std::string bytes = tavora::base64Decode(base64);
    if (bytes.empty()) return nullptr;
    return tavora::decodeImageToSurface(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }

  OffscreenWindow window;
  bool hasWindow = true;
  std::vector<std::pair<int, int>> ovlButtons;
  std::vector<bool> modeChanges;
  int decodes = 0;
};

// A PNG of w x h in one colour, base64, for overlays.
inline std::string pngBase64(int w, int h, uint32_t rgb = 0x3366CC) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, (rgb >> 16 & 0xFF) / 255.0, (rgb >> 8 & 0xFF) / 255.0, (rgb & 0xFF) / 255.0);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_rectangle(cr, w * 0.15, h * 0.4, w * 0.7, h * 0.3);
  cairo_fill(cr);
  cairo_destroy(cr);
  std::string png;
  cairo_surface_write_to_png_stream(
      s,
      [](void* closure, const unsigned char* data, unsigned int length) {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
      },
      &png);
  cairo_surface_destroy(s);
  return tavora::base64Encode(png);
}

}  // namespace dtutest
