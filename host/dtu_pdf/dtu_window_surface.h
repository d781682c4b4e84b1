#pragma once
// One frame drawn on a DTU window with cairo: the window's client picture
// as a surface for the frame's life, copied back to the window in one block
// when the frame ends. Also what the DTU window uses to show the view's
// back buffer.

#include <cairo.h>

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
  cairo_t* get() const { return cr_; }
  cairo_surface_t* surface() const { return surface_; }

 private:
  win::HWND hwnd_ = nullptr;
  win::HDC dc_ = nullptr;
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
};

bool dtuWindowIsValid(win::HWND hwnd);

}  // namespace tavora
