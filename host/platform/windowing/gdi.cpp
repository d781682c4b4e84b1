/*
 * Implements a GDI-style drawing interface on cairo image surfaces. Handles are numbers that lead
 * into two process-wide tables, one of device contexts and one of brushes, pens, fonts and
 * bitmaps, both guarded by surfaceMutex. A drawing call looks up its context, opens a short-lived
 * cairo context with begin(), draws with the selected objects and closes it with end(). Window
 * contexts draw on the window's surface and are presented when ReleaseDC or EndPaint gives them
 * back; memory contexts draw on the bitmap selected into them. Where both locks are held together,
 * registryMutex is taken before surfaceMutex.
 */
#include "host/platform/windowing/gdi.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "host/platform/windowing/message_loop.h"
#include "host/platform/windowing/window.h"
#include "host/platform/windowing/window_internal.h"

namespace tavora::win {
namespace detail {
namespace {

enum class ObjKind { Brush, Pen, Font, Bitmap };

// One record serves all kinds, and kind tells which fields count. A hatch of -1 means a solid
// brush. The record owns one reference to bitmap, and selectedIn counts selections made through
// SelectObject, which keep DeleteObject from removing the entry.
struct GdiObject {
  ObjKind kind = ObjKind::Brush;
  bool stock = false;
  bool nullObject = false;  // NULL_BRUSH / NULL_PEN
  COLORREF color = 0;
  int hatch = -1;
  int penWidth = 1;
  FontDescription font;
  cairo_surface_t* bitmap = nullptr;
  int selectedIn = 0;
};

// Selected objects are held as ids, not pointers, and looked up again for each drawing call. The
// struct is copied freely, but the reference in target belongs to the table entry and is dropped
// once, in destroyDc or when another bitmap is selected. window stays 0 for memory contexts and
// for GetDC(nullptr).
struct Dc {
  bool memory = false;
  uintptr_t window = 0;
  cairo_surface_t* target = nullptr;  // referenced
  RECT clip;                          // in target coordinates
  uintptr_t bitmap = 0, brush = 0, pen = 0, font = 0;
  COLORREF textColor = 0;
  COLORREF bkColor = RGB(255, 255, 255);
  int bkMode = OPAQUE;
  POINT pos;
};

// Objects and contexts draw their ids from the one counter next, which only grows, so a brush and
// a context never share a number. Slots of stock that gdi() does not fill stay 0, which reads as a
// null handle.
struct Gdi {
  std::map<uintptr_t, GdiObject> objects;
  std::map<uintptr_t, Dc> dcs;
  uintptr_t next = 0x1000;
  uintptr_t stock[20] = {0};
  uintptr_t defaultBitmap = 0;
};

// Builds the tables and stock objects on first use. Later calls return the same instance, and
// callers hold surfaceMutex while they use it.
Gdi& gdi() {
  static Gdi* g = [] {
    auto* g = new Gdi;  // lives as long as the process
    auto add = [&](int i, ObjKind k, COLORREF c, bool nul) {
      GdiObject o;
      o.kind = k;
      o.stock = true;
      o.color = c;
      o.nullObject = nul;
      if (k == ObjKind::Font) {
        // A negative height is taken by applyFont as the font size itself, here 12, without the
        // cell correction.
        o.font.height = -12;
        o.font.faceName = L"Segoe UI";
        o.font.family = "DejaVu Sans";
      }
      const uintptr_t id = g->next++;
      g->objects[id] = o;
      g->stock[i] = id;
    };
    add(WHITE_BRUSH, ObjKind::Brush, RGB(255, 255, 255), false);
    add(LTGRAY_BRUSH, ObjKind::Brush, RGB(192, 192, 192), false);
    add(GRAY_BRUSH, ObjKind::Brush, RGB(128, 128, 128), false);
    add(DKGRAY_BRUSH, ObjKind::Brush, RGB(64, 64, 64), false);
    add(BLACK_BRUSH, ObjKind::Brush, RGB(0, 0, 0), false);
    add(NULL_BRUSH, ObjKind::Brush, 0, true);
    add(WHITE_PEN, ObjKind::Pen, RGB(255, 255, 255), false);
    add(BLACK_PEN, ObjKind::Pen, RGB(0, 0, 0), false);
    add(NULL_PEN, ObjKind::Pen, 0, true);
    add(DEFAULT_GUI_FONT, ObjKind::Font, 0, false);
    GdiObject bm;
    bm.kind = ObjKind::Bitmap;
    bm.stock = true;
    bm.bitmap = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    g->defaultBitmap = g->next++;
    g->objects[g->defaultBitmap] = bm;
    return g;
  }();
  return *g;
}

// Gives null for 0 or an unknown id. The pointer stays good while other entries come and go, but
// not after its own entry is erased, so use it under surfaceMutex and do not keep it.
GdiObject* obj(uintptr_t id) {
  auto it = gdi().objects.find(id);
  return it == gdi().objects.end() ? nullptr : &it->second;
}
Dc* dc(HDC h) {
  auto it = gdi().dcs.find(reinterpret_cast<uintptr_t>(h));
  return it == gdi().dcs.end() ? nullptr : &it->second;
}

void setColor(cairo_t* cr, COLORREF c) {
  cairo_set_source_rgb(cr, GetRValue(c) / 255.0, GetGValue(c) / 255.0, GetBValue(c) / 255.0);
}

// A cairo context on the DC's target, clipped to its drawing area.
cairo_t* begin(Dc& d) {
  // A context without a target gives null, which the drawing calls turn into a failure result.
  if (!d.target) return nullptr;
  cairo_t* cr = cairo_create(d.target);
  cairo_rectangle(cr, d.clip.left, d.clip.top, d.clip.right - d.clip.left, d.clip.bottom - d.clip.top);
  cairo_clip(cr);
  // Hard pixel edges for lines and fills; applyFont sets text smoothing separately through the
  // font options.
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  return cr;
}

void end(cairo_t* cr) {
  cairo_surface_flush(cairo_get_target(cr));
  cairo_destroy(cr);
}

HDC newDc(Dc d) {
  const uintptr_t id = gdi().next++;
  gdi().dcs[id] = d;
  return reinterpret_cast<HDC>(id);
}

void releaseTarget(Dc& d) {
  if (d.target) cairo_surface_destroy(d.target);
  d.target = nullptr;
}

// A new context puts its stock brush, pen and font in place without counting them, so the count
// may already be 0 here and must not go below it. For stock objects the number has no effect, as
// DeleteObject answers those before reading it.
void unselect(uintptr_t id) {
  if (auto o = obj(id)) {
    if (o->selectedIn > 0) --o->selectedIn;
  }
}

// Works on a copy, since the table entry is gone before the target reference and the selections
// are released. After this the objects that were selected here can be deleted, unless another
// context still holds them.
void destroyDc(uintptr_t id) {
  auto it = gdi().dcs.find(id);
  if (it == gdi().dcs.end()) return;
  Dc d = it->second;
  gdi().dcs.erase(it);
  releaseTarget(d);
  unselect(d.bitmap);
  unselect(d.brush);
  unselect(d.pen);
  unselect(d.font);
}

// Maps a requested face to one of three families by parts of its name. The monospace test comes
// first, and FF_MODERN alone is enough for it. "Courier New" gives DejaVu Sans Mono, "Times New
// Roman" gives DejaVu Serif, and "Segoe UI" falls through to DejaVu Sans.
std::string familyFor(const std::wstring& face, DWORD pitchAndFamily) {
  const std::wstring f = upper(face);
  if (f.find(L"CONSOLAS") != std::wstring::npos || f.find(L"COURIER") != std::wstring::npos ||
      f.find(L"MONO") != std::wstring::npos || (pitchAndFamily & 0xF0) == FF_MODERN)
    return "DejaVu Sans Mono";
  if (f.find(L"TIMES") != std::wstring::npos || f.find(L"GEORGIA") != std::wstring::npos) return "DejaVu Serif";
  return "DejaVu Sans";
}

// Has to run on every new cairo context that handles text, because begin() sets no font. Measuring
// and drawing both come through here, so they share size and font options.
void applyFont(cairo_t* cr, const Dc& d) {
  const GdiObject* o = obj(d.font);
  FontDescription f;
  if (o) f = o->font;
  if (f.family.empty()) f.family = "DejaVu Sans";
  cairo_select_font_face(cr, f.family.c_str(), f.italic ? CAIRO_FONT_SLANT_ITALIC : CAIRO_FONT_SLANT_NORMAL,
                         f.weight >= FW_SEMIBOLD ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  double size = f.height < 0 ? -f.height : (f.height == 0 ? 12.0 : f.height);
  if (f.height > 0) {
    // A positive height is the cell (ascent plus descent).
    cairo_set_font_size(cr, size);
    cairo_font_extents_t fe;
    cairo_font_extents(cr, &fe);
    // Scales the size so that the cell comes out at the requested height. If size 20 measures 25
    // for ascent plus descent, the result is 20 * 20 / 25 = 16.
    if (fe.ascent + fe.descent > 0) size = size * size / (fe.ascent + fe.descent);
  }
  cairo_set_font_size(cr, size);
  cairo_font_options_t* fo = cairo_font_options_create();
  cairo_font_options_set_antialias(fo, CAIRO_ANTIALIAS_GRAY);
  cairo_font_options_set_hint_style(fo, CAIRO_HINT_STYLE_SLIGHT);
  cairo_set_font_options(cr, fo);
  cairo_font_options_destroy(fo);
}

// Fills the current path. A solid brush fills it directly; a hatched one turns the path into a
// clip and draws its lines across the clip's bounds, over the background colour when the mode is
// OPAQUE and over the existing pixels otherwise.
void fillWithBrush(cairo_t* cr, const Dc& d, const GdiObject& b) {
  if (b.nullObject) return;
  if (b.hatch < 0) {
    setColor(cr, b.color);
    cairo_fill(cr);
    return;
  }
  cairo_save(cr);
  cairo_clip(cr);
  double x1, y1, x2, y2;
  cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
  if (d.bkMode == OPAQUE) {
    setColor(cr, d.bkColor);
    cairo_paint(cr);
  }
  setColor(cr, b.color);
  cairo_set_line_width(cr, 1);
  const int step = 8;
  const int L = static_cast<int>(std::floor(x1)), T = static_cast<int>(std::floor(y1));
  const int R = static_cast<int>(std::ceil(x2)), B = static_cast<int>(std::ceil(y2));
  const int span = (R - L) + (B - T);
  // Forward lines keep x + y constant and rise to the right; the others fall to the right. With L
  // = 0, T = 0, B = 8, the forward line for base 8 runs from (8.5, 0) to (0.5, 8).
  auto diag = [&](bool forward) {
    for (int k = -span; k <= span; k += step) {
      const int base = ((L + T) / step) * step + k;
      if (forward) {
        cairo_move_to(cr, base - T + 0.5, T);
        cairo_line_to(cr, base - B + 0.5, B);
      } else {
        cairo_move_to(cr, base + T - (L + T) + L + 0.5, T);
        cairo_line_to(cr, base + B - (L + T) + L + 0.5, B);
      }
    }
  };
  switch (b.hatch) {
    case HS_HORIZONTAL:
    case HS_CROSS:
      // Starts on a multiple of 8 counted from the target's origin, so hatches of adjoining fills
      // meet. For T = 13 the first line is at 8.5, which the clip removes, and the next at 16.5.
      for (int y = (T / step) * step; y < B; y += step) {
        cairo_move_to(cr, L, y + 0.5);
        cairo_line_to(cr, R, y + 0.5);
      }
      if (b.hatch == HS_HORIZONTAL) break;
      // HS_CROSS has its horizontal lines now and goes on to add the vertical ones.
      [[fallthrough]];
    case HS_VERTICAL:
      for (int x = (L / step) * step; x < R; x += step) {
        cairo_move_to(cr, x + 0.5, T);
        cairo_line_to(cr, x + 0.5, B);
      }
      break;
    case HS_FDIAGONAL: diag(false); break;
    case HS_BDIAGONAL: diag(true); break;
    default:
      diag(true);
      diag(false);
      break;
  }
  cairo_stroke(cr);
  cairo_restore(cr);
  cairo_new_path(cr);
}

// Outline and fill of a closed shape built by `path` (pixel-edge coordinates).
template <typename PathFn>
BOOL shape(HDC hdc, PathFn path) {
  std::lock_guard sl(surfaceMutex());
  Dc* d = dc(hdc);
  if (!d) return FALSE;
  cairo_t* cr = begin(*d);
  if (!cr) return FALSE;
  const GdiObject* pen = obj(d->pen);
  const GdiObject* brush = obj(d->brush);
  // Width 0 stands for no outline. Otherwise the path is drawn in by half the width, so that the
  // stroke stays within the given bounds: edges 0 and 10 with a 2 pixel pen give a path from 1 to
  // 9 and ink from 0 to 10.
  const int pw = pen && !pen->nullObject ? std::max(pen->penWidth, 1) : 0;
  if (brush && !brush->nullObject) {
    path(cr, pw / 2.0);
    fillWithBrush(cr, *d, *brush);
  }
  if (pw) {
    // The path is built a second time because filling used it up. The outline goes on last, over
    // the edge of the fill.
    path(cr, pw / 2.0);
    cairo_set_line_width(cr, pw);
    setColor(cr, pen->color);
    cairo_stroke(cr);
  }
  end(cr);
  return TRUE;
}

// Joins four quarter arcs clockwise from the top right; cairo adds the straight sides between
// them. Radii are cut to half a side, so rx = 10 on a shape 10 wide becomes 5. With no radius left
// it is a plain rectangle.
void roundedPath(cairo_t* cr, double l, double t, double r, double b, double rx, double ry) {
  rx = std::min(rx, (r - l) / 2);
  ry = std::min(ry, (b - t) / 2);
  if (rx <= 0 || ry <= 0) {
    cairo_rectangle(cr, l, t, r - l, b - t);
    return;
  }
  cairo_new_sub_path(cr);
  auto corner = [&](double cx, double cy, double a1, double a2) {
    cairo_save(cr);
    cairo_translate(cr, cx, cy);
    cairo_scale(cr, rx, ry);
    cairo_arc(cr, 0, 0, 1, a1, a2);
    // Undoes the scale but keeps the arc, so the later stroke has the same width all round.
    cairo_restore(cr);
  };
  corner(r - rx, t + ry, -M_PI / 2, 0);
  corner(r - rx, b - ry, 0, M_PI / 2);
  corner(l + rx, b - ry, M_PI / 2, M_PI);
  corner(l + rx, t + ry, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

}  // namespace

}  // namespace detail

using namespace detail;

// Takes the window's invalid area, opens a context, cuts its clip to that area and then asks the
// procedure to erase the background. The registry lock is let go before GetDC, which takes it
// itself. No lock is held here during SendMessage, because the handler may draw through the same
// context.
HDC BeginPaint(HWND hwnd, PAINTSTRUCT* ps) {
  if (!ps) return nullptr;
  RECT paint{};
  bool erase = false;
  {
    std::lock_guard lk(registryMutex());
    auto w = lookup(hwnd);
    if (!w) return nullptr;
    erase = takeInvalid(w->id, &paint);
  }
  HDC hdc = GetDC(hwnd);
  if (!hdc) return nullptr;
  {
    std::lock_guard sl(surfaceMutex());
    if (Dc* d = dc(hdc)) {
      d->clip.left = std::max(d->clip.left, paint.left);
      d->clip.top = std::max(d->clip.top, paint.top);
      d->clip.right = std::min(d->clip.right, paint.right);
      d->clip.bottom = std::min(d->clip.bottom, paint.bottom);
      // An area outside the surface becomes an empty clip instead of one with a negative size.
      if (d->clip.right < d->clip.left) d->clip.right = d->clip.left;
      if (d->clip.bottom < d->clip.top) d->clip.bottom = d->clip.top;
    }
  }
  ps->hdc = hdc;
  ps->rcPaint = paint;
  // fErase stays TRUE when the background is still to be erased by the procedure.
  ps->fErase = erase && !SendMessage(hwnd, WM_ERASEBKGND, reinterpret_cast<WPARAM>(hdc), 0) ? TRUE : FALSE;
  return hdc;
}

BOOL EndPaint(HWND hwnd, const PAINTSTRUCT* ps) {
  if (!ps || !ps->hdc) return FALSE;
  ReleaseDC(hwnd, ps->hdc);
  return TRUE;
}

// Hands out a context that covers the whole surface of the window. It takes its own reference, so
// the surface outlives the window's hold on it until the context is released. A null hwnd gets the
// 1 by 1 default bitmap, enough for measuring text.
HDC GetDC(HWND hwnd) {
  Dc d;
  if (hwnd) {
    std::lock_guard lk(registryMutex());
    auto w = lookup(hwnd);
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return nullptr;
    }
    std::lock_guard sl(surfaceMutex());
    if (!w->surface) return nullptr;
    d.window = w->id;
    d.target = cairo_surface_reference(w->surface);
    d.clip = RECT{0, 0, cairo_image_surface_get_width(w->surface), cairo_image_surface_get_height(w->surface)};
  } else {
    d.clip = RECT{0, 0, 1, 1};
  }
  // Taken afresh, since the block above has already let both locks go.
  std::lock_guard sl(surfaceMutex());
  gdi();
  d.brush = gdi().stock[WHITE_BRUSH];
  d.pen = gdi().stock[BLACK_PEN];
  d.font = gdi().stock[DEFAULT_GUI_FONT];
  if (!hwnd) {
    d.target = cairo_surface_reference(obj(gdi().defaultBitmap)->bitmap);
  }
  return newDc(d);
}

// Ends a window context and, with a display active, presents the top-level window it belongs to.
// The window comes from the context itself, not from the hwnd argument. Memory contexts are
// refused with 0; they end through DeleteDC.
int ReleaseDC(HWND hwnd, HDC hdc) {
  uintptr_t window = 0;
  {
    std::lock_guard sl(surfaceMutex());
    Dc* d = dc(hdc);
    if (!d || d->memory) return 0;
    window = d->window;
    destroyDc(reinterpret_cast<uintptr_t>(hdc));
  }
  (void)hwnd;
  // surfaceMutex is free again by now, which keeps the lock order, and presentWindow runs with
  // neither lock held by this function.
  if (window && displayActive()) {
    uintptr_t top = 0;
    {
      std::lock_guard lk(registryMutex());
      top = topLevelOf(window);
    }
    if (top) presentWindow(top);
  }
  return 1;
}

// Starts on the shared 1 by 1 default bitmap, so select a bitmap of the wanted size before
// drawing; SelectObject then widens the clip to match.
HDC CreateCompatibleDC(HDC) {
  std::lock_guard sl(surfaceMutex());
  Dc d;
  d.memory = true;
  d.bitmap = gdi().defaultBitmap;
  d.target = cairo_surface_reference(obj(d.bitmap)->bitmap);
  d.clip = RECT{0, 0, 1, 1};
  d.brush = gdi().stock[WHITE_BRUSH];
  d.pen = gdi().stock[BLACK_PEN];
  d.font = gdi().stock[DEFAULT_GUI_FONT];
  return newDc(d);
}

// Drops the context without presenting anything. Its bitmap, brush, pen and font are unselected,
// so delete the context before the objects, or select others first.
BOOL DeleteDC(HDC hdc) {
  std::lock_guard sl(surfaceMutex());
  if (!dc(hdc)) return FALSE;
  destroyDc(reinterpret_cast<uintptr_t>(hdc));
  return TRUE;
}

namespace {
// Takes over the surface in either case: it goes into the table, or it is destroyed when its
// status shows an error. Callers therefore must not touch it afterwards.
HBITMAP addBitmap(cairo_surface_t* s) {
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  std::lock_guard sl(surfaceMutex());
  GdiObject o;
  o.kind = ObjKind::Bitmap;
  o.bitmap = s;
  const uintptr_t id = gdi().next++;
  gdi().objects[id] = o;
  return reinterpret_cast<HBITMAP>(id);
}
}  // namespace

HBITMAP CreateCompatibleBitmap(HDC, int width, int height) {
  if (width < 1 || height < 1 || width > 32767 || height > 32767) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
    cairo_t* cr = cairo_create(s);
    // A new ARGB32 surface is transparent; painting makes it opaque black.
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
  }
  return addBitmap(s);
}

HBITMAP CreateBitmapFromBgra(int width, int height, const void* pixels, int stride) {
  // The size limits are tested before width * 4 is computed, so the product cannot overflow. A
  // stride shorter than one row is refused, as the copy would run into the next one.
  if (!pixels || width < 1 || height < 1 || width > 32767 || height > 32767 || stride < width * 4) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
    cairo_surface_flush(s);
    unsigned char* dst = cairo_image_surface_get_data(s);
    const int ds = cairo_image_surface_get_stride(s);
    for (int y = 0; y < height; ++y) {
      auto* row = reinterpret_cast<uint32_t*>(dst + y * ds);
      std::memcpy(row, static_cast<const unsigned char*>(pixels) + static_cast<size_t>(y) * stride, width * 4);
      // The alpha of the input is ignored and set to 255, so the pixels count as opaque when cairo
      // uses the bitmap as a source.
      for (int x = 0; x < width; ++x) row[x] |= 0xFF000000u;
    }
    cairo_surface_mark_dirty(s);
  }
  return addBitmap(s);
}

// Puts the object into the slot for its kind and returns the previous one, which callers select
// back when done. Null means an unknown handle, or a bitmap meant for a window context.
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ object) {
  std::lock_guard sl(surfaceMutex());
  Dc* d = dc(hdc);
  const uintptr_t id = reinterpret_cast<uintptr_t>(object);
  GdiObject* o = obj(id);
  if (!d || !o) return nullptr;
  uintptr_t* slot = nullptr;
  switch (o->kind) {
    case ObjKind::Brush: slot = &d->brush; break;
    case ObjKind::Pen: slot = &d->pen; break;
    case ObjKind::Font: slot = &d->font; break;
    case ObjKind::Bitmap:
      if (!d->memory) return nullptr;
      slot = &d->bitmap;
      // The object's own reference keeps the surface alive even when the same bitmap is selected
      // again. The clip starts over at the full size of the bitmap.
      releaseTarget(*d);
      d->target = cairo_surface_reference(o->bitmap);
      d->clip = RECT{0, 0, cairo_image_surface_get_width(o->bitmap), cairo_image_surface_get_height(o->bitmap)};
      break;
  }
  const uintptr_t prev = *slot;
  *slot = id;
  // Counting up before down leaves the count as it was when an object replaces itself: 1, 2, 1.
  ++o->selectedIn;
  unselect(prev);
  return reinterpret_cast<HGDIOBJ>(prev);
}

