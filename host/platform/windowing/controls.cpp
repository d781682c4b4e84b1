/*
 * Implements buttons, check boxes, combo boxes, scrolling text boxes and labels as window
 * procedures. controlProc creates a ControlState at WM_NCCREATE and files it in a map by window
 * handle; later messages look it up and go through commonMessage and the handler for that kind,
 * until WM_NCDESTROY removes it. Changes to the state invalidate the window and the next WM_PAINT
 * draws from it, while an open combo list is drawn as an overlay. stateMutex guards the map, not
 * the fields of the states in it.
 */
#include "host/platform/windowing/controls.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "host/platform/windowing/gdi.h"
#include "host/platform/windowing/message_loop.h"
#include "host/platform/windowing/screens.h"
#include "host/platform/windowing/window.h"
#include "host/platform/windowing/window_internal.h"

namespace tavora::win {
namespace {

enum class Kind { Button, Combo, Edit, Static };

// One struct serves all four kinds, and each handler uses its own part. The window's text is not
// kept here; the paint routines read it from the window.
struct ControlState {
  Kind kind = Kind::Static;
  HFONT font = nullptr;
  bool checked = false;
  bool pressed = false;
  bool keyPressed = false;  // pressed by Space, not by the pointer
  // combo box
  std::vector<std::wstring> items;
  // -1 means that no entry is chosen.
  int sel = -1;
  bool dropped = false;
  bool listAbove = false;  // no room below the field on its screen
  // The height asked for at creation or on a resize, field included; listRect takes the field off.
  int droppedHeight = 0;
  // edit
  int firstLine = 0;
  std::vector<std::wstring> shownLines;  // the text as laid out, wrapped when the style says so
  // Cleared when the text, font or size changes, so that the next call of shownLines lays the text
  // out again.
  bool shownLinesValid = false;
};

// The mutex and the map below are allocated once and not freed, so both stay usable while static
// objects are destroyed at exit.
std::mutex& stateMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::map<HWND, std::shared_ptr<ControlState>>& states() {
  static auto* m = new std::map<HWND, std::shared_ptr<ControlState>>;
  return *m;
}
// The caller gets shared ownership, so the state outlives both the lock and an erase that happens
// while a message is being handled. An unknown or already removed handle gives null.
std::shared_ptr<ControlState> stateOf(HWND h) {
  std::lock_guard lk(stateMutex());
  auto it = states().find(h);
  return it == states().end() ? nullptr : it->second;
}

// n is a length in pixels at 96 DPI. At 144 DPI, 13 becomes 19.5, which MulDiv rounds to 20.
int scaled(HWND h, int n) { return MulDiv(n, static_cast<int>(GetDpiForWindow(h)), 96); }
DWORD styleOf(HWND h) { return static_cast<DWORD>(GetWindowLongPtr(h, GWL_STYLE)); }

// SendMessage waits for the parent, so its handler runs in the middle of the control's own message
// and may send messages back to the control. Without a parent nothing is sent.
void notifyParent(HWND h, WORD code) {
  HWND parent = GetParent(h);
  if (parent)
    SendMessage(parent, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(GetDlgCtrlID(h)), code), reinterpret_cast<LPARAM>(h));
}

// The parent chooses the background by answering ctlMsg with a brush; a zero answer means white.
// The brush is not created here, so callers must not delete it.
HBRUSH backgroundFor(HWND h, HDC hdc, UINT ctlMsg) {
  HWND parent = GetParent(h);
  HBRUSH b = nullptr;
  if (parent) b = reinterpret_cast<HBRUSH>(SendMessage(parent, ctlMsg, reinterpret_cast<WPARAM>(hdc), reinterpret_cast<LPARAM>(h)));
  return b ? b : reinterpret_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
}

// The result is at least 1 because editVisibleLines divides by it and paintEdit steps down the
// window by it.
int lineHeight(HWND h, HFONT font) {
  HDC hdc = GetDC(h);
  if (!hdc) return scaled(h, 16);
  if (font) SelectObject(hdc, font);
  TEXTMETRIC tm;
  GetTextMetrics(hdc, &tm);
  ReleaseDC(h, hdc);
  return std::max<int>(tm.tmHeight, 1);
}

void fillSolid(HDC hdc, const RECT& r, COLORREF c) {
  HBRUSH b = CreateSolidBrush(c);
  FillRect(hdc, &r, b);
  DeleteObject(b);
}

void frame(HDC hdc, const RECT& r, COLORREF c) {
  HBRUSH b = CreateSolidBrush(c);
  FrameRect(hdc, &r, b);
  DeleteObject(b);
}

// Common messages of every control; true when handled.
bool commonMessage(HWND h, ControlState& s, UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) {
  switch (msg) {
    case WM_SETFONT:
      // Only the handle is kept, so the font must stay alive as long as the control uses it.
      s.font = reinterpret_cast<HFONT>(wp);
      if (lp) InvalidateRect(h, nullptr, TRUE);
      *result = 0;
      return true;
    case WM_GETFONT:
      *result = reinterpret_cast<LRESULT>(s.font);
      return true;
    // Reported as done without drawing, since the paint routines fill the whole client area
    // themselves.
    case WM_ERASEBKGND:
      *result = 1;
      return true;
    case WM_SETTEXT:
      *result = DefWindowProc(h, msg, wp, lp);
      InvalidateRect(h, nullptr, TRUE);
      return true;
    case WM_ENABLE:
      InvalidateRect(h, nullptr, TRUE);
      *result = 0;
      return true;
    // This drops the map's reference only. The calling handler holds its own, so s stays valid
    // until that handler returns.
    case WM_NCDESTROY: {
      std::lock_guard lk(stateMutex());
      states().erase(h);
      *result = 0;
      return true;
    }
    default:
      return false;
  }
}

// The mouse, Space and BM_CLICK all end here. A BS_AUTOCHECKBOX flips before BN_CLICKED goes out,
// so a parent that asks for the check state in its handler gets the new value. A BS_CHECKBOX keeps
// its mark until BM_SETCHECK changes it.
void clickButton(HWND h, ControlState& s) {
  if ((styleOf(h) & BS_TYPEMASK) == BS_AUTOCHECKBOX) {
    s.checked = !s.checked;
    InvalidateRect(h, nullptr, TRUE);
  }
  notifyParent(h, BN_CLICKED);
}

void paintButton(HWND h, ControlState& s) {
  PAINTSTRUCT ps;
  HDC hdc = BeginPaint(h, &ps);
  if (!hdc) return;
  RECT rc;
  GetClientRect(h, &rc);
  const DWORD type = styleOf(h) & BS_TYPEMASK;
  const bool check = type == BS_AUTOCHECKBOX || type == BS_CHECKBOX;
  const bool enabled = IsWindowEnabled(h);
  SetBkMode(hdc, TRANSPARENT);
  FillRect(hdc, &rc, backgroundFor(h, hdc, check ? WM_CTLCOLORSTATIC : WM_CTLCOLORBTN));
  if (s.font) SelectObject(hdc, s.font);
  SetBkMode(hdc, TRANSPARENT);
  SetTextColor(hdc, enabled ? RGB(0, 0, 0) : RGB(160, 160, 160));
  const std::wstring text = GetWindowTextString(h);
  if (check) {
    const int box = scaled(h, 13);
    // In a window 23 pixels high at 96 DPI the 13-pixel box starts at y = 5.
    const int top = (rc.bottom - box) / 2;
    RECT b{0, top, box, top + box};
    fillSolid(hdc, b, RGB(255, 255, 255));
    frame(hdc, b, RGB(51, 51, 51));
    if (s.checked) {
      HPEN pen = CreatePen(PS_SOLID, std::max(1, scaled(h, 2)), RGB(0, 0, 0));
      HGDIOBJ old = SelectObject(hdc, pen);
      // For a 13-pixel box the mark runs from (2, 6) down to (5, 9) and up to (10, 3), measured
      // from the box's corner.
      MoveToEx(hdc, b.left + box / 5, b.top + box / 2, nullptr);
      LineTo(hdc, b.left + box * 2 / 5, b.top + box * 3 / 4);
      LineTo(hdc, b.left + box * 4 / 5, b.top + box / 4);
      // The pen has to be out of the device context before it is deleted.
      SelectObject(hdc, old);
      DeleteObject(pen);
    }
    RECT t{box + scaled(h, 6), 0, rc.right, rc.bottom};
    DrawText(hdc, text.c_str(), -1, &t, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
  } else {
    fillSolid(hdc, rc, s.pressed ? RGB(204, 228, 247) : RGB(225, 225, 225));
    frame(hdc, rc, s.pressed ? RGB(0, 84, 153) : RGB(173, 173, 173));
    RECT t = rc;
    DrawText(hdc, text.c_str(), -1, &t, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  }
  EndPaint(h, &ps);
}

LRESULT CALLBACK_button(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  auto s = stateOf(h);
  if (!s) return DefWindowProc(h, msg, wp, lp);
  LRESULT r = 0;
  if (commonMessage(h, *s, msg, wp, lp, &r)) return r;
  switch (msg) {
    case WM_PAINT:
      paintButton(h, *s);
      return 0;
    case WM_LBUTTONDOWN:
      SetFocus(h);
      s->pressed = true;
      // With the capture, the release arrives here even if the pointer has left the button, and
      // pressed can be cleared.
      SetCapture(h);
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    // Space presses a focused button and lets it go as a click.
    case WM_KEYDOWN:
      // A held key repeats WM_KEYDOWN; testing pressed lets only the first one through. It also
      // keeps Space from taking over a press begun with the mouse, because keyPressed then stays
      // false and WM_KEYUP does nothing.
      if (wp == VK_SPACE && !s->pressed) {
        s->pressed = true;
        s->keyPressed = true;
        InvalidateRect(h, nullptr, TRUE);
      }
      return 0;
    case WM_KEYUP:
      if (wp == VK_SPACE && s->keyPressed) {
        s->pressed = false;
        s->keyPressed = false;
        InvalidateRect(h, nullptr, TRUE);
        // Asked again at release, since the button may have been disabled while the key was down.
        if (IsWindowEnabled(h)) clickButton(h, *s);
      }
      return 0;
    case WM_LBUTTONUP: {
      // A click needs both a press that began on this button and a release inside it, so dragging
      // off before letting go cancels. The old value is saved because pressed is cleared first.
      const bool was = s->pressed;
      s->pressed = false;
      if (GetCapture() == h) ReleaseCapture();
      InvalidateRect(h, nullptr, TRUE);
      RECT rc;
      GetClientRect(h, &rc);
      const POINT p{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
      if (was && PtInRect(rc, p)) clickButton(h, *s);
      return 0;
    }
    case BM_CLICK:
      if (IsWindowEnabled(h)) clickButton(h, *s);
      return 0;
    case BM_GETCHECK:
      return s->checked ? BST_CHECKED : BST_UNCHECKED;
    case BM_SETCHECK:
      // Every value other than BST_CHECKED clears the mark.
      s->checked = wp == BST_CHECKED;
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    default:
      return DefWindowProc(h, msg, wp, lp);
  }
}

int comboFieldHeight(HWND h) { return scaled(h, 23); }
int comboItemHeight(HWND h) { return scaled(h, 18); }

void setOverlay(HWND h, std::function<void(cairo_t*)> fn, RECT rect) {
  {
    std::lock_guard lk(detail::registryMutex());
    if (auto w = detail::lookup(h)) {
      // An empty fn removes the overlay. The registry lock covers just this swap and is released
      // before the window is invalidated and presented.
      w->overlay = std::move(fn);
      w->overlayRect = rect;
    }
  }
  // The outermost ancestor is the window that gets presented, so a control nested several levels
  // deep has to climb to it.
  HWND top = h;
  while (GetParent(top)) top = GetParent(top);
  InvalidateRect(h, nullptr, FALSE);
  if (detail::displayActive()) detail::presentWindow(reinterpret_cast<uintptr_t>(top));
}

// The open list's rectangle in the combo box's client coordinates: below
// the field, or above it when its screen has no room below.
RECT listRect(HWND h, const ControlState& s) {
  RECT rc;
  GetClientRect(h, &rc);
  const int field = comboFieldHeight(h), itemH = comboItemHeight(h);
  // The list gets what the requested height leaves after the field, but room for at least one
  // entry. The 2 added below is a border pixel at top and bottom. With 200 requested at 96 DPI and
  // 5 entries: min(5 * 18, 200 - 23) + 2 = 92.
  const int maxH = std::max(itemH, s.droppedHeight - field);
  const int listH = std::min<int>(static_cast<int>(s.items.size()) * itemH, maxH) + 2;
  // Client y = 0 is the top of the field, so a list above it has negative coordinates.
  if (s.listAbove) return RECT{0, -listH, rc.right, 0};
  return RECT{0, field, rc.right, field + listH};
}

// The overlay callback is stored and runs later, so it captures copies of the entries, the
// selection and the font instead of a reference to s. A later change to s does not show in the
// open list until this runs again.
void drawList(HWND h, const ControlState& s) {
  const RECT lr = listRect(h, s);
  const int itemH = comboItemHeight(h);
  const std::vector<std::wstring> items = s.items;
  const int sel = s.sel;
  FontDescription fd;
  const bool haveFont = s.font && DescribeFont(s.font, &fd);
  setOverlay(h, [=](cairo_t* cr) {
    const int width = lr.right - lr.left, listH = lr.bottom - lr.top;
    cairo_save(cr);
    // The half-pixel offset centres the one-pixel border on whole pixels, which keeps it sharp.
    cairo_rectangle(cr, lr.left + 0.5, lr.top + 0.5, width - 1, listH - 1);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_fill_preserve(cr);
    cairo_set_source_rgb(cr, 0.4, 0.4, 0.4);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    cairo_select_font_face(cr, haveFont ? fd.family.c_str() : "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL,
                           CAIRO_FONT_WEIGHT_NORMAL);
    // A font height may be negative, which in Windows font descriptions means character height,
    // hence the absolute value. Without a usable font the size follows the row: 18 * 0.7 = 12.6 at
    // 96 DPI.
    cairo_set_font_size(cr, haveFont && fd.height ? std::abs(fd.height) : itemH * 0.7);
    for (size_t i = 0; i < items.size(); ++i) {
      const int y = lr.top + 1 + static_cast<int>(i) * itemH;
      // Stops at the first entry that would cross the bottom edge, so no entry is drawn cut in
      // half.
      if (y + itemH > lr.bottom) break;
      if (static_cast<int>(i) == sel) {
        cairo_rectangle(cr, 1, y, width - 2, itemH);
        cairo_set_source_rgb(cr, 0, 120 / 255.0, 215 / 255.0);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 1, 1, 1);
      } else {
        cairo_set_source_rgb(cr, 0, 0, 0);
      }
      // cairo places text by its baseline, here three quarters of the way down the row.
      cairo_move_to(cr, 4, y + itemH * 0.75);
      cairo_show_text(cr, detail::toUtf8(items[i]).c_str());
    }
    cairo_restore(cr);
  }, lr);
}

void refreshList(HWND h, ControlState& s) { drawList(h, s); }

// The open list is a pop-up of its own on the screen (offscreen it is drawn
// over the top-level picture).
void openList(HWND h, ControlState& s, bool open) {
  // Asking for the state the list is already in does nothing, so the parent gets no repeated
  // notification. The flag changes before the parent is told, so a request made from its handler
  // is compared with the new state.
  if (s.dropped == open) return;
  s.dropped = open;
  if (!open) {
    setOverlay(h, nullptr, RECT{});
    if (GetCapture() == h) ReleaseCapture();
    notifyParent(h, CBN_CLOSEUP);
    return;
  }
  // Sent before the list is measured, so entries the parent adds in its handler are counted in the
  // height.
  notifyParent(h, CBN_DROPDOWN);
  // While the list is open, clicks outside the field must also reach this window: WM_LBUTTONDOWN
  // picks an entry or closes the list by their position.
  SetCapture(h);
  // listRect reads this flag, and the test below needs the rectangle under the field.
  s.listAbove = false;
  RECT below = listRect(h, s);
  POINT bottom{0, below.bottom};
  ClientToScreen(h, &bottom);
  POINT topLeft{0, 0};
  ClientToScreen(h, &topLeft);
  MONITORINFOEX mi;
  if (HMONITOR m = MonitorFromPoint(topLeft, MONITOR_DEFAULTTONEAREST); m && GetMonitorInfo(m, &mi)) {
    const int height = below.bottom - below.top;
    // The list flips only when it would pass the monitor's bottom and fits whole above the field.
    // On a monitor from 0 to 1080 with the field at y = 1000 and a list 92 high, 1000 + 23 + 92 =
    // 1115 is too low and 1000 - 92 = 908 fits, so it goes above. With room on neither side it
    // stays below.
    if (bottom.y > mi.rcMonitor.bottom && topLeft.y - height >= mi.rcMonitor.top) s.listAbove = true;
  }
  drawList(h, s);
}

// Tells the parent with CBN_SELCHANGE, and only if the entry really changed; CB_SETCURSEL changes
// the selection without a notification.
void selectAsUser(HWND h, ControlState& s, int index) {
  const int before = s.sel;
  s.sel = index;
  InvalidateRect(h, nullptr, TRUE);
  if (before != index) notifyParent(h, CBN_SELCHANGE);
}

void paintCombo(HWND h, ControlState& s) {
  PAINTSTRUCT ps;
  HDC hdc = BeginPaint(h, &ps);
  if (!hdc) return;
  RECT rc;
  GetClientRect(h, &rc);
  FillRect(hdc, &rc, backgroundFor(h, hdc, WM_CTLCOLORSTATIC));
  RECT field{0, 0, rc.right, std::min<LONG>(rc.bottom, comboFieldHeight(h))};
  fillSolid(hdc, field, IsWindowEnabled(h) ? RGB(225, 225, 225) : RGB(240, 240, 240));
  frame(hdc, field, RGB(173, 173, 173));
  if (s.font) SelectObject(hdc, s.font);
  SetBkMode(hdc, TRANSPARENT);
  SetTextColor(hdc, RGB(0, 0, 0));
  if (s.sel >= 0 && s.sel < static_cast<int>(s.items.size())) {
    // The right side is kept free for the arrow, so long text does not run under it.
    RECT t{scaled(h, 4), 0, field.right - scaled(h, 18), field.bottom};
    DrawText(hdc, s.items[s.sel].c_str(), -1, &t, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
  }
  // The drop-down arrow.
  HPEN pen = CreatePen(PS_SOLID, 1, RGB(64, 64, 64));
  HGDIOBJ old = SelectObject(hdc, pen);
  // In a field 100 by 23 pixels at 96 DPI, ax is 88, ay is 9 and a is 4: the stroke goes from (84,
  // 9) to the tip at (88, 13) and back up to (93, 8).
  const int ax = field.right - scaled(h, 12), ay = field.bottom / 2 - scaled(h, 2), a = scaled(h, 4);
  MoveToEx(hdc, ax - a, ay, nullptr);
  LineTo(hdc, ax, ay + a);
  LineTo(hdc, ax + a + 1, ay - 1);
  SelectObject(hdc, old);
  DeleteObject(pen);
  EndPaint(h, &ps);
}

LRESULT CALLBACK_combo(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  auto s = stateOf(h);
  if (!s) return DefWindowProc(h, msg, wp, lp);
  LRESULT r = 0;
  if (commonMessage(h, *s, msg, wp, lp, &r)) return r;
  // This is the count before the message takes effect. CB_ADDSTRING can therefore return it as the
  // new entry's index, and CB_DELETESTRING returns one less.
  const int count = static_cast<int>(s->items.size());
  switch (msg) {
    case WM_PAINT:
      paintCombo(h, *s);
      return 0;
    case WM_LBUTTONDOWN: {
      const int x = GET_X_LPARAM(lp), y = GET_Y_LPARAM(lp);
      RECT rc;
      GetClientRect(h, &rc);
      const int field = comboFieldHeight(h);
      if (!s->dropped) {
        SetFocus(h);
        if (y >= 0 && y < field && x >= 0 && x < rc.right) openList(h, *s, true);
        return 0;
      }
      const RECT lr = listRect(h, *s);
      // The 1 skips the top border. At 96 DPI with the list starting at y = 23, a click at y = 50
      // gives 26 / 18 = 1, the second entry. The test on lr.top comes first because -1 / 18
      // truncates to 0 and would turn a click on the border into entry 0.
      const int idx = y > lr.top ? (y - lr.top - 1) / comboItemHeight(h) : -1;
      if (x >= 0 && x < rc.right && y > lr.top && y < lr.bottom && idx >= 0 && idx < count) {
        // Closing first means the parent gets CBN_CLOSEUP before CBN_SELCHANGE, and the capture is
        // gone by the time it reacts to the choice.
        openList(h, *s, false);
        selectAsUser(h, *s, idx);
      } else {
        openList(h, *s, false);
      }
      return 0;
    }
    // F4 or Alt+Down opens and closes the list, Escape and Enter close it,
    // the arrows, Home and End choose the entry.
    case WM_SYSKEYDOWN:
      if (wp == VK_DOWN || wp == VK_UP) openList(h, *s, !s->dropped);
      return 0;
    case WM_KEYDOWN: {
      if (wp == VK_F4) {
        openList(h, *s, !s->dropped);
        return 0;
      }
      if (wp == VK_ESCAPE || wp == VK_RETURN) {
        openList(h, *s, false);
        return 0;
      }
      if (count == 0) return 0;
      // From no selection (-1), Up and Down both land on entry 0. At either end the index stays
      // put, and nothing is sent.
      int to = s->sel;
      switch (wp) {
        case VK_UP:
        case VK_LEFT: to = std::max(0, s->sel - 1); break;
        case VK_DOWN:
        case VK_RIGHT: to = std::min(count - 1, s->sel + 1); break;
        case VK_HOME: to = 0; break;
        case VK_END: to = count - 1; break;
        default: return 0;
      }
      if (to != s->sel) {
        selectAsUser(h, *s, to);
        if (s->dropped) refreshList(h, *s);
      }
      return 0;
    }
    case CB_ADDSTRING:
      if (!lp) return CB_ERR;
      s->items.emplace_back(reinterpret_cast<const wchar_t*>(lp));
      return count;
    case CB_DELETESTRING:
      // A negative index turns into a huge unsigned value and is refused by the same test.
      if (wp >= static_cast<WPARAM>(count)) return CB_ERR;
      s->items.erase(s->items.begin() + static_cast<long>(wp));
      // Keeps the selection on the same text: with entry 3 selected, deleting entry 1 makes it 2.
      // Deleting the selected entry leaves none selected.
      if (s->sel == static_cast<int>(wp)) s->sel = -1;
      else if (s->sel > static_cast<int>(wp)) --s->sel;
      InvalidateRect(h, nullptr, TRUE);
      return count - 1;
    case CB_GETCOUNT:
      return count;
    case CB_GETCURSEL:
      return s->sel;
    case CB_SETCURSEL: {
      const int idx = static_cast<int>(static_cast<intptr_t>(wp));
      // An index out of range, -1 included, clears the selection and returns CB_ERR.
      s->sel = idx >= 0 && idx < count ? idx : -1;
      InvalidateRect(h, nullptr, TRUE);
      return s->sel == -1 ? CB_ERR : s->sel;
    }
    case CB_GETLBTEXT:
      if (wp >= static_cast<WPARAM>(count) || !lp) return CB_ERR;
      // The message carries no buffer size, so the caller must provide room for CB_GETLBTEXTLEN
      // characters plus the closing zero.
      std::copy(s->items[wp].begin(), s->items[wp].end(), reinterpret_cast<wchar_t*>(lp));
      reinterpret_cast<wchar_t*>(lp)[s->items[wp].size()] = 0;
      return static_cast<LRESULT>(s->items[wp].size());
    case CB_GETLBTEXTLEN:
      return wp < static_cast<WPARAM>(count) ? static_cast<LRESULT>(s->items[wp].size()) : CB_ERR;
    case CB_RESETCONTENT:
      s->items.clear();
      s->sel = -1;
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    case CB_FINDSTRINGEXACT: {
      if (!lp || count == 0) return CB_ERR;
      // Both sides are put in upper case, so case is ignored, but the whole text has to match.
      const std::wstring want = detail::upper(reinterpret_cast<const wchar_t*>(lp));
      const int start = static_cast<int>(static_cast<intptr_t>(wp));
      // The search starts after `start` and wraps around.
      for (int k = 1; k <= count; ++k) {
        // With 3 entries and a start of 1 the order is 2, 0, 1, so the start itself is tried last.
        // A negative start begins at entry 0.
        const int i = ((start < 0 ? -1 : start) + k) % count;
        if (detail::upper(s->items[i]) == want) return i;
      }
      return CB_ERR;
    }
    case CB_SHOWDROPDOWN:
      openList(h, *s, wp != 0);
      return TRUE;
    case CB_GETDROPPEDSTATE:
      return s->dropped ? TRUE : FALSE;
    case WM_DESTROY:
      // Takes the overlay and the capture away while the window handle can still be used.
      if (s->dropped) openList(h, *s, false);
      return 0;
    default:
      return DefWindowProc(h, msg, wp, lp);
  }
}

// Breaks at LF and drops a CR only directly before one; a lone CR stays in the text. The result
// has at least one line: empty text gives one empty line, and a final line break gives an empty
// last line.
std::vector<std::wstring> splitLines(const std::wstring& text) {
  std::vector<std::wstring> lines;
  std::wstring cur;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n') continue;
    if (text[i] == L'\n') {
      lines.push_back(cur);
      cur.clear();
    } else {
      cur += text[i];
    }
  }
  lines.push_back(cur);
  return lines;
}

// A multi-line edit without horizontal scrolling wraps its lines at the
// client width, at spaces where it can and anywhere in a longer word.
const std::vector<std::wstring>& shownLines(HWND h, ControlState& s) {
  // The reference points into s and its contents change at the next layout, so don't hold it
  // across messages.
  if (s.shownLinesValid) return s.shownLines;
  s.shownLines = splitLines(GetWindowTextString(h));
  // Set before the wrapping starts, so the early returns below leave the unwrapped lines in place
  // until something clears the flag.
  s.shownLinesValid = true;
  const DWORD style = styleOf(h);
  if (!(style & ES_MULTILINE) || (style & (ES_AUTOHSCROLL | WS_HSCROLL))) return s.shownLines;
  RECT rc;
  GetClientRect(h, &rc);
  // Leaves a margin on both sides; the left one matches the offset at which paintEdit draws.
  const int width = rc.right - 2 * scaled(h, 2);
  if (width <= 0) return s.shownLines;
  HDC hdc = GetDC(h);
  if (!hdc) return s.shownLines;
  if (s.font) SelectObject(hdc, s.font);
  auto fits = [&](const std::wstring& t, size_t from, size_t to) {
    SIZE sz{};
    GetTextExtentPoint32(hdc, t.c_str() + from, static_cast<int>(to - from), &sz);
    return sz.cx <= width;
  };
  std::vector<std::wstring> out;
  for (const std::wstring& line : s.shownLines) {
    size_t start = 0;
    while (line.size() - start > 0 && !fits(line, start, line.size())) {
      // The longest run that fits, ended at a space when there is one.
      size_t lo = start + 1, hi = line.size();
      while (lo < hi) {
        // Rounding up is needed for the loop to end: with hi = lo + 1, rounding down would give
        // mid = lo and change nothing. As lo begins at start + 1, at least one character is taken
        // even if it is wider than the window.
        const size_t mid = (lo + hi + 1) / 2;
        if (fits(line, start, mid)) lo = mid;
        else hi = mid - 1;
      }
      size_t end = lo;
      // The search includes the character just after the run, and the space stays with the upper
      // line. If 8 characters of "hello world" fit, the space at 5 gives "hello " and then
      // "world".
      const size_t space = line.rfind(L' ', end);
      if (space != std::wstring::npos && space > start) end = space + 1;
      out.push_back(line.substr(start, end - start));
      start = end;
    }
    // An empty line skips the loop and still takes up a row.
    out.push_back(line.substr(start));
  }
  ReleaseDC(h, hdc);
  s.shownLines = std::move(out);
  return s.shownLines;
}

int editVisibleLines(HWND h, ControlState& s) {
  RECT rc;
  GetClientRect(h, &rc);
  return std::max(1, static_cast<int>(rc.bottom) / lineHeight(h, s.font));
}

// Must run after anything that changes the line count or the visible rows, to bring firstLine back
// into range and the scroll bar in step.
void editUpdateScroll(HWND h, ControlState& s) {
  const int lines = static_cast<int>(shownLines(h, s).size());
  const int visible = editVisibleLines(h, s);
  // With 30 lines and 10 visible, firstLine stays within 0 to 20.
  s.firstLine = std::clamp(s.firstLine, 0, std::max(0, lines - visible));
  if (styleOf(h) & WS_VSCROLL) {
    SCROLLINFO si;
    si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
    si.nMin = 0;
    // A scroll bar's last position is nMax - nPage + 1, here 29 - 10 + 1 = 20 for the same
    // example, which agrees with the clamp.
    si.nMax = std::max(0, lines - 1);
    si.nPage = static_cast<UINT>(visible);
    si.nPos = s.firstLine;
    SetScrollInfo(h, SB_VERT, &si, TRUE);
  }
}

// Callers may pass a line out of range, since editUpdateScroll clamps it. The comparison comes
// after that, so scrolling further at either end repaints nothing.
void editScrollTo(HWND h, ControlState& s, int line) {
  const int before = s.firstLine;
  s.firstLine = line;
  editUpdateScroll(h, s);
  if (s.firstLine != before) InvalidateRect(h, nullptr, TRUE);
}

void paintEdit(HWND h, ControlState& s) {
  PAINTSTRUCT ps;
  HDC hdc = BeginPaint(h, &ps);
  if (!hdc) return;
  RECT rc;
  GetClientRect(h, &rc);
  const bool readOnly = (styleOf(h) & ES_READONLY) != 0;
  // A read-only box asks its parent for the colour of a label, not of an input field.
  FillRect(hdc, &rc, backgroundFor(h, hdc, readOnly ? WM_CTLCOLORSTATIC : WM_CTLCOLOREDIT));
  if (s.font) SelectObject(hdc, s.font);
  SetBkMode(hdc, TRANSPARENT);
  SetTextColor(hdc, RGB(0, 0, 0));
  const auto& lines = shownLines(h, s);
  const int lh = lineHeight(h, s.font);
  int y = 0;
  for (size_t i = static_cast<size_t>(s.firstLine); i < lines.size() && y < rc.bottom; ++i, y += lh)
    TextOut(hdc, scaled(h, 2), y, lines[i].c_str(), static_cast<int>(lines[i].size()));
  EndPaint(h, &ps);
}

LRESULT CALLBACK_edit(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  auto s = stateOf(h);
  if (!s) return DefWindowProc(h, msg, wp, lp);
  if (msg == WM_SETTEXT || msg == WM_SETFONT || msg == WM_SIZE) s->shownLinesValid = false;
  // Handled ahead of commonMessage because new text also goes back to its first line and needs its
  // scroll range worked out again.
  if (msg == WM_SETTEXT) {
    DefWindowProc(h, msg, wp, lp);
    s->firstLine = 0;
    editUpdateScroll(h, *s);
    InvalidateRect(h, nullptr, TRUE);
    return TRUE;
  }
  LRESULT r = 0;
  if (commonMessage(h, *s, msg, wp, lp, &r)) {
    // A new font changes both the wrapping and the number of rows that fit.
    if (msg == WM_SETFONT) editUpdateScroll(h, *s);
    return r;
  }
  const int visible = editVisibleLines(h, *s);
  switch (msg) {
    case WM_PAINT:
      paintEdit(h, *s);
      return 0;
    case WM_SIZE:
      editUpdateScroll(h, *s);
      return 0;
    case WM_VSCROLL: {
      SCROLLINFO si;
      si.fMask = SIF_TRACKPOS;
      GetScrollInfo(h, SB_VERT, &si);
      switch (LOWORD(wp)) {
        case SB_LINEUP: editScrollTo(h, *s, s->firstLine - 1); break;
        case SB_LINEDOWN: editScrollTo(h, *s, s->firstLine + 1); break;
        case SB_PAGEUP: editScrollTo(h, *s, s->firstLine - visible); break;
        case SB_PAGEDOWN: editScrollTo(h, *s, s->firstLine + visible); break;
        case SB_THUMBTRACK:
        case SB_THUMBPOSITION: editScrollTo(h, *s, HIWORD(wp)); break;
        case SB_TOP: editScrollTo(h, *s, 0); break;
        // Far beyond a real line count; the clamp turns it into the last full page.
        case SB_BOTTOM: editScrollTo(h, *s, 1 << 30); break;
        default: break;
      }
      return 0;
    }
    case WM_MOUSEWHEEL:
      // A positive delta scrolls towards the top, three lines a notch. The division comes first,
      // so whole notches count: 240 / 120 * 3 = 6 lines.
      editScrollTo(h, *s, s->firstLine - GET_WHEEL_DELTA_WPARAM(wp) / WHEEL_DELTA * 3);
      return 0;
    case WM_LBUTTONDOWN:
      SetFocus(h);
      return 0;
    case WM_KEYDOWN:
      switch (wp) {
        case VK_UP: editScrollTo(h, *s, s->firstLine - 1); break;
        case VK_DOWN: editScrollTo(h, *s, s->firstLine + 1); break;
        case VK_PRIOR: editScrollTo(h, *s, s->firstLine - visible); break;
        case VK_NEXT: editScrollTo(h, *s, s->firstLine + visible); break;
        case VK_HOME: editScrollTo(h, *s, 0); break;
        case VK_END: editScrollTo(h, *s, 1 << 30); break;
        default: break;
      }
      return 0;
    case EM_LINESCROLL:
      // lp is a distance relative to the first visible line; a negative one scrolls up.
      editScrollTo(h, *s, s->firstLine + static_cast<int>(lp));
      return TRUE;
    case EM_GETFIRSTVISIBLELINE:
      return s->firstLine;
    case EM_GETLINECOUNT:
      // Counts rows as shown, so a wrapped line counts more than once.
      return static_cast<LRESULT>(shownLines(h, *s).size());
    // Accepted without effect, as this control draws neither a caret nor a selection.
    case EM_SCROLLCARET:
    case EM_SETSEL:
      return 0;
    default:
      return DefWindowProc(h, msg, wp, lp);
  }
}

LRESULT CALLBACK_static(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  auto s = stateOf(h);
  if (!s) return DefWindowProc(h, msg, wp, lp);
  LRESULT r = 0;
  if (commonMessage(h, *s, msg, wp, lp, &r)) return r;
  if (msg == WM_PAINT) {
    PAINTSTRUCT ps;
    HDC hdc = BeginPaint(h, &ps);
    if (!hdc) return 0;
    RECT rc;
    GetClientRect(h, &rc);
    FillRect(hdc, &rc, backgroundFor(h, hdc, WM_CTLCOLORSTATIC));
    if (s->font) SelectObject(hdc, s->font);
    SetBkMode(hdc, TRANSPARENT);
    const std::wstring text = GetWindowTextString(h);
    DrawText(hdc, text.c_str(), -1, &rc, (styleOf(h) & SS_CENTER) ? DT_CENTER : DT_LEFT);
    EndPaint(h, &ps);
    return 0;
  }
  return DefWindowProc(h, msg, wp, lp);
}

// Each window class gets its own instance, so the kind is known from the procedure alone.
// WM_NCCREATE has to come first: until it has filed a state, the handlers pass messages on to
// DefWindowProc.
template <Kind K>
LRESULT controlProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto s = std::make_shared<ControlState>();
    s->kind = K;
    // The creation height covers the open list as well, so it is saved here before the window is
    // cut down to its field.
    if (K == Kind::Combo) s->droppedHeight = reinterpret_cast<CREATESTRUCT*>(lp)->cy;
    std::lock_guard lk(stateMutex());
    states()[h] = s;
    return TRUE;
  }
  switch (K) {
    case Kind::Button: return CALLBACK_button(h, msg, wp, lp);
    case Kind::Combo: return CALLBACK_combo(h, msg, wp, lp);
    case Kind::Edit: return CALLBACK_edit(h, msg, wp, lp);
    default: return CALLBACK_static(h, msg, wp, lp);
  }
}

}  // namespace

