#include "host/dtu_pdf/dtu_window_surface.h"

#include <vector>

#include "host/dtu_pdf/view_draw.h"
#include "host/platform/windowing/gdi.h"
#include "host/platform/windowing/window.h"

namespace tavora {

DtuWindowSurface::DtuWindowSurface(win::HWND hwnd, bool keepPicture) : hwnd_(hwnd) {
  if (!hwnd_ || !win::IsWindow(hwnd_)) return;
  win::RECT client;
  if (!win::GetClientRect(hwnd_, &client)) return;
  const int w = client.right - client.left, h = client.bottom - client.top;
  dc_ = win::GetDC(hwnd_);
  if (!dc_) return;
  surface_ = view_draw::newWhiteSurface(w, h);
  if (!surface_) return;
  if (keepPicture) {
    int cw = 0, ch = 0;
    std::vector<win::COLORREF> pixels;
    if (win::CaptureWindowPixels(hwnd_, &cw, &ch, &pixels) && cw == w && ch == h) {
      cairo_surface_flush(surface_);
      uint8_t* data = cairo_image_surface_get_data(surface_);
      const int stride = cairo_image_surface_get_stride(surface_);
      for (int y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * stride);
        for (int x = 0; x < w; ++x) {
          const win::COLORREF c = pixels[static_cast<size_t>(y) * w + x];
          row[x] = 0xFF000000u | (c & 0xFF) << 16 | (c & 0xFF00) | (c >> 16 & 0xFF);
        }
      }
      cairo_surface_mark_dirty(surface_);
    }
  }
  cr_ = cairo_create(surface_);
}

DtuWindowSurface::~DtuWindowSurface() {
  if (cr_) {
    cairo_destroy(cr_);
    cairo_surface_flush(surface_);
    const int w = cairo_image_surface_get_width(surface_), h = cairo_image_surface_get_height(surface_);
    win::HBITMAP frame = win::CreateBitmapFromBgra(w, h, cairo_image_surface_get_data(surface_),
                                                   cairo_image_surface_get_stride(surface_));
    if (frame) {
      win::HDC mem = win::CreateCompatibleDC(dc_);
      if (mem) {
        win::HGDIOBJ old = win::SelectObject(mem, frame);
        win::BitBlt(dc_, 0, 0, w, h, mem, 0, 0, win::SRCCOPY);
        win::SelectObject(mem, old);
        win::DeleteDC(mem);
      }
      win::DeleteObject(frame);
    }
  }
  if (surface_) cairo_surface_destroy(surface_);
  if (dc_) win::ReleaseDC(hwnd_, dc_);
}

bool dtuWindowIsValid(win::HWND hwnd) { return hwnd && win::IsWindow(hwnd); }

}  // namespace tavora