// Stock objects report success and stay. For a bitmap this gives up the table's reference to the
// surface.
BOOL DeleteObject(HGDIOBJ object) {
  std::lock_guard sl(surfaceMutex());
  const uintptr_t id = reinterpret_cast<uintptr_t>(object);
  GdiObject* o = obj(id);
  if (!o) return FALSE;
  if (o->stock) return TRUE;
  if (o->selectedIn > 0) return FALSE;  // as GDI: a selected object stays
  if (o->bitmap) cairo_surface_destroy(o->bitmap);
  gdi().objects.erase(id);
  return TRUE;
}

HGDIOBJ GetStockObject(int which) {
  std::lock_guard sl(surfaceMutex());
  if (which < 0 || which >= 20) return nullptr;
  return reinterpret_cast<HGDIOBJ>(gdi().stock[which]);
}

namespace {
HGDIOBJ addObject(GdiObject o) {
  std::lock_guard sl(surfaceMutex());
  const uintptr_t id = gdi().next++;
  gdi().objects[id] = o;
  return reinterpret_cast<HGDIOBJ>(id);
}
}  // namespace

HBRUSH CreateSolidBrush(COLORREF color) {
  GdiObject o;
  o.kind = ObjKind::Brush;
  o.color = color & 0xFFFFFF;
  return addObject(o);
}

