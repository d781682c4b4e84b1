/*
 * Draws by walking the window tree from a given window down, skipping a hidden child together with
 * everything below it. The single-picture path paints each window before its children and holds
 * overlays back until the whole tree is done; the pop-up path gives each overlay its own image and
 * screen rectangle. Both take the registry lock before the surface lock and hold the two while
 * drawing, so overlay callbacks run under both. The caller owns the returned cairo surfaces and
 * must destroy them.
 */
#include <algorithm>
#include <utility>
#include <vector>

#include "host/platform/windowing/window_internal.h"

// Window composition: a window with its frame, scroll bar, visible children
// and open overlays as one picture, and the overlays as pop-up pictures.

namespace tavora::win::detail {

namespace {
void composeInto(cairo_t* cr, const Window& w, std::vector<std::pair<POINT, const Window*>>* overlays, POINT origin) {
  const RECT c = clientRectOf(w);
  const int wd = w.rect.right - w.rect.left, ht = w.rect.bottom - w.rect.top;
  cairo_save(cr);
  cairo_translate(cr, origin.x, origin.y);
  cairo_rectangle(cr, 0, 0, wd, ht);
  cairo_clip(cr);
  if (w.surface) {
    cairo_set_source_surface(cr, w.surface, c.left, c.top);
    cairo_rectangle(cr, c.left, c.top, c.right - c.left, c.bottom - c.top);
    cairo_fill(cr);
  }
  if (borderWidth(w)) {
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    cairo_set_source_rgb(cr, 0x7A / 255.0, 0x7A / 255.0, 0x7A / 255.0);
    cairo_set_line_width(cr, 1);
    // The half-pixel inset centres the stroke on the outermost pixels: at width 100 it runs from
    // 0.5 to 99.5, covering columns 0 and 99.
    cairo_rectangle(cr, 0.5, 0.5, wd - 1, ht - 1);
    cairo_stroke(cr);
  }
  paintScrollBar(cr, w);
  cairo_restore(cr);
  const POINT clientOrigin{origin.x + c.left, origin.y + c.top};
  cairo_save(cr);
  // Children are clipped to the client area, so they cannot cover the border or scroll bar; nested
  // clips intersect.
  cairo_rectangle(cr, clientOrigin.x, clientOrigin.y, c.right - c.left, c.bottom - c.top);
  cairo_clip(cr);
  for (uintptr_t id : w.children) {
    auto ch = lookupId(id);
    if (!ch || !(ch->style & WS_VISIBLE)) continue;
    composeInto(cr, *ch, overlays, POINT{clientOrigin.x + ch->rect.left, clientOrigin.y + ch->rect.top});
  }
  cairo_restore(cr);
  // Only recorded here, because drawing now would clip the overlay to its ancestors and let later
  // siblings cover it.
  if (w.overlay) overlays->emplace_back(clientOrigin, &w);
}
}  // namespace

cairo_surface_t* composeWindow(uintptr_t id, bool withOverlays) {
  std::lock_guard lk(registryMutex());
  auto w = lookupId(id);
  if (!w) return nullptr;
  // An empty window still yields a 1 x 1 picture; null means the id is unknown.
  const int wd = std::max<int>(1, w->rect.right - w->rect.left), ht = std::max<int>(1, w->rect.bottom - w->rect.top);
  cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, wd, ht);
  std::lock_guard sl(surfaceMutex());
  cairo_t* cr = cairo_create(out);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  std::vector<std::pair<POINT, const Window*>> overlays;
  composeInto(cr, *w, &overlays, POINT{0, 0});
  if (!withOverlays) overlays.clear();
  for (auto& [o, ow] : overlays) {
    cairo_save(cr);
    cairo_translate(cr, o.x, o.y);
    ow->overlay(cr);
    cairo_restore(cr);
  }
  cairo_destroy(cr);
  cairo_surface_flush(out);
  return out;
}

std::vector<PopupPicture> composePopups(uintptr_t topId) {
  std::vector<PopupPicture> out;
  std::lock_guard lk(registryMutex());
  std::vector<std::shared_ptr<Window>> todo;
  if (auto t = lookupId(topId)) todo.push_back(t);
  std::lock_guard sl(surfaceMutex());
  while (!todo.empty()) {
    auto w = todo.back();
    todo.pop_back();
    for (uintptr_t c : w->children)
      if (auto ch = lookupId(c); ch && (ch->style & WS_VISIBLE)) todo.push_back(ch);
    const RECT r = w->overlayRect;
    if (!w->overlay || r.right <= r.left || r.bottom <= r.top) continue;
    const POINT o = windowScreenOrigin(*w);
    const RECT c = clientRectOf(*w);
    PopupPicture p;
    p.owner = w->id;
    // With o (100, 50), client offset (1, 1) and r (0, 20, 80, 120), this is (101, 71, 181, 171).
    p.screen = RECT{o.x + c.left + r.left, o.y + c.top + r.top, o.x + c.left + r.right, o.y + c.top + r.bottom};
    p.image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, r.right - r.left, r.bottom - r.top);
    cairo_t* cr = cairo_create(p.image);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    // The callback draws in client coordinates, so this shift brings the overlay's top left corner
    // to the image's (0, 0).
    cairo_translate(cr, -r.left, -r.top);
    w->overlay(cr);
    cairo_destroy(cr);
    cairo_surface_flush(p.image);
    out.push_back(p);
  }
  return out;
}

}  // namespace tavora::win::detail
