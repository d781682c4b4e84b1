/*
 * Keeps each window's rectangle, style bits and invalid area in the registry, and derives client
 * areas, screen positions and surfaces from them. The public calls change a record under
 * registryMutex; those that send messages or call the presenter do so after letting the lock go,
 * because a window procedure may call back into this layer. MoveWindow and SetWindowPos share
 * placeWindow, while displayGeometry and displayIconic carry changes the other way, from the
 * display into the registry. Client sizes come from clientRectOf, so the surface, the clipping of
 * invalid areas and the mouse coordinates agree with one another.
 */
#include <algorithm>
#include <cwctype>

#include "host/platform/windowing/controls.h"
#include "host/platform/windowing/message_loop_internal.h"
#include "host/platform/windowing/window.h"
#include "host/platform/windowing/window_internal.h"

// Window geometry: placement, show state and stacking, client areas and
// coordinates, invalidation, the scroll bar's numbers and DPI.

namespace tavora::win {
namespace detail {

// Call it after w.rect has its new value and with registryMutex held: the size comes from
// clientRectOf. The old picture is copied to the top-left corner, so it is cropped when the window
// shrinks and bordered with white where it grows.
void createSurface(Window& w) {
  const RECT c = clientRectOf(w);
  // A window squeezed to an empty client area still gets a surface of one pixel by one.
  const int cw = std::max<int>(1, c.right - c.left);
  const int ch = std::max<int>(1, c.bottom - c.top);
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, cw, ch);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_destroy(cr);
  // Until it is stored in w.surface the new surface is private, so the lock need cover only the
  // copy and the swap.
  std::lock_guard sl(surfaceMutex());
  if (w.surface) {
    // Keep what was drawn; the window repaints anyway.
    cairo_t* c2 = cairo_create(s);
    cairo_set_source_surface(c2, w.surface, 0, 0);
    cairo_paint(c2);
    cairo_destroy(c2);
    // The old surface goes while the lock is held, so a pointer read from w.surface must not be
    // used after surfaceMutex is released.
    cairo_surface_destroy(w.surface);
  }
  w.surface = s;
}

// The rectangle is in client coordinates and null means the whole client area. It is clipped
// first: in a client area of 200 by 100, {-10, 20, 250, 60} becomes {0, 20, 200, 60}.
void invalidateLocked(Window& w, const RECT* r, bool erase) {
  RECT c = clientRectOf(w);
  RECT full{0, 0, c.right - c.left, c.bottom - c.top};
  RECT add = r ? *r : full;
  add.left = std::max<LONG>(add.left, 0);
  add.top = std::max<LONG>(add.top, 0);
  add.right = std::min(add.right, full.right);
  add.bottom = std::min(add.bottom, full.bottom);
  // Nothing left after clipping: the erase flag stays as it was and no thread is woken.
  if (add.right <= add.left || add.bottom <= add.top) return;
  if (!w.invalid) {
    w.invalidRect = add;
  } else {
    // One bounding rectangle is kept, not a list of areas: {0, 0, 10, 10} and {90, 90, 100, 100}
    // together give {0, 0, 100, 100}.
    w.invalidRect.left = std::min(w.invalidRect.left, add.left);
    w.invalidRect.top = std::min(w.invalidRect.top, add.top);
    w.invalidRect.right = std::max(w.invalidRect.right, add.right);
    w.invalidRect.bottom = std::max(w.invalidRect.bottom, add.bottom);
  }
  w.invalid = true;
  // A request to erase sticks until the area is taken or validated; a later call without erase
  // does not cancel it.
  w.erase = w.erase || erase;
  // No message is queued for an invalid area, so whoever waits on the queue has to be woken to
  // notice it.
  if (auto q = queueOf(w.thread)) q->cv.notify_all();
}

namespace {

// Changes position and size; sends WM_SIZE/WM_MOVE as needed.
BOOL placeWindow(HWND hwnd, int x, int y, int cx, int cy, bool move, bool size, bool repaint) {
  // These record real changes, so that placing a window where it already is sends neither WM_SIZE
  // nor WM_MOVE.
  bool sized = false, moved = false;
  // A combo box can get a height other than the one asked for, so this comes before cy is compared
  // with the old size.
  if (size) cy = adjustControlHeight(hwnd, cy);
  RECT client{};
  {
    std::lock_guard lk(registryMutex());
    auto w = lookup(hwnd);
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    RECT r = w->rect;
    if (move) {
      moved = r.left != x || r.top != y;
      // The size is saved before the corner changes: {10, 10, 110, 60} moved to 30, 40 becomes
      // {30, 40, 130, 90}.
      const LONG wd = r.right - r.left, ht = r.bottom - r.top;
      r.left = x;
      r.top = y;
      r.right = x + wd;
      r.bottom = y + ht;
    }
    if (size) {
      // Negative sizes become zero, which keeps right and bottom from lying before left and top.
      cx = std::max(cx, 0);
      cy = std::max(cy, 0);
      sized = (r.right - r.left) != cx || (r.bottom - r.top) != cy;
      // Counted from the corner the move has just set, so the move has to be applied before the
      // size.
      r.right = r.left + cx;
      r.bottom = r.top + cy;
    }
    // Stored before the next two calls, because both read the window's size back out of this
    // rectangle.
    w->rect = r;
    if (sized) createSurface(*w);
    if (sized || repaint) invalidateLocked(*w, nullptr, true);
    // Copied out for the WM_SIZE below, since the record may not be read once the lock is gone.
    client = clientRectOf(*w);
  }
  // The message carries the client size, not the window's: a window of 100 by 50 with a border
  // reports 98 by 48.
  if (sized)
    SendMessage(hwnd, WM_SIZE, SIZE_RESTORED,
                MAKELPARAM(static_cast<WORD>(client.right - client.left), static_cast<WORD>(client.bottom - client.top)));
  if (moved) SendMessage(hwnd, WM_MOVE, 0, 0);
  notifyPresenter(reinterpret_cast<uintptr_t>(hwnd));
  return TRUE;
}

}  // namespace

// One pixel at every DPI; clientRectOf takes it off all four sides.
int borderWidth(const Window& w) { return (w.style & WS_BORDER) ? 1 : 0; }
// A combo box's WS_VSCROLL belongs to its drop-down list, never its field.
bool hasOwnVerticalBar(const Window& w) {
  if (!(w.style & WS_VSCROLL)) return false;
  // Without a class record the style bit alone decides.
  if (!w.cls) return true;
  std::wstring name = w.cls->name;
  // A local copy is put in upper case, so the class matches however its name was spelled when
  // registered.
  for (auto& c : name) c = static_cast<wchar_t>(std::towupper(c));
  return name != L"COMBOBOX";
}
// Zero means the window has no bar of its own, which deliverMouse uses as its test.
int scrollBarWidth(const Window& w) { return hasOwnVerticalBar(w) ? ScrollBarWidthForDpi(w.dpi) : 0; }

// The border comes off every side and the scroll bar off the right. A window of 200 by 100 at 96
// DPI with both has the client rectangle {1, 1, 182, 99}.
RECT clientRectOf(const Window& w) {
  const int b = borderWidth(w);
  const int wd = w.rect.right - w.rect.left, ht = w.rect.bottom - w.rect.top;
  // The lower bound keeps a window narrower than its border and bar at client width zero instead
  // of a negative one.
  RECT r{b, b, std::max(b, wd - b - scrollBarWidth(w)), std::max(b, ht - b)};
  return r;
}

// Walks up the parents, adding each one's corner and client offset. A child at 5, 5 in a bordered
// top-level window at 100, 100 is at 106, 106 on screen.
POINT windowScreenOrigin(const Window& w) {
  POINT p{w.rect.left, w.rect.top};
  uintptr_t parent = w.parent;
  while (parent) {
    auto pw = lookupId(parent);
    // A parent that is no longer registered ends the walk with the sum reached so far.
    if (!pw) break;
    const RECT c = clientRectOf(*pw);
    p.x += pw->rect.left + c.left;
    p.y += pw->rect.top + c.top;
    parent = pw->parent;
  }
  return p;
}

// Takes no lock, so the caller holds registryMutex. Reading and clearing happen under that one
// lock, so an area invalidated afterwards counts as a new one. For an unknown id paintRect is left
// untouched.
bool takeInvalid(uintptr_t id, RECT* paintRect) {
  auto w = lookupId(id);
  if (!w) return false;
  const bool erase = w->erase;
  if (w->invalid) {
    *paintRect = w->invalidRect;
  } else {
    *paintRect = RECT{};
  }
  w->invalid = false;
  w->erase = false;
  return erase;
}

// The counterpart of placeWindow for a rectangle that comes from the display. It does not notify
// the presenter, which already has this geometry.
void displayGeometry(uintptr_t id, RECT r) {
  bool moved = false, sized = false;
  RECT client{};
  {
    std::lock_guard lk(registryMutex());
    auto w = lookupId(id);
    // A child's rectangle is relative to its parent, so a screen rectangle would be wrong for it.
    if (!w || w->parent || w->destroying) return;
    moved = r.left != w->rect.left || r.top != w->rect.top;
    sized = (r.right - r.left) != (w->rect.right - w->rect.left) || (r.bottom - r.top) != (w->rect.bottom - w->rect.top);
    w->rect = r;
    if (sized) {
      createSurface(*w);
      invalidateLocked(*w, nullptr, true);
    }
    client = clientRectOf(*w);
  }
  // Posted: the display's thread never waits for the window's.
  if (sized)
    PostMessage(toHandle(id), WM_SIZE, SIZE_RESTORED,
                MAKELPARAM(static_cast<WORD>(client.right - client.left), static_cast<WORD>(client.bottom - client.top)));
  if (moved) PostMessage(toHandle(id), WM_MOVE, 0, 0);
}

void displayIconic(uintptr_t id, bool iconic, uint64_t seenSerial) {
  std::lock_guard lk(registryMutex());
  auto w = lookupId(id);
  // If the presenter last saw serial 4 and ShowWindow has since made it 5, this report is out of
  // date and is dropped. The serial is not raised here, as it counts the program's changes alone.
  if (!w || w->parent || w->iconic == iconic || w->iconicSerial != seenSerial) return;
  w->iconic = iconic;
  if (!iconic) {
    std::vector<uintptr_t> sub;
    collectSubtree(id, &sub);
    for (uintptr_t c : sub)
      if (auto cw = lookupId(c)) invalidateLocked(*cw, nullptr, true);
  }
}

}  // namespace detail