// Styles outside the range give null, so fillWithBrush meets only known patterns.
HBRUSH CreateHatchBrush(int style, COLORREF color) {
  if (style < HS_HORIZONTAL || style > HS_DIAGCROSS) return nullptr;
  GdiObject o;
  o.kind = ObjKind::Brush;
  o.color = color & 0xFFFFFF;
  o.hatch = style;
  return addObject(o);
}

// Only PS_NULL is told apart; other styles draw as a solid line. A width of 0 or less becomes 1.
HPEN CreatePen(int style, int width, COLORREF color) {
  GdiObject o;
  o.kind = ObjKind::Pen;
  o.color = color & 0xFFFFFF;
  o.penWidth = std::max(width, 1);
  o.nullObject = style == PS_NULL;
  return addObject(o);
}

// Unnamed parameters have no effect. The requested face name is kept for DescribeFont, while
// family holds what is really drawn.
HFONT CreateFont(int height, int, int, int, int weight, DWORD italic, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD,
                 DWORD pitchAndFamily, const wchar_t* faceName) {
  GdiObject o;
  o.kind = ObjKind::Font;
  o.font.height = height;
  o.font.weight = weight == 0 ? FW_NORMAL : weight;
  o.font.italic = italic != 0;
  o.font.faceName = faceName ? faceName : L"";
  o.font.family = familyFor(o.font.faceName, pitchAndFamily);
  return addObject(o);
}

