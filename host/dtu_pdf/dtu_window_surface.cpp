/*
 * Collects one frame off screen and puts it on the window in a single copy. The constructor takes
 * the device context and prepares a surface of the client size, white or filled from the window's
 * pixels. The destructor copies the surface back and releases the context, so the object's scope
 * decides when drawing becomes visible.
 */
#include "host/dtu_pdf/dtu_window_surface.h"

#include <utility>
#include <vector>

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
  platform::DrawSurface frame = platform::DrawSurface::white(w, h);
  if (!frame) return;
  if (keepPicture) {
    int cw = 0, ch = 0;
    std::vector<win::COLORREF> pixels;
    // A capture of another size is dropped and the frame stays white, since its rows would not
    // line up.
    if (win::CaptureWindowPixels(hwnd_, &cw, &ch, &pixels) && cw == w && ch == h) {
      uint8_t* data = frame.pixels();
      const int stride = frame.stride();
      for (int y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * stride);
        for (int x = 0; x < w; ++x) {
          const win::COLORREF c = pixels[static_cast<size_t>(y) * w + x];
          // COLORREF keeps red in the low byte, the surface in bits 16 to 23: 0x000000FF becomes
          // 0xFFFF0000.
          row[x] = 0xFF000000u | (c & 0xFF) << 16 | (c & 0xFF00) | (c >> 16 & 0xFF);
        }
      }
      frame.pixelsChanged();
    }
  }
  surface_ = std::move(frame);
}

DtuWindowSurface::~DtuWindowSurface() {
  if (surface_) {
    const int w = surface_.width(), h = surface_.height();
    win::HBITMAP frame = win::CreateBitmapFromBgra(w, h, surface_.pixels(), surface_.stride());
    if (frame) {
      win::HDC mem = win::CreateCompatibleDC(dc_);
      if (mem) {
        win::HGDIOBJ old = win::SelectObject(mem, frame);
        win::BitBlt(dc_, 0, 0, w, h, mem, 0, 0, win::SRCCOPY);
        // A bitmap cannot be deleted while selected into a context.
        win::SelectObject(mem, old);
        win::DeleteDC(mem);
      }
      win::DeleteObject(frame);
    }
  }
  if (dc_) win::ReleaseDC(hwnd_, dc_);
}

bool dtuWindowIsValid(win::HWND hwnd) { return hwnd && win::IsWindow(hwnd); }

}  // namespace tavora