namespace detail {
// The comparison is exact, so the caller has to pass the name in upper case.
bool isControlClassName(const std::wstring& upperName) {
  return upperName == L"BUTTON" || upperName == L"COMBOBOX" || upperName == L"EDIT" || upperName == L"STATIC";
}

// A combo box window is as high as its field; the height asked for is the open list's.
int adjustControlHeight(HWND h, int requested) {
  auto s = stateOf(h);
  if (!s || s->kind != Kind::Combo) return requested;
  // At 96 DPI a request for 200 is remembered as the list's height and 23 is returned for the
  // window. A request smaller than the field is returned unchanged.
  s->droppedHeight = requested;
  return std::min(requested, comboFieldHeight(h));
}
}  // namespace detail

void EnsureControlClasses() {
  static std::once_flag once;
  // Later calls, from other threads too, wait for a registration in progress and then do nothing.
  std::call_once(once, [] {
    auto reg = [](const wchar_t* name, WNDPROC proc) {
      WNDCLASSEX wc;
      wc.lpfnWndProc = proc;
      wc.lpszClassName = name;
      wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
      RegisterClassEx(&wc);
    };
    reg(WC_BUTTON, controlProc<Kind::Button>);
    reg(WC_COMBOBOX, controlProc<Kind::Combo>);
    reg(WC_EDIT, controlProc<Kind::Edit>);
    reg(WC_STATIC, controlProc<Kind::Static>);
  });
}