bool DescribeFont(HFONT font, FontDescription* out) {
  std::lock_guard sl(surfaceMutex());
  GdiObject* o = obj(reinterpret_cast<uintptr_t>(font));
  if (!o || o->kind != ObjKind::Font || !out) return false;
  *out = o->font;
  return true;
}

// Answers for bitmaps alone and returns the number of bytes written; other kinds, or a buffer
// smaller than BITMAP, give 0.
int GetObject(HGDIOBJ object, int size, void* out) {
  std::lock_guard sl(surfaceMutex());
  GdiObject* o = obj(reinterpret_cast<uintptr_t>(object));
  if (!o || o->kind != ObjKind::Bitmap || !out || size < static_cast<int>(sizeof(BITMAP))) return 0;
  BITMAP b;
  b.bmWidth = cairo_image_surface_get_width(o->bitmap);
  b.bmHeight = cairo_image_surface_get_height(o->bitmap);
  b.bmWidthBytes = cairo_image_surface_get_stride(o->bitmap);
  std::memcpy(out, &b, sizeof b);
  return sizeof b;
}

// Makes setters that return the former value, so that it can be put back. An unknown context gives
// 0, which as a colour also reads as black.
#define DC_FIELD(fn, field, type)                  \
  type fn(HDC hdc, type value) {                   \
    std::lock_guard sl(surfaceMutex());            \
    Dc* d = dc(hdc);                               \
    if (!d) return 0;                              \
    type old = d->field;                           \
    d->field = value;                              \
    return old;                                    \
  }