using namespace detail;

// Returns whether the window was visible before, not whether the call worked; FALSE also stands
// for an unknown handle, with the last error set.
BOOL ShowWindow(HWND hwnd, int cmd) {
  bool was = false, now = false;
  {
    std::lock_guard lk(registryMutex());
    auto w = lookup(hwnd);
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    was = (w->style & WS_VISIBLE) != 0;
    switch (cmd) {
      case SW_HIDE:
        // The iconic flag is kept, so a minimised window that is hidden and shown again is still
        // minimised.
        w->style &= ~WS_VISIBLE;
        break;
      case SW_MINIMIZE:
      case SW_SHOWMINIMIZED:
        // Raised on a real change only, so that a display report made before this call loses to it
        // in displayIconic.
        if (!w->iconic) ++w->iconicSerial;
        w->iconic = true;
        // A minimised window keeps WS_VISIBLE; the presenter looks at the iconic flag separately.
        w->style |= WS_VISIBLE;
        break;
      case SW_RESTORE:
      case SW_SHOWNORMAL:
        if (w->iconic) ++w->iconicSerial;
        w->iconic = false;
        w->style |= WS_VISIBLE;
        break;
      // Other commands, such as the SW_SHOW that SetWindowPos uses, make the window visible
      // without restoring it from minimised.
      default:
        w->style |= WS_VISIBLE;
        break;
    }
    now = (w->style & WS_VISIBLE) != 0;
    // A window that was visible already keeps its place in the stacking and is not repainted.
    if (now && !was) {
      w->showSerial = ++wins().showSerial;
      invalidateLocked(*w, nullptr, true);
      // Children already marked visible become visible with their parent.
      std::vector<uintptr_t> sub;
      collectSubtree(w->id, &sub);
      for (uintptr_t id : sub)
        if (auto c = lookupId(id)) invalidateLocked(*c, nullptr, true);
    }
  }
  if (now != was) SendMessage(hwnd, WM_SHOWWINDOW, now, 0);
  // Called even when visibility did not change, because the iconic flag may have.
  notifyPresenter(reinterpret_cast<uintptr_t>(hwnd));
  return was ? TRUE : FALSE;
}

