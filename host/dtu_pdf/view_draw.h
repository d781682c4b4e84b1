#pragma once
// Small cairo helpers shared by the view's drawing paths.

#include <cairo.h>

#include <cstdint>

namespace tavora::view_draw {

// Copies the block (sx, sy, w, h) of src to (dx, dy) of cr, cut to the
// source's own extent so nothing outside it is drawn.
void blit(cairo_t* cr, cairo_surface_t* src, int32_t dx, int32_t dy, int32_t w, int32_t h, int32_t sx, int32_t sy);
// Opaque fill of a rectangle with a 0x00BBGGRR colour.
void fillRect(cairo_t* cr, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t colour);
void setColour(cairo_t* cr, uint32_t colour);
// An opaque RGB24 surface, white; null when it cannot be made.
cairo_surface_t* newWhiteSurface(int32_t w, int32_t h);
// A surface that will not draw counts as none.
bool usable(cairo_surface_t* s);

}  // namespace tavora::view_draw