// Acts as a user's click: a disabled button or a handle of another kind gives FALSE. SendMessage
// waits, so the parent has handled BN_CLICKED when this returns TRUE.
BOOL UserClickButton(HWND button) {
  auto s = stateOf(button);
  if (!s || s->kind != Kind::Button || !IsWindowEnabled(button)) return FALSE;
  SendMessage(button, BM_CLICK, 0, 0);
  return TRUE;
}

BOOL UserSelectComboItem(HWND combo, int index) {
  auto s = stateOf(combo);
  if (!s || s->kind != Kind::Combo) return FALSE;
  // Checked before the list is opened, so a refused index leaves the combo box as it was.
  if (index < 0 || index >= static_cast<int>(SendMessage(combo, CB_GETCOUNT, 0, 0))) return FALSE;
  // Through the list, as a click would go.
  SendMessage(combo, CB_SHOWDROPDOWN, TRUE, 0);
  const int y = comboFieldHeight(combo) + 1 + index * comboItemHeight(combo) + comboItemHeight(combo) / 2;
  SendMessage(combo, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(2, static_cast<WORD>(y)));
  return TRUE;
}

// Positive lines scroll down. TRUE means the request was delivered, even if the text was already
// at its end and did not move.
BOOL UserScrollEdit(HWND edit, int lines) {
  auto s = stateOf(edit);
  if (!s || s->kind != Kind::Edit) return FALSE;
  SendMessage(edit, EM_LINESCROLL, 0, lines);
  return TRUE;
}

}  // namespace tavora::win
