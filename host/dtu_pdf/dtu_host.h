#pragma once
// What the DTU PDF view sees of its owner, the DTU signing window's core:
// the window it draws into, where the overlay went, the signature area, and
// the calls for overlay buttons, signature mode and image decoding. Every
// operation is called on the DTU window's thread.

#include <cstdint>
#include <string>

#include "host/platform/windowing/draw_surface.h"
#include "host/platform/windowing/win_types.h"

struct DtuRect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};

class DtuHost {
 public:
  virtual ~DtuHost() = default;
  // The DTU window, or null while there is none.
  virtual tavora::win::HWND getWindow() = 0;
  virtual void onOvlButton(int x, int y) = 0;
  virtual void onSignatureModeChanged(bool active) = 0;
  virtual void setOvlRect(int x, int y, int width, int height) = 0;
  // The decoded image over opaque white, or none.
  virtual tavora::platform::DrawSurface createBitmapFromBase64(const std::string& base64) = 0;

  DtuRect signatureArea;
  DtuRect ovlRect;
};
