#pragma once
// A DTU owner for the view's tests: an offscreen window of a given size,
// the overlay calls recorded, images decoded like the real owner does.

#include <cairo.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "host/dtu_pdf/dtu_host.h"
#include "host/dtu_pdf/dtu_window_surface.h"
#include "host/dtu_pdf/wacom_dtu_pdf.h"
#include "host/platform/windowing/gdi.h"
#include "host/platform/windowing/window.h"
#include "host/string_util.h"

namespace dtutest {

// A borderless top-level window of the window layer, never shown on a
// display: the view draws into its client surface.
class OffscreenWindow {
 public:
  OffscreenWindow(int w, int h) { create(w, h); }
  ~OffscreenWindow() { destroy(); }
  OffscreenWindow(const OffscreenWindow&) = delete;
  OffscreenWindow& operator=(const OffscreenWindow&) = delete;

  tavora::win::HWND handle() const { return hwnd_; }
  int width() const { return w_; }
  int height() const { return h_; }
  // Gone for good (IsWindow false); the handle stays as a stale value.
  void destroy() {
    if (hwnd_ && tavora::win::IsWindow(hwnd_)) tavora::win::DestroyWindow(hwnd_);
  }

  // What the window shows, taken once for many pixel reads.
  struct Picture {
    int width = 0, height = 0;
    std::vector<tavora::win::COLORREF> px;
    // 0x00RRGGBB
    uint32_t pixel(int x, int y) const {
      if (x < 0 || y < 0 || x >= width || y >= height) return 0xDEADBEEF;
      const tavora::win::COLORREF c = px[static_cast<size_t>(y) * width + x];
      return (c & 0xFF) << 16 | (c & 0xFF00) | (c >> 16 & 0xFF);
    }
  };
  Picture capture() const {
    Picture p;
    tavora::win::CaptureWindowPixels(hwnd_, &p.width, &p.height, &p.px);
    return p;
  }
  uint32_t pixel(int x, int y) const { return capture().pixel(x, y); }
  void fill(uint32_t rgb) {
    tavora::DtuWindowSurface frame(hwnd_, false);
    if (tavora::platform::DrawSurface* s = frame.get())
      s->fillRect(0, 0, s->width(), s->height(), (rgb & 0xFF) << 16 | (rgb & 0xFF00) | (rgb >> 16 & 0xFF));
  }
  bool writePng(const std::filesystem::path& path) const { return tavora::win::WriteWindowPng(hwnd_, path.string()); }

 private:
  static const wchar_t* windowClass() {
    static const bool registered = [] {
      tavora::win::WNDCLASSEX wc;
      wc.lpfnWndProc = tavora::win::DefWindowProc;
      wc.lpszClassName = L"TavoraDtuTestWindow";
      tavora::win::RegisterClassEx(&wc);
      return true;
    }();
    (void)registered;
    return L"TavoraDtuTestWindow";
  }
  void create(int w, int h) {
    w_ = w;
    h_ = h;
    hwnd_ = tavora::win::CreateWindowEx(0, windowClass(), L"DTU", tavora::win::WS_POPUP, 0, 0, w, h, nullptr, nullptr,
                                        nullptr, nullptr);
  }
  tavora::win::HWND hwnd_ = nullptr;
  int w_ = 0, h_ = 0;
};

class TestDtuHost : public DtuHost {
 public:
  explicit TestDtuHost(int w = 1920, int h = 1080) : window(w, h) {}
  tavora::win::HWND getWindow() override { return hasWindow ? window.handle() : nullptr; }
  void onOvlButton(int x, int y) override { ovlButtons.push_back({x, y}); }
  void onSignatureModeChanged(bool active) override { modeChanges.push_back(active); }
  void setOvlRect(int x, int y, int w, int h) override { ovlRect = DtuRect{x, y, w, h}; }
  tavora::platform::DrawSurface createBitmapFromBase64(const std::string& base64) override {
    ++decodes;
    const std::string bytes = tavora::base64Decode(base64);
    if (bytes.empty()) return {};
    return tavora::decodeImageToSurface(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }

  OffscreenWindow window;
  bool hasWindow = true;
  std::vector<std::pair<int, int>> ovlButtons;
  std::vector<bool> modeChanges;
  int decodes = 0;
};

// The pixels of a surface seen by cairo (for writing PNG files); the
// surface must outlive it.
inline cairo_surface_t* cairoView(const tavora::platform::DrawSurface& s) {
  return cairo_image_surface_create_for_data(s.pixels(), CAIRO_FORMAT_RGB24, s.width(), s.height(), s.stride());
}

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
