/*
 * Draws into an in-memory RGB24 cairo image through one long-lived context, both held by a State
 * that the copies of a handle share. Colour, font and line settings stay in that context between
 * calls, while fills and copies save and restore it around their own changes. Raw pixel access
 * goes through pixels() and then pixelsChanged(), so that cairo and the caller see the same data.
 */
#include "host/platform/windowing/draw_surface.h"

#include <cairo.h>

#include <algorithm>

namespace tavora::platform {

// Owns both cairo objects and frees them with the last handle. The null tests matter when white()
// gives up half way, with a surface but no context yet.
struct DrawSurface::State {
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;
  ~State() {
    if (cr) cairo_destroy(cr);
    if (surface) cairo_surface_destroy(surface);
  }
};

namespace {

// Red sits in the low byte: 0x0000FF gives (1.0, 0, 0), pure red.
void sourceColour(cairo_t* cr, uint32_t c) {
  cairo_set_source_rgb(cr, (c & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, ((c >> 16) & 0xFF) / 255.0);
}

// SOURCE replaces the pixels instead of blending. cairo_save does not cover the current path, so
// stroke a pending path before filling.
void opaqueFill(cairo_t* cr, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t colour) {
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  sourceColour(cr, colour);
  cairo_rectangle(cr, x, y, w, h);
  cairo_fill(cr);
  cairo_restore(cr);
}

}  // namespace

DrawSurface DrawSurface::white(int32_t w, int32_t h) {
  if (w < 1 || h < 1) return {};
  auto state = std::make_shared<State>();
  state->surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  // cairo reports failure through a status, not a null pointer; returning here lets State free
  // what was made.
  if (cairo_surface_status(state->surface) != CAIRO_STATUS_SUCCESS) return {};
  state->cr = cairo_create(state->surface);
  if (cairo_status(state->cr) != CAIRO_STATUS_SUCCESS) return {};
  opaqueFill(state->cr, 0, 0, w, h, 0xFFFFFF);
  return DrawSurface(std::move(state));
}

int32_t DrawSurface::width() const { return state_ ? cairo_image_surface_get_width(state_->surface) : 0; }
int32_t DrawSurface::height() const { return state_ ? cairo_image_surface_get_height(state_->surface) : 0; }
int32_t DrawSurface::stride() const { return state_ ? cairo_image_surface_get_stride(state_->surface) : 0; }

uint8_t* DrawSurface::pixels() const {
  if (!state_) return nullptr;
  // Finishes pending drawing before the caller reads or writes the memory.
  cairo_surface_flush(state_->surface);
  return cairo_image_surface_get_data(state_->surface);
}

void DrawSurface::pixelsChanged() {
  if (state_) cairo_surface_mark_dirty(state_->surface);
}

// These drawing calls use state_ without a test, so the handle must hold a picture.
void DrawSurface::save() { cairo_save(state_->cr); }
void DrawSurface::restore() { cairo_restore(state_->cr); }
void DrawSurface::setColour(uint32_t colour) { sourceColour(state_->cr, colour); }
void DrawSurface::setLineWidth(double width) { cairo_set_line_width(state_->cr, width); }

void DrawSurface::setAntialias(bool on) {
  cairo_set_antialias(state_->cr, on ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_NONE);
}

void DrawSurface::setRoundLines() {
  cairo_set_line_cap(state_->cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(state_->cr, CAIRO_LINE_JOIN_ROUND);
}

void DrawSurface::setFont(const char* family, bool bold, double size) {
  cairo_select_font_face(state_->cr, family, CAIRO_FONT_SLANT_NORMAL,
                         bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(state_->cr, size);
}

void DrawSurface::rectangle(double x, double y, double w, double h) { cairo_rectangle(state_->cr, x, y, w, h); }
void DrawSurface::moveTo(double x, double y) { cairo_move_to(state_->cr, x, y); }
void DrawSurface::lineTo(double x, double y) { cairo_line_to(state_->cr, x, y); }
void DrawSurface::stroke() { cairo_stroke(state_->cr); }

void DrawSurface::fillRect(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t colour) {
  opaqueFill(state_->cr, x, y, w, h, colour);
}

// Draws both diagonals on one transparent 8 by 8 tile and repeats it over the rectangle. Tiles
// count from the surface origin, not from x and y: a fill starting at x = 12 begins in tile column
// 4, so adjoining fills line up.
void DrawSurface::fillCrossHatch(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t colour) {
  cairo_surface_t* tile = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 8, 8);
  cairo_t* tc = cairo_create(tile);
  sourceColour(tc, colour);
  cairo_set_line_width(tc, 1);
  cairo_set_antialias(tc, CAIRO_ANTIALIAS_NONE);
  cairo_move_to(tc, 0, 0);
  cairo_line_to(tc, 8, 8);
  cairo_move_to(tc, 8, 0);
  cairo_line_to(tc, 0, 8);
  cairo_stroke(tc);
  cairo_destroy(tc);
  cairo_pattern_t* pattern = cairo_pattern_create_for_surface(tile);
  cairo_pattern_set_extend(pattern, CAIRO_EXTEND_REPEAT);
  // The pattern keeps its own reference to the tile.
  cairo_surface_destroy(tile);
  cairo_t* cr = state_->cr;
  cairo_save(cr);
  cairo_set_source(cr, pattern);
  cairo_rectangle(cr, x, y, w, h);
  cairo_fill(cr);
  cairo_restore(cr);
  cairo_pattern_destroy(pattern);
}

void DrawSurface::blit(const DrawSurface& src, int32_t dx, int32_t dy, int32_t w, int32_t h, int32_t sx, int32_t sy) {
  if (!src) return;
  // A negative source start is cut off and the target moves along: sx = -3, dx = 10, w = 20
  // becomes sx = 0, dx = 13, w = 17.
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
  w = std::min(w, src.width() - sx);
  h = std::min(h, src.height() - sy);
  if (w <= 0 || h <= 0) return;
  cairo_t* cr = state_->cr;
  cairo_surface_flush(src.state_->surface);
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  // The offset puts source pixel (sx, sy) on (dx, dy).
  cairo_set_source_surface(cr, src.state_->surface, dx - sx, dy - sy);
  cairo_rectangle(cr, dx, dy, w, h);
  cairo_fill(cr);
  cairo_restore(cr);
}

DrawSurface DrawSurface::scaledTo(int32_t w, int32_t h) const {
  DrawSurface out = white(w, h);
  if (!out || !state_) return {};
  cairo_t* cr = out.state_->cr;
  cairo_save(cr);
  // The scale must come before the source, which takes on the matrix in force; 200 pixels to 100
  // gives 0.5. Neither divisor is 0, since white() refuses sides below 1.
  cairo_scale(cr, static_cast<double>(w) / width(), static_cast<double>(h) / height());
  cairo_set_source_surface(cr, state_->surface, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BEST);
  cairo_paint(cr);
  cairo_restore(cr);
  return out;
}

TextExtents DrawSurface::textExtents(const std::string& text) {
  cairo_text_extents_t e;
  cairo_text_extents(state_->cr, text.c_str(), &e);
  return TextExtents{e.x_bearing, e.y_bearing, e.width, e.height, e.x_advance};
}

FontExtents DrawSurface::fontExtents() {
  cairo_font_extents_t e;
  cairo_font_extents(state_->cr, &e);
  return FontExtents{e.ascent, e.height};
}

void DrawSurface::showText(double x, double y, const std::string& text) {
  cairo_move_to(state_->cr, x, y);
  cairo_show_text(state_->cr, text.c_str());
}

ClipBox DrawSurface::clipBox() {
  ClipBox box;
  cairo_clip_extents(state_->cr, &box.x0, &box.y0, &box.x1, &box.y1);
  return box;
}

}  // namespace tavora::platform