DC_FIELD(SetTextColor, textColor, COLORREF)
DC_FIELD(SetBkColor, bkColor, COLORREF)
DC_FIELD(SetBkMode, bkMode, int)
#undef DC_FIELD

int GetClipBox(HDC hdc, RECT* rect) {
  std::lock_guard sl(surfaceMutex());
  Dc* d = dc(hdc);
  if (!d || !rect) return 0;
  *rect = d->clip;
  // The same answer comes back for an empty clip, so test the rectangle itself.
  return 2;
}

int FillRect(HDC hdc, const RECT* rect, HBRUSH brush) {
  if (!rect) return 0;
  std::lock_guard sl(surfaceMutex());
  Dc* d = dc(hdc);
  GdiObject* b = obj(reinterpret_cast<uintptr_t>(brush));
  if (!d || !b || b->kind != ObjKind::Brush) return 0;
  cairo_t* cr = begin(*d);
  if (!cr) return 0;
  // Right and bottom are exclusive: 0 to 10 covers pixels 0 to 9.
  cairo_rectangle(cr, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top);
  fillWithBrush(cr, *d, *b);
  end(cr);
  return 1;
}

int FrameRect(HDC hdc, const RECT* rect, HBRUSH brush) {
  if (!rect) return 0;
  std::lock_guard sl(surfaceMutex());
  Dc* d = dc(hdc);
  GdiObject* b = obj(reinterpret_cast<uintptr_t>(brush));
  if (!d || !b || b->kind != ObjKind::Brush) return 0;
  cairo_t* cr = begin(*d);
  if (!cr) return 0;
  setColor(cr, b->color);
  cairo_set_line_width(cr, 1);
  // Half a pixel in from the edges, the line covers whole pixels inside the rectangle: for 0 to 10
  // it runs from 0.5 to 9.5 and inks columns 0 and 9. Of the brush only the colour is used, not
  // the hatch.
  cairo_rectangle(cr, rect->left + 0.5, rect->top + 0.5, rect->right - rect->left - 1, rect->bottom - rect->top - 1);
  cairo_stroke(cr);
  end(cr);
  return 1;
}