// With repaint false a changed size still invalidates the window, since its surface is then new.
BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint) {
  return placeWindow(hwnd, x, y, width, height, true, true, repaint != 0);
}

// Stacking and placement run under separate locks. If the window goes away in between, placeWindow
// fails its own lookup and FALSE is returned.
BOOL SetWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int cx, int cy, UINT flags) {
  {
    std::lock_guard lk(registryMutex());
    auto w = lookup(hwnd);
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    if (!(flags & SWP_NOZORDER)) {
      if (insertAfter == HWND_TOPMOST) w->exStyle |= WS_EX_TOPMOST;
      if (insertAfter == HWND_NOTOPMOST) w->exStyle &= ~WS_EX_TOPMOST;
      // hitTest sorts by the topmost bit and then by this serial, so a fresh number puts the
      // window first in its group.
      w->showSerial = ++wins().showSerial;
    }
  }
  if (!placeWindow(hwnd, x, y, cx, cy, !(flags & SWP_NOMOVE), !(flags & SWP_NOSIZE), false)) return FALSE;
  // Shown after it is placed, so it first appears at its new position.
  if (flags & SWP_SHOWWINDOW) ShowWindow(hwnd, SW_SHOW);
  if (flags & SWP_HIDEWINDOW) ShowWindow(hwnd, SW_HIDE);
  notifyPresenter(reinterpret_cast<uintptr_t>(hwnd));
  return TRUE;
}

