/*
 * Draws the application icon with cairo as vector shapes on a 16-unit grid and hands out copies of
 * its pixels. appIconPixels clamps the size, looks it up in a cache that is never emptied, and
 * calls drawIcon on the first request for a size. Locks are taken in one order: the cache's own,
 * the window registry's, then the surface's.
 */
#include "host/platform/windowing/app_icon.h"

#include <cairo.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "host/platform/windowing/window_internal.h"

namespace tavora::platform {

namespace {

std::vector<uint32_t> drawIcon(int size) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(s);
  // At 32 pixels u is 2, so the sheet's corner radius is 6 pixels.
  const double u = size / 16.0;
  // A blue rounded sheet with a white signature stroke and its underline.
  const double r = 3 * u, m = 0.5 * u, e = size - m;
  cairo_new_sub_path(cr);
  cairo_arc(cr, e - r, m + r, r, -1.5708, 0);
  cairo_arc(cr, e - r, e - r, r, 0, 1.5708);
  cairo_arc(cr, m + r, e - r, r, 1.5708, 3.1416);
  cairo_arc(cr, m + r, m + r, r, 3.1416, 4.7124);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 0x1f / 255.0, 0x5f / 255.0, 0xaf / 255.0);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_set_line_width(cr, std::max(1.0, 1.4 * u));
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_move_to(cr, 3 * u, 10 * u);
  cairo_curve_to(cr, 4.5 * u, 4 * u, 6.5 * u, 4 * u, 6.5 * u, 9 * u);
  cairo_curve_to(cr, 7 * u, 11 * u, 8.5 * u, 6 * u, 10 * u, 8 * u);
  cairo_curve_to(cr, 11 * u, 9.5 * u, 12 * u, 7 * u, 13 * u, 6.5 * u);
  cairo_stroke(cr);
  cairo_set_line_width(cr, std::max(1.0, 1.0 * u));
  cairo_move_to(cr, 3 * u, 12.5 * u);
  cairo_line_to(cr, 13 * u, 12.5 * u);
  cairo_stroke(cr);
  cairo_destroy(cr);
  // Pending drawing must reach the image memory before its bytes are read.
  cairo_surface_flush(s);
  std::vector<uint32_t> out(static_cast<size_t>(size) * size);
  const unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      uint32_t p;
      std::memcpy(&p, data + y * stride + x * 4, 4);
      const uint32_t a = p >> 24;
      // cairo keeps premultiplied colour; the desktop wants it straight.
      auto un = [a](uint32_t c) { return a ? std::min<uint32_t>(255, (c * 255 + a / 2) / a) : 0; };
      // Rounded division takes the alpha back out: with alpha 128 a stored 64 becomes (64 * 255 +
      // 64) / 128 = 128. Alpha 0 gives 0, which avoids dividing by zero.
      out[static_cast<size_t>(y) * size + x] =
          (a << 24) | (un((p >> 16) & 0xff) << 16) | (un((p >> 8) & 0xff) << 8) | un(p & 0xff);
    }
  }
  cairo_surface_destroy(s);
  return out;
}

}  // namespace

std::vector<uint32_t> appIconPixels(int size) {
  // A size out of range is moved to the nearest bound, so the result's length follows the clamped
  // size.
  size = std::clamp(size, 8, 256);
  static std::mutex m;
  static std::map<int, std::vector<uint32_t>> drawn;
  std::lock_guard lk(m);
  auto it = drawn.find(size);
  if (it == drawn.end()) {
    // Drawn once per size, under the window layer's locks: its cairo calls
    // run under them too.
    std::lock_guard rl(win::detail::registryMutex());
    std::lock_guard sl(win::detail::surfaceMutex());
    it = drawn.emplace(size, drawIcon(size)).first;
  }
  return it->second;
}

}  // namespace tavora::platform