BOOL RoundRect(HDC hdc, int l, int t, int r, int b, int ew, int eh) {
  // ew and eh are the full width and height of the corner ellipse, hence the halves; h is the
  // inset that shape() passes.
  return shape(hdc, [=](cairo_t* cr, double h) { roundedPath(cr, l + h, t + h, r - h, b - h, ew / 2.0, eh / 2.0); });
}

BOOL Ellipse(HDC hdc, int l, int t, int r, int b) {
  return shape(hdc, [=](cairo_t* cr, double h) {
    const double rx = (r - l) / 2.0 - h, ry = (b - t) / 2.0 - h;
    // When the outline takes up the whole size, the path stays empty and nothing is drawn.
    if (rx <= 0 || ry <= 0) return;
    cairo_save(cr);
    cairo_translate(cr, (l + r) / 2.0, (t + b) / 2.0);
    cairo_scale(cr, rx, ry);
    cairo_new_sub_path(cr);
    cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
    cairo_restore(cr);
  });
}

BOOL MoveToEx(HDC hdc, int x, int y, POINT* previous) {
  std::lock_guard sl(surfaceMutex());
  Dc* d = dc(hdc);
  if (!d) return FALSE;
  if (previous) *previous = d->pos;
  d->pos = POINT{x, y};
  return TRUE;
}

BOOL LineTo(HDC hdc, int x, int y) {
  std::lock_guard sl(surfaceMutex());
  Dc* d = dc(hdc);
  if (!d) return FALSE;
  const GdiObject* pen = obj(d->pen);
  cairo_t* cr = begin(*d);
  if (!cr) return FALSE;
  if (pen && !pen->nullObject) {
    const int w = std::max(pen->penWidth, 1);
    const double off = (w % 2) ? 0.5 : 0.0;
    // GDI leaves out the end point; a pixel-centred line of the same cells.
    double x0 = d->pos.x + off, y0 = d->pos.y + off, x1 = x + off, y1 = y + off;
    if (x1 > x0) x1 -= 0.5; else if (x1 < x0) x1 += 0.5;
    if (y1 > y0) y1 -= 0.5; else if (y1 < y0) y1 += 0.5;
    // For straight lines the start moves back half a pixel, so that its cell is covered in full.
    // From (2, 5) to (6, 5) with width 1, x runs from 2.5 to 6.5, then from 2.0 to 6.0, at y =
    // 5.5: pixels 2 to 5, without the end point.
    if (d->pos.y == y) { x0 -= (x > d->pos.x ? 0.5 : -0.5); }
    if (d->pos.x == x) { y0 -= (y > d->pos.y ? 0.5 : -0.5); }
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    cairo_move_to(cr, x0, y0);
    cairo_line_to(cr, x1, y1);
    cairo_set_line_width(cr, w);
    setColor(cr, pen->color);
    cairo_stroke(cr);
  }
  end(cr);
  // The position moves on even with a null pen, so chained calls continue from here.
  d->pos = POINT{x, y};
  return TRUE;
}

namespace {
// Reads one 0xAARRGGBB word and reorders it, without alpha, into a COLORREF: 0xFFFF8000 becomes
// RGB(255, 128, 0). Coordinates outside the surface give CLR_INVALID.
COLORREF pixelOf(cairo_surface_t* s, int x, int y) {
  if (!s || x < 0 || y < 0 || x >= cairo_image_surface_get_width(s) || y >= cairo_image_surface_get_height(s))
    return CLR_INVALID;
  cairo_surface_flush(s);
  const auto* row = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(s) +
                                                      y * cairo_image_surface_get_stride(s));
  const uint32_t p = row[x];
  return RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF);
}
}  // namespace

namespace {
// x and y are the top left of the text cell, while cairo wants the baseline, hence the added
// ascent. In OPAQUE mode the cell is filled first, since filling later would cover the glyphs.
void drawTextLine(cairo_t* cr, const Dc& d, double x, double y, const std::string& utf8) {
  cairo_font_extents_t fe;
  cairo_font_extents(cr, &fe);
  cairo_text_extents_t te;
  cairo_text_extents(cr, utf8.c_str(), &te);
  if (d.bkMode == OPAQUE) {
    cairo_rectangle(cr, x, y, std::ceil(te.x_advance), std::ceil(fe.ascent + fe.descent));
    setColor(cr, d.bkColor);
    cairo_fill(cr);
  }
  setColor(cr, d.textColor);
  cairo_move_to(cr, x, y + std::round(fe.ascent));
  cairo_show_text(cr, utf8.c_str());
}

// A negative length means zero-terminated text; otherwise exactly that many characters are taken,
// so the buffer must hold them.
std::wstring slice(const wchar_t* text, int length) {
  if (!text) return {};
  return length < 0 ? std::wstring(text) : std::wstring(text, static_cast<size_t>(length));
}
}  // namespace

