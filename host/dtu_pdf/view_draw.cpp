/*
 * Fills and copies blocks on a cairo context with the source operator, so new pixels replace the
 * old ones instead of blending with them. newWhiteSurface builds on fillRect for its background.
 */
#include "host/dtu_pdf/view_draw.h"

#include <algorithm>

namespace tavora::view_draw {

void setColour(cairo_t* cr, uint32_t c) {
  // Red sits in the low byte, so 0x000000FF is pure red.
  cairo_set_source_rgb(cr, (c & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, ((c >> 16) & 0xFF) / 255.0);
}

void fillRect(cairo_t* cr, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t colour) {
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  setColour(cr, colour);
  cairo_rectangle(cr, x, y, w, h);
  cairo_fill(cr);
  cairo_restore(cr);
}

void blit(cairo_t* cr, cairo_surface_t* src, int32_t dx, int32_t dy, int32_t w, int32_t h, int32_t sx, int32_t sy) {
  const int32_t srcW = cairo_image_surface_get_width(src), srcH = cairo_image_surface_get_height(src);
  // A negative source start moves the target instead: sx -10, dx 0, w 100 becomes sx 0, dx 10, w
  // 90.
  if (sx < 0) {
    dx -= sx;
    w += sx;
    sx = 0;
  }
  if (sy < 0) {
    dy -= sy;
    h += sy;
    sy = 0;
  }
  w = std::min(w, srcW - sx);
  h = std::min(h, srcH - sy);
  if (w <= 0 || h <= 0) return;
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  // Shifts the source so that its pixel (sx, sy) lands on (dx, dy).
  cairo_set_source_surface(cr, src, dx - sx, dy - sy);
  cairo_rectangle(cr, dx, dy, w, h);
  cairo_fill(cr);
  cairo_restore(cr);
}

bool usable(cairo_surface_t* s) { return s != nullptr && cairo_surface_status(s) == CAIRO_STATUS_SUCCESS; }

cairo_surface_t* newWhiteSurface(int32_t w, int32_t h) {
  if (w < 1 || h < 1) return nullptr;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  if (!usable(s)) {
    // On failure cairo hands back an error surface, not null.
    if (s) cairo_surface_destroy(s);
    return nullptr;
  }
  cairo_t* cr = cairo_create(s);
  fillRect(cr, 0, 0, w, h, 0xFFFFFF);
  cairo_destroy(cr);
  return s;
}

}  // namespace tavora::view_draw
