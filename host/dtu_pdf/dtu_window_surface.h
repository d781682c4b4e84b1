#pragma once
// One frame drawn on a DTU window: the window's client picture
// as a surface for the frame's life, copied back to the window in one block
// when the frame ends. Also what the DTU window uses to show the view's
// back buffer.

#include "host/platform/windowing/draw_surface.h"
#include "host/platform/windowing/win_types.h"

namespace tavora {

class DtuWindowSurface {
 public:
  // keepPicture: start from what the window shows (for drawing over part of
  // it); otherwise the frame starts white and is expected to cover it all.
  DtuWindowSurface(win::HWND hwnd, bool keepPicture);
  ~DtuWindowSurface();
  DtuWindowSurface(const DtuWindowSurface&) = delete;
  DtuWindowSurface& operator=(const DtuWindowSurface&) = delete;

  // Null when the window has no device context or no client area.
  platform::DrawSurface* get() { return surface_ ? &surface_ : nullptr; }

 private:
  win::HWND hwnd_ = nullptr;
  win::HDC dc_ = nullptr;
  platform::DrawSurface surface_;
};

bool dtuWindowIsValid(win::HWND hwnd);

}  // namespace tavora