BOOL TextOut(HDC hdc, int x, int y, const wchar_t* text, int length) {
  std::lock_guard sl(surfaceMutex());
  Dc* d = dc(hdc);
  if (!d) return FALSE;
  cairo_t* cr = begin(*d);
  if (!cr) return FALSE;
  applyFont(cr, *d);
  drawTextLine(cr, *d, x, y, toUtf8(slice(text, length)));
  end(cr);
  return TRUE;
}

namespace {
// Measures on a scratch surface, so a DC without a target measures too.
void measure(const Dc& d, const std::string& s, double* width, double* height, double* ascent) {
  cairo_surface_t* scratch = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(scratch);
  applyFont(cr, d);
  cairo_font_extents_t fe;
  cairo_font_extents(cr, &fe);
  cairo_text_extents_t te;
  cairo_text_extents(cr, s.c_str(), &te);
  *width = te.x_advance;
  *height = fe.ascent + fe.descent;
  if (ascent) *ascent = fe.ascent;
  cairo_destroy(cr);
  cairo_surface_destroy(scratch);
}
}  // namespace

BOOL GetTextExtentPoint32(HDC hdc, const wchar_t* text, int length, SIZE* size) {
  std::lock_guard sl(surfaceMutex());
  Dc* d = dc(hdc);
  if (!d || !size) return FALSE;
  double w = 0, h = 0;
  measure(*d, toUtf8(slice(text, length)), &w, &h, nullptr);
  // Rounded up, so that a box of this size holds the full advance.
  size->cx = static_cast<LONG>(std::ceil(w));
  size->cy = static_cast<LONG>(std::ceil(h));
  return TRUE;
}

BOOL GetTextMetrics(HDC hdc, TEXTMETRIC* tm) {
  std::lock_guard sl(surfaceMutex());
  Dc* d = dc(hdc);
  if (!d || !tm) return FALSE;
  double w = 0, h = 0, a = 0;
  measure(*d, "x", &w, &h, &a);
  tm->tmHeight = static_cast<LONG>(std::ceil(h));
  tm->tmAscent = static_cast<LONG>(std::round(a));
  // Taken as the difference, so that ascent and descent add up to the height: 13.9 and 11.2 give
  // 14, 11 and 3.
  tm->tmDescent = tm->tmHeight - tm->tmAscent;
  tm->tmAveCharWidth = static_cast<LONG>(std::round(w));
  return TRUE;
}

// Splits the text at newlines, measures the lines, then either reports the size or draws. Long
// lines are not wrapped. Text ending in a newline has an empty last line that counts towards the
// height, and empty text counts as one line.
int DrawText(HDC hdc, const wchar_t* text, int length, RECT* rect, UINT format) {
  if (!rect) return 0;
  const std::wstring all = slice(text, length);
  std::vector<std::wstring> lines;
  if (format & DT_SINGLELINE) {
    std::wstring one = all;
    std::replace(one.begin(), one.end(), L'\n', L' ');
    lines.push_back(one);
  } else {
    size_t start = 0;
    for (;;) {
      const size_t nl = all.find(L'\n', start);
      lines.push_back(all.substr(start, nl == std::wstring::npos ? std::wstring::npos : nl - start));
      if (nl == std::wstring::npos) break;
      start = nl + 1;
    }
  }
  std::lock_guard sl(surfaceMutex());
  Dc* d = dc(hdc);
  if (!d) return 0;
  double lineH = 0, maxW = 0;
  std::vector<double> widths;
  for (auto& l : lines) {
    double w = 0, h = 0;
    measure(*d, toUtf8(l), &w, &h, nullptr);
    widths.push_back(w);
    lineH = std::max(lineH, h);
    maxW = std::max(maxW, w);
  }
  const int total = static_cast<int>(std::ceil(lineH * lines.size()));
  // Measuring only: moves the right and bottom edges and draws nothing.
  if (format & DT_CALCRECT) {
    rect->right = rect->left + static_cast<LONG>(std::ceil(maxW));
    rect->bottom = rect->top + total;
    return total;
  }
  cairo_t* cr = begin(*d);
  if (!cr) return 0;
  if (!(format & DT_NOCLIP)) {
    cairo_rectangle(cr, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top);
    cairo_clip(cr);
  }
  applyFont(cr, *d);
  double y = rect->top;
  // Vertical placement applies to single lines. With a height of 30 and a line of 14 the text
  // starts 8 below the top. DT_BOTTOM is tested later and so wins over DT_VCENTER, as DT_RIGHT
  // does over DT_CENTER below.
  if ((format & DT_SINGLELINE) && (format & DT_VCENTER)) y = rect->top + std::floor((rect->bottom - rect->top - lineH) / 2);
  if ((format & DT_SINGLELINE) && (format & DT_BOTTOM)) y = rect->bottom - lineH;
  for (size_t i = 0; i < lines.size(); ++i) {
    double x = rect->left;
    if (format & DT_CENTER) x = rect->left + std::floor((rect->right - rect->left - widths[i]) / 2);
    if (format & DT_RIGHT) x = rect->right - widths[i];
    // Rounds for drawing but adds up the exact height, so errors do not pile up: lines of 13.5
    // from 0 land at 0, 14 and 27.
    drawTextLine(cr, *d, x, std::round(y), toUtf8(lines[i]));
    y += lineH;
  }
  end(cr);
  return total;
}