// Changes the stacking alone: foreground, focus and activation stay where they are.
BOOL BringWindowToTop(HWND hwnd) {
  {
    std::lock_guard lk(registryMutex());
    auto w = lookup(hwnd);
    if (!w) return FALSE;
    w->showSerial = ++wins().showSerial;
  }
  notifyPresenter(reinterpret_cast<uintptr_t>(hwnd));
  return TRUE;
}

// The result starts at 0, 0 and has the size createSurface uses, apart from that function's
// minimum of one pixel.
BOOL GetClientRect(HWND hwnd, RECT* rect) {
  std::lock_guard lk(registryMutex());
  auto w = lookup(hwnd);
  if (!w || !rect) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  const RECT c = clientRectOf(*w);
  *rect = RECT{0, 0, c.right - c.left, c.bottom - c.top};
  return TRUE;
}

// A child's stored rectangle is relative to its parent, so the corner is worked out on screen and
// the size added to it.
BOOL GetWindowRect(HWND hwnd, RECT* rect) {
  std::lock_guard lk(registryMutex());
  auto w = lookup(hwnd);
  if (!w || !rect) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  const POINT o = windowScreenOrigin(*w);
  *rect = RECT{o.x, o.y, o.x + (w->rect.right - w->rect.left), o.y + (w->rect.bottom - w->rect.top)};
  return TRUE;
}

namespace {
// Needs registryMutex held. Gives the screen position of the client area's corner, border
// included, and leaves the output alone on failure.
bool clientOrigin(HWND hwnd, POINT* o) {
  auto w = lookup(hwnd);
  if (!w) return false;
  const POINT p = windowScreenOrigin(*w);
  const RECT c = clientRectOf(*w);
  *o = POINT{p.x + c.left, p.y + c.top};
  return true;
}
}  // namespace

BOOL ScreenToClient(HWND hwnd, POINT* point) {
  std::lock_guard lk(registryMutex());
  POINT o;
  if (!point || !clientOrigin(hwnd, &o)) return FALSE;
  point->x -= o.x;
  point->y -= o.y;
  return TRUE;
}

BOOL ClientToScreen(HWND hwnd, POINT* point) {
  std::lock_guard lk(registryMutex());
  POINT o;
  if (!point || !clientOrigin(hwnd, &o)) return FALSE;
  point->x += o.x;
  point->y += o.y;
  return TRUE;
}

// A null handle means the screen, with origin 0, 0. From a client origin of 100, 50 to one of 30,
// 20 the shift is 70, 30, so the point 5, 5 becomes 75, 35.
int MapWindowPoints(HWND from, HWND to, POINT* points, UINT count) {
  std::lock_guard lk(registryMutex());
  POINT a{0, 0}, b{0, 0};
  // Both windows are looked up before any point changes, so a failure leaves the array as it was.
  // Its result of 0 is also what a shift of zero returns.
  if (from && !clientOrigin(from, &a)) return 0;
  if (to && !clientOrigin(to, &b)) return 0;
  for (UINT i = 0; i < count; ++i) {
    points[i].x += a.x - b.x;
    points[i].y += a.y - b.y;
  }
  const int dx = a.x - b.x, dy = a.y - b.y;
  // Each part is cut to 16 bits, x in the low word; a shift of -1 comes back as 0xFFFF.
  return static_cast<int>(MAKELPARAM(static_cast<WORD>(dx), static_cast<WORD>(dy)));
}

BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase) {
  std::lock_guard lk(registryMutex());
  if (!hwnd) return FALSE;
  auto w = lookup(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  invalidateLocked(*w, rect, erase != 0);
  return TRUE;
}

// The rectangle has no name because it is not used: the whole invalid area is cleared.
BOOL ValidateRect(HWND hwnd, const RECT*) {
  std::lock_guard lk(registryMutex());
  auto w = lookup(hwnd);
  if (!w) return FALSE;
  w->invalid = false;
  w->erase = false;
  return TRUE;
}

BOOL UpdateWindow(HWND hwnd) {
  bool due = false;
  {
    std::lock_guard lk(registryMutex());
    auto w = lookup(hwnd);
    if (!w) return FALSE;
    // Decided under the lock but acted on after it, since the procedure that handles WM_PAINT may
    // lock the registry again.
    due = w->invalid && visibleChain(*w);
  }
  if (due) {
    SendMessage(hwnd, WM_PAINT, 0, 0);
    // Clears the area even when the procedure did not take it; otherwise the window would stay due
    // for painting.
    ValidateRect(hwnd, nullptr);
  }
  return TRUE;
}

// Only looks: the area stays invalid, unlike with takeInvalid.
BOOL GetUpdateRect(HWND hwnd, RECT* rect, BOOL) {
  std::lock_guard lk(registryMutex());
  auto w = lookup(hwnd);
  if (!w) return FALSE;
  if (rect) *rect = w->invalid ? w->invalidRect : RECT{};
  return w->invalid ? TRUE : FALSE;
}

// Shifts the whole client picture, reports the strip that came free and, on request, invalidates
// it and moves the children along.
int ScrollWindowEx(HWND hwnd, int dx, int dy, const RECT*, const RECT*, void*, RECT* update, UINT flags) {
  std::vector<std::pair<HWND, bool>> movedChildren;
  {
    std::lock_guard lk(registryMutex());
    auto w = lookup(hwnd);
    if (!w) return 0;
    const RECT c = clientRectOf(*w);
    const int cw = c.right - c.left, ch = c.bottom - c.top;
    {
      std::lock_guard sl(surfaceMutex());
      if (w->surface) {
        // Source and target overlap, so the pixels are read from a copy.
        cairo_surface_t* copy = cairo_surface_create_similar_image(w->surface, CAIRO_FORMAT_ARGB32,
                                                                  cairo_image_surface_get_width(w->surface),
                                                                  cairo_image_surface_get_height(w->surface));
        cairo_t* cr = cairo_create(copy);
        cairo_set_source_surface(cr, w->surface, 0, 0);
        cairo_paint(cr);
        cairo_destroy(cr);
        cr = cairo_create(w->surface);
        // This operator replaces pixels instead of blending; where the shifted copy does not
        // reach, the surface becomes transparent until it is repainted.
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_surface(cr, copy, dx, dy);
        cairo_paint(cr);
        cairo_destroy(cr);
        cairo_surface_destroy(copy);
      }
    }
    // Starts as the full client area and is cut to the strip uncovered: with dy -20 and a height
    // of 100 it runs from 80 to 100.
    RECT band{0, 0, cw, ch};
    if (dy > 0) band.bottom = std::min(dy, ch);
    if (dy < 0) band.top = std::max(0, ch + dy);
    if (dx > 0) band.right = std::min(dx, cw);
    if (dx < 0) band.left = std::max(0, cw + dx);
    if (dx == 0 && dy == 0) band = RECT{};
    if (update) *update = band;
    if (flags & SW_INVALIDATE) invalidateLocked(*w, &band, (flags & SW_ERASE) != 0);
    if (flags & SW_SCROLLCHILDREN) {
      for (uintptr_t cid : w->children) {
        auto cw2 = lookupId(cid);
        if (!cw2) continue;
        // Changed directly and not through placeWindow, which would lock the registry a second
        // time. The sizes stay, so no surface has to be rebuilt.
        cw2->rect.left += dx;
        cw2->rect.right += dx;
        cw2->rect.top += dy;
        cw2->rect.bottom += dy;
        movedChildren.emplace_back(toHandle(cid), true);
      }
    }
  }
  // Handles were collected instead of records, so the messages can go out after the lock is
  // released.
  for (auto& [c, _] : movedChildren) SendMessage(c, WM_MOVE, 0, 0);
  notifyPresenter(reinterpret_cast<uintptr_t>(hwnd));
  return 2;  // SIMPLEREGION
}

// Fields missing from the mask keep their values. The result is the position after limiting, which
// may differ from the one asked for.
int SetScrollInfo(HWND hwnd, int bar, const SCROLLINFO* info, BOOL redraw) {
  int pos = 0;
  {
    std::lock_guard lk(registryMutex());
    auto w = lookup(hwnd);
    if (!w || !info || bar != SB_VERT) return 0;
    auto& s = w->vscroll;
    if (info->fMask & SIF_RANGE) {
      s.min = info->nMin;
      // A maximum below the minimum is raised to it, so the range holds at least one unit.
      s.max = std::max(info->nMin, info->nMax);
    }
    if (info->fMask & SIF_PAGE) s.page = info->nPage;
    const int range = s.max - s.min + 1;
    if (static_cast<int>(s.page) > range) s.page = static_cast<UINT>(std::max(range, 0));
    if (info->fMask & SIF_POS) s.pos = info->nPos;
    // The last position still shows a full page: with 0 to 99 and a page of 10 it is 90, so a
    // request for 95 ends at 90. A page of 0 counts like a page of 1.
    const int maxPos = s.max - std::max(static_cast<int>(s.page) - 1, 0);
    // Runs whatever the mask holds, since a new range or page can leave the old position outside.
    // The inner maximum keeps the bounds in the order clamp requires.
    s.pos = std::clamp(s.pos, s.min, std::max(s.min, maxPos));
    // During a drag the tracking position belongs to the pointer and must not be overwritten.
    if (!s.tracking) s.trackPos = s.pos;
    pos = s.pos;
  }
  if (redraw) notifyPresenter(reinterpret_cast<uintptr_t>(hwnd));
  return pos;
}

// Fails for a window without a bar of its own, although SetScrollInfo stores numbers for such a
// window too.
BOOL GetScrollInfo(HWND hwnd, int bar, SCROLLINFO* info) {
  std::lock_guard lk(registryMutex());
  auto w = lookup(hwnd);
  if (!w || !info || bar != SB_VERT || !hasOwnVerticalBar(*w)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto& s = w->vscroll;
  if (info->fMask & SIF_RANGE) {
    info->nMin = s.min;
    info->nMax = s.max;
  }
  if (info->fMask & SIF_PAGE) info->nPage = s.page;
  if (info->fMask & SIF_POS) info->nPos = s.pos;
  if (info->fMask & SIF_TRACKPOS) info->nTrackPos = s.tracking ? s.trackPos : s.pos;
  return TRUE;
}

// 0 can be a real position or a failure; GetScrollInfo tells them apart.
int GetScrollPos(HWND hwnd, int bar) {
  SCROLLINFO si;
  si.fMask = SIF_POS;
  return GetScrollInfo(hwnd, bar, &si) ? si.nPos : 0;
}

UINT GetDpiForWindow(HWND hwnd) {
  std::lock_guard lk(registryMutex());
  auto w = lookup(hwnd);
  return w ? w->dpi : 0;
}

// A default set by the program wins, then the screen's value, then 96. The lock is dropped first
// because asking the display may open its connection.
UINT GetDpiForSystem() {
  {
    std::lock_guard lk(registryMutex());
    if (wins().defaultDpiSet) return wins().defaultDpi;
  }
  const UINT screen = displayActive() ? displayDpi() : 0;
  return screen ? screen : 96;
}

void SetDefaultWindowDpi(UINT dpi) {
  std::lock_guard lk(registryMutex());
  // 0 is stored as 96 and still counts as set, so the screen is no longer asked.
  wins().defaultDpi = dpi ? dpi : 96;
  wins().defaultDpiSet = true;
}

// Scales a width of 17 pixels at 96 DPI; at 192 DPI it is 34.
int ScrollBarWidthForDpi(UINT dpi) { return MulDiv(17, static_cast<int>(dpi), 96); }

}  // namespace tavora::win
