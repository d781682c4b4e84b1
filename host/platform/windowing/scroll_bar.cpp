/*
 * Converts a window's scroll state into a thumb offset and length, then draws the track, two
 * arrows and the thumb with cairo. The painter takes its thumb from thumbGeometry, whose offset
 * counts from the top of the bar, including the arrow button.
 */
#include <algorithm>
#include <cstdint>

#include "host/platform/windowing/window_internal.h"

// The window's own vertical scroll bar: thumb geometry and painting.

namespace tavora::win::detail {

// With height 200, sbw 16, range 0 to 99 and page 25, the track is 168 and the thumb 42 long. At
// the last position, 75, it starts at 16 + 126 = 142 and ends at 184, right where the lower arrow
// begins.
void thumbGeometry(const ScrollBarState& s, int height, int sbw, int* top, int* length) {
  const int trackLen = std::max(0, height - 2 * sbw);
  const int range = s.max - s.min + 1;
  // Without a page, or when everything fits, the thumb fills the track.
  if (range <= 0 || s.page == 0 || static_cast<int>(s.page) >= range) {
    *top = sbw;
    *length = trackLen;
    return;
  }
  int len = static_cast<int>(static_cast<int64_t>(trackLen) * s.page / range);
  // Keeps the thumb large enough to grab, but the inner min lets it shrink with a tiny track;
  // std::clamp needs its lower bound not to exceed the upper.
  len = std::clamp(len, std::min(trackLen, std::max(8, sbw / 2)), trackLen);
  const int movable = trackLen - len;
  const int span = range - static_cast<int>(s.page);
  // During a drag the thumb follows the drag position, not the committed one.
  const int pos = (s.tracking ? s.trackPos : s.pos) - s.min;
  *top = sbw + (span > 0 ? static_cast<int>(static_cast<int64_t>(movable) * pos / span) : 0);
  *length = len;
}

void paintScrollBar(cairo_t* cr, const Window& w) {
  const int sbw = scrollBarWidth(w);
  if (!sbw) return;
  const RECT c = clientRectOf(w);
  // The bar begins where the client rectangle ends, so client drawing does not cover it.
  const int x = c.right, h = c.bottom - c.top;
  cairo_save(cr);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  cairo_rectangle(cr, x, c.top, sbw, h);
  cairo_set_source_rgb(cr, 0xF0 / 255.0, 0xF0 / 255.0, 0xF0 / 255.0);
  cairo_fill(cr);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
  cairo_set_source_rgb(cr, 0x60 / 255.0, 0x60 / 255.0, 0x60 / 255.0);
  const double cx = x + sbw / 2.0, a = sbw / 4.0;
  cairo_move_to(cr, cx - a, c.top + sbw / 2.0 + a / 2);
  cairo_line_to(cr, cx + a, c.top + sbw / 2.0 + a / 2);
  cairo_line_to(cr, cx, c.top + sbw / 2.0 - a / 2);
  cairo_close_path(cr);
  cairo_fill(cr);
  cairo_move_to(cr, cx - a, c.bottom - sbw / 2.0 - a / 2);
  cairo_line_to(cr, cx + a, c.bottom - sbw / 2.0 - a / 2);
  cairo_line_to(cr, cx, c.bottom - sbw / 2.0 + a / 2);
  cairo_close_path(cr);
  cairo_fill(cr);
  int top = 0, len = 0;
  thumbGeometry(w.vscroll, h, sbw, &top, &len);
  const int range = w.vscroll.max - w.vscroll.min + 1;
  // The same condition under which the thumb would fill the track; then no thumb is drawn.
  if (w.vscroll.page > 0 && static_cast<int>(w.vscroll.page) < range) {
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    cairo_rectangle(cr, x + 2, c.top + top, sbw - 4, len);
    cairo_set_source_rgb(cr, 0xC0 / 255.0, 0xC0 / 255.0, 0xC0 / 255.0);
    cairo_fill(cr);
  }
  cairo_restore(cr);
}

}  // namespace tavora::win::detail