BOOL BitBlt(HDC dst, int x, int y, int width, int height, HDC src, int srcX, int srcY, DWORD rop) {
  // Equal sizes make the scale 1, so pixels are copied unchanged.
  return StretchBlt(dst, x, y, width, height, src, srcX, srcY, width, height, rop);
}

BOOL StretchBlt(HDC dst, int x, int y, int width, int height, HDC src, int srcX, int srcY, int srcWidth,
                int srcHeight, DWORD rop) {
  if (rop != SRCCOPY || srcWidth == 0 || srcHeight == 0) return FALSE;
  uintptr_t presentTop = 0;
  {
    std::lock_guard sl(surfaceMutex());
    Dc* d = dc(dst);
    Dc* s = dc(src);
    if (!d || !s || !s->target) return FALSE;
    cairo_t* cr = begin(*d);
    if (!cr) return FALSE;
    cairo_rectangle(cr, x, y, width, height);
    // Keeps the paint within the target rectangle. Without it, SOURCE would also replace pixels
    // around the copied block.
    cairo_clip(cr);
    // The order matters: after move and scale, source pixel (srcX, srcY) lands on (x, y).
    // Stretching 20 pixels to 40 gives a scale of 2, so srcX + 5 lands on x + 10.
    cairo_translate(cr, x, y);
    cairo_scale(cr, static_cast<double>(width) / srcWidth, static_cast<double>(height) / srcHeight);
    cairo_set_source_surface(cr, s->target, -srcX, -srcY);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    end(cr);
    presentTop = d->window;
  }
  (void)presentTop;  // window contexts are presented when released
  return TRUE;
}

// Copies rows of uncompressed 32-bit pixels into a bitmap and returns how many were written. The
// shared default bitmap is refused. bits points at the row for startScan, not at scan 0, which is
// why the source offset uses i.
int SetDIBits(HDC, HBITMAP bitmap, UINT startScan, UINT lines, const void* bits, const BITMAPINFO* info, UINT) {
  if (!bits || !info || info->bmiHeader.biBitCount != 32 || info->bmiHeader.biCompression != BI_RGB) return 0;
  std::lock_guard sl(surfaceMutex());
  GdiObject* o = obj(reinterpret_cast<uintptr_t>(bitmap));
  if (!o || o->kind != ObjKind::Bitmap || o->stock) return 0;
  cairo_surface_t* s = o->bitmap;
  const int bw = cairo_image_surface_get_width(s), bh = cairo_image_surface_get_height(s);
  const int srcW = info->bmiHeader.biWidth;
  const bool topDown = info->bmiHeader.biHeight < 0;
  const int srcH = std::abs(info->bmiHeader.biHeight);
  if (srcW <= 0) return 0;
  cairo_surface_flush(s);
  unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  const int w = std::min(srcW, bw);
  int copied = 0;
  for (UINT i = 0; i < lines; ++i) {
    const int scan = static_cast<int>(startScan + i);  // scan 0 is the bottom row of a bottom-up DIB
    if (scan >= srcH) break;
    // For a bottom-up image 10 rows high, scan 0 goes to row 9 and scan 9 to row 0. Rows beyond
    // the bitmap are skipped and not counted.
    const int row = topDown ? scan : srcH - 1 - scan;
    if (row < 0 || row >= bh) continue;
    const auto* src = static_cast<const uint32_t*>(bits) + static_cast<size_t>(i) * srcW;
    auto* dstRow = reinterpret_cast<uint32_t*>(data + row * stride);
    for (int x = 0; x < w; ++x) dstRow[x] = src[x] | 0xFF000000u;
    ++copied;
  }
  cairo_surface_mark_dirty(s);
  return copied;
}

bool WriteBitmapPng(HBITMAP bitmap, const std::string& path) {
  std::lock_guard sl(surfaceMutex());
  GdiObject* o = obj(reinterpret_cast<uintptr_t>(bitmap));
  if (!o || o->kind != ObjKind::Bitmap) return false;
  return cairo_surface_write_to_png(o->bitmap, path.c_str()) == CAIRO_STATUS_SUCCESS;
}

COLORREF BitmapPixel(HBITMAP bitmap, int x, int y) {
  std::lock_guard sl(surfaceMutex());
  GdiObject* o = obj(reinterpret_cast<uintptr_t>(bitmap));
  if (!o || o->kind != ObjKind::Bitmap) return CLR_INVALID;
  return pixelOf(o->bitmap, x, y);
}

bool WriteWindowPng(HWND hwnd, const std::string& path) {
  // composeWindow is called without surfaceMutex held, and the surface it returns has to be
  // destroyed here.
  cairo_surface_t* s = composeWindow(reinterpret_cast<uintptr_t>(hwnd));
  if (!s) return false;
  const bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  return ok;
}

// Fills pixels row by row from the top: with a width of 100, the pixel at (3, 2) is entry 203. On
// failure the outputs are left alone; otherwise all three pointers must be valid.
bool CaptureWindowPixels(HWND hwnd, int* width, int* height, std::vector<COLORREF>* pixels) {
  cairo_surface_t* s = composeWindow(reinterpret_cast<uintptr_t>(hwnd));
  if (!s) return false;
  const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
  pixels->assign(static_cast<size_t>(w) * h, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) (*pixels)[static_cast<size_t>(y) * w + x] = pixelOf(s, x, y);
  *width = w;
  *height = h;
  cairo_surface_destroy(s);
  return true;
}

}  // namespace tavora::win
