// The GDI status view: its window, fonts and controls, the layout of the
// cards, painting, the loading screen, scrolling and resizing.

#include "host/ui/gdi_status_view.h"

#include <algorithm>
#include <cwchar>
#include <initializer_list>
#include <string>

#include "host/platform/windowing/controls.h"
#include "host/platform/windowing/gdi.h"
#include "host/platform/windowing/message_loop.h"
#include "host/platform/windowing/window.h"
#include "host/ui/gdi_status_view_impl.h"

namespace tavora {

using namespace win;
using namespace gdiview;

namespace gdiview {
// Maps the small state codes used by the cards to a dot colour. layout() passes 1 or 0 for the
// server, so online is green and offline red; the device and update codes go through the same
// table. Any code outside 0 to 2, negatives included, gives grey.
COLORREF statusColour(int code) {
  switch (code) {
    case 0: return kRed;
    case 1: return kGreen;
    case 2: return kOrange;
    default: return kGrey;
  }
}
}  // namespace gdiview

namespace {

// The outcome of the first attempt is kept, so a failed registration is not retried and every
// later create() in the process fails as well.
bool registerViewClass() {
  // Registered once per process; the flag is set after the first attempt.
  static bool attempted = false;
  static bool registered = false;
  if (!attempted) {
    attempted = true;
    WNDCLASSEX wc;
    wc.lpfnWndProc = &GdiStatusView::Impl::windowProc;
    wc.hInstance = GetModuleHandle(nullptr);
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.lpszClassName = kWindowClass;
    // GetLastError is read only when RegisterClassEx returned 0, because && and || stop early. A
    // class that already exists counts as success.
    registered = RegisterClassEx(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }
  return registered;
}

// Turns points into a pixel height: 10 pt at 96 dpi is 10 * 96 / 72, rounded to 13. The minus sign
// makes CreateFont match the character height rather than the cell height, which includes internal
// leading. The caller owns the returned font.
HFONT makeFont(int points, UINT dpi, int weight, DWORD pitchAndFamily, const wchar_t* face) {
  return CreateFont(-MulDiv(points, static_cast<int>(dpi), 72), 0, 0, 0, weight, FALSE, FALSE, FALSE,
                    DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, pitchAndFamily,
                    face);
}

// One row per child control; style holds only the extra bits, since createControls() adds WS_CHILD
// and WS_VISIBLE to each.
struct ControlSpec {
  int id;
  const wchar_t* cls;
  const wchar_t* text;
  DWORD style;
};

// In creation order (the log edit before the settings buttons).
const ControlSpec kControlSpecs[] = {
    {kProbe, WC_BUTTON, L"Detectar detalles", BS_PUSHBUTTON},
    {kReconnect, WC_BUTTON, L"Reconectar", BS_PUSHBUTTON},
    {kUpdate, WC_BUTTON, text::kCheckUpdates, BS_PUSHBUTTON},
    {kAutoUpdate, WC_BUTTON, L"Descargar actualizaciones automáticamente", BS_AUTOCHECKBOX},
    {kAutoStart, WC_BUTTON, L"Iniciar automáticamente con Windows", BS_AUTOCHECKBOX},
    {kJsLevel, WC_COMBOBOX, L"", WS_VSCROLL | CBS_DROPDOWNLIST},
    {kNativeLevel, WC_COMBOBOX, L"", WS_VSCROLL | CBS_DROPDOWNLIST},
    {kConsoleLogging, WC_BUTTON, L"Mostrar logs en consola", BS_AUTOCHECKBOX},
    {kFileLogging, WC_BUTTON, L"Guardar logs en archivo", BS_AUTOCHECKBOX},
    {kApplyLogging, WC_BUTTON, L"Aplicar configuración", BS_PUSHBUTTON},
    {kResetLogging, WC_BUTTON, L"Restablecer por defecto", BS_PUSHBUTTON},
    {kRefreshStats, WC_BUTTON, L"Actualizar", BS_PUSHBUTTON},
    {kCleanLogs, WC_BUTTON, L"Limpiar antiguos", BS_PUSHBUTTON},
    {kLineCount, WC_COMBOBOX, L"", WS_VSCROLL | CBS_DROPDOWNLIST},
    {kShowLogs, WC_BUTTON, L"Ver logs", BS_PUSHBUTTON},
    {kLogEdit, WC_EDIT, L"", WS_BORDER | WS_VSCROLL | ES_READONLY | ES_MULTILINE},
    {kOpenSettings, WC_BUTTON, L"Abrir fichero", BS_PUSHBUTTON},
    {kReloadSettings, WC_BUTTON, L"Recargar", BS_PUSHBUTTON},
};

// Entries are appended in the order given, so an entry's place in the list is the index used with
// CB_SETCURSEL.
void addEntries(HWND combo, std::initializer_list<const wchar_t*> entries) {
  for (const wchar_t* e : entries) SendMessage(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(e));
}

// The font and text colour stay set in dc afterwards, so each call sets its own. A null font keeps
// whichever one is selected. The background mode is left to the caller.
void drawText(HDC dc, int x, int y, const std::wstring& s, HFONT font, COLORREF colour) {
  if (font) SelectObject(dc, font);
  SetTextColor(dc, colour);
  TextOut(dc, x, y, s.c_str(), static_cast<int>(s.size()));
}

void fillColour(HDC dc, const RECT& r, COLORREF colour) {
  HBRUSH b = CreateSolidBrush(colour);
  FillRect(dc, &r, b);
  DeleteObject(b);
}

}  // namespace

// ---- the view object ----

GdiStatusView::GdiStatusView() : impl_(std::make_shared<Impl>()) {}

GdiStatusView::~GdiStatusView() {
  // The window goes first, so no message reaches the state after this; the
  // workers still running keep their own reference to it.
  if (impl_->hwnd && IsWindow(impl_->hwnd)) DestroyWindow(impl_->hwnd);
  impl_->hwnd = nullptr;
}

// The order matters: the window must exist before its dpi can be read, the fonts depend on that
// dpi, and the controls receive the fonts as they are created. A false return happens before any
// font, control or timer has been made.
bool GdiStatusView::create(HWND parent, const Options& options) {
  Impl& v = *impl_;
  v.parent = parent;
  v.options = options;
  if (!registerViewClass()) return false;
  RECT rc;
  GetClientRect(parent, &rc);
  // The state pointer travels as the creation parameter, because messages such as WM_NCCREATE
  // reach windowProc before CreateWindowEx returns and v.hwnd is assigned.
  v.hwnd = CreateWindowEx(0, kWindowClass, L"", WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN | WS_VSCROLL, 0, 0,
                          rc.right - rc.left, rc.bottom - rc.top, parent, nullptr, GetModuleHandle(nullptr),
                          impl_.get());
  if (!v.hwnd) return false;
  // 96 dpi, the unscaled value, stands in when the window's dpi cannot be read.
  v.dpi = 96;
  if (const UINT d = GetDpiForWindow(v.hwnd); d != 0) v.dpi = d;
  v.font = makeFont(10, v.dpi, FW_NORMAL, FF_SWISS, L"Segoe UI");
  v.titleFont = makeFont(12, v.dpi, FW_SEMIBOLD, FF_SWISS, L"Segoe UI");
  v.monoFont = makeFont(9, v.dpi, FW_NORMAL, FF_MODERN | FIXED_PITCH, L"Consolas");
  v.bigTitleFont = makeFont(17, v.dpi, FW_SEMIBOLD, FF_SWISS, L"Segoe UI");
  v.createControls();
  // createControls() makes the children visible, so they are hidden again here until
  // showControls(true) is called.
  v.showControls(false);
  v.layout();
  SetTimer(v.hwnd, kRefreshTimer, kRefreshPeriodMs, nullptr);
  SetTimer(v.hwnd, kLoadingTimer, kLoadingPeriodMs, nullptr);
  v.startInitialRefresh();
  return true;
}

void GdiStatusView::resize() { impl_->resize(); }

void GdiStatusView::refreshAsync() {
  // Destroying the parent also destroys this child window, so a stored handle alone does not prove
  // that the window still exists.
  if (!impl_->hwnd || !IsWindow(impl_->hwnd)) return;
  impl_->tryStartRefresh(false);
}

// ---- window and controls ----

GdiStatusView::Impl::~Impl() {
  // Runs when the last shared reference to the state goes, which can be later than the view's own
  // destructor. The fonts belong to this object; the controls only borrow them.
  for (HFONT f : {font, titleFont, bigTitleFont, monoFont})
    if (f) DeleteObject(f);
}

// The ids form one contiguous range that indexes the array. Null means either an id outside that
// range or a control whose creation failed, so callers test the result.
HWND GdiStatusView::Impl::control(int id) const {
  if (id < kFirstControlId || id > kLogEditId) return nullptr;
  return controls[static_cast<size_t>(id - kFirstControlId)];
}

// Controls start with no size at the origin; layout() gives them their real rectangles. For a
// child window the menu argument carries the control id.
void GdiStatusView::Impl::createControls() {
  for (const ControlSpec& c : kControlSpecs) {
    HWND h = CreateWindowEx(0, c.cls, c.text, WS_CHILD | WS_VISIBLE | c.style, 0, 0, 0, 0, hwnd,
                            reinterpret_cast<HMENU>(static_cast<intptr_t>(c.id)), GetModuleHandle(nullptr), nullptr);
    // Stored even when null, so that one failed control is skipped by showControls() and layout()
    // instead of failing the whole view.
    controls[static_cast<size_t>(c.id - kFirstControlId)] = h;
    if (!h) continue;
    SendMessage(h, WM_SETFONT, reinterpret_cast<WPARAM>(c.id == kLogEdit ? monoFont : font), TRUE);
    switch (c.id) {
      case kJsLevel: addEntries(h, {L"debug", L"info", L"warn", L"error"}); break;
      case kNativeLevel: addEntries(h, {L"DEBUG", L"INFO", L"WARN", L"ERROR"}); break;
      case kLineCount:
        addEntries(h, {L"50", L"100", L"200", L"500"});
        // Index 1 selects "100" as the initial line count.
        SendMessage(h, CB_SETCURSEL, 1, 0);
        break;
      case kLogEdit: ShowWindow(h, SW_HIDE); break;
      default: break;
    }
  }
}

// The loop stops short of the log edit, which has a condition of its own: it appears only when the
// controls are shown and logsVisible is set.
void GdiStatusView::Impl::showControls(bool show) {
  for (int id = kFirstControlId; id < kLogEditId; ++id)
    if (HWND h = control(id)) ShowWindow(h, show ? SW_SHOW : SW_HIDE);
  if (HWND edit = control(kLogEdit)) ShowWindow(edit, show && logsVisible ? SW_SHOW : SW_HIDE);
}

// ---- layout ----

void GdiStatusView::Impl::beginCard(int& y, int& top) {
  // The card's edge is remembered before the inner padding is added. endCard() needs this value to
  // record the card's full extent, and adds the gap to the next card only after recording it.
  top = y;
  y += S(10);
}
void GdiStatusView::Impl::endCard(int& y, int top) {
  y += S(10);
  cards.push_back({top, y});
  y += S(12);
}
void GdiStatusView::Impl::addTitle(int& y, const std::wstring& label) {
  // Items store y in content coordinates, without the scroll offset, and then move y to the next
  // line. Painting subtracts scrollPos, so scrolling needs no new layout.
  items.push_back({y, Title, label, {}, kTextColour});
  y += S(28);
}
void GdiStatusView::Impl::addText(int& y, const std::wstring& label, COLORREF color) {
  items.push_back({y, Text, label, {}, color});
  y += S(21);
}
void GdiStatusView::Impl::addStatus(int& y, const std::wstring& label, int code) {
  // The code is resolved to a colour here, so a changed state shows only after the next layout().
  items.push_back({y, Status, label, {}, statusColour(code)});
  y += S(3) + S(21);
}
void GdiStatusView::Impl::addCaption(int& y, const std::wstring& label) {
  items.push_back({y, Caption, label, {}, kMutedColour});
  y += S(18);
}
void GdiStatusView::Impl::addRow(int& y, const std::wstring& label, const std::wstring& value) {
  items.push_back({y, Row, label, value, kTextColour});
  y += S(21);
}
void GdiStatusView::Impl::placeControl(int id, int x, int y, int width, int height) {
  // Only records the wish. The windows are moved at the end of layout(), once the scroll position
  // has been settled.
  placements.push_back({control(id), x, y, width, height});
}

// Rebuilds the paint items, cards and control placements from the current state, walking y from
// top to bottom. It has to run again whenever the state, logsVisible or the client size changes,
// since painting uses only these lists.
void GdiStatusView::Impl::layout() {
  items.clear();
  cards.clear();
  placements.clear();
  RECT rc;
  GetClientRect(hwnd, &rc);
  const int W = rc.right, H = rc.bottom;
  if (loading) {
    // Content exactly as tall as the client area leaves nothing to scroll. The controls are not
    // placed in this mode.
    contentHeight = H;
    scrollPos = 0;
    updateScrollInfo();
    return;
  }
  int y = S(12), top = 0;
  const int X = S(16) + S(14);
  const ViewState& s = state;

  beginCard(y, top);
  addTitle(y, text::kHeaderTitle);
  addStatus(y, s.serverRunning ? text::kServerOnline : text::kServerOffline, s.serverRunning ? 1 : 0);
  addText(y,
          std::wstring(text::kPortsPrefix) + std::to_wstring(options.httpPort) + text::kPortsMiddle +
              std::to_wstring(options.httpsPort),
          kMutedColour);
  endCard(y, top);

  beginCard(y, top);
  addTitle(y, text::kDeviceTitle);
  addStatus(y, text::kDevicePrefix + s.deviceText, s.deviceState);
  placeControl(kProbe, X, y, S(160), S(27));
  placeControl(kReconnect, X + S(10) + S(160), y, S(120), S(27));
  y += S(27) + S(8);
  for (const auto& [label, value] : s.deviceRows) addRow(y, label, value);
  endCard(y, top);

  beginCard(y, top);
  addTitle(y, text::kClientsTitle);
  addText(y, s.clientsText, kTextColour);
  endCard(y, top);

  beginCard(y, top);
  addTitle(y, text::kUpdatesTitle);
  addStatus(y, s.updateText, s.updateKind);
  placeControl(kUpdate, X, y, S(210), S(27));
  y += S(27) + S(8);
  placeControl(kAutoUpdate, X, y, S(400), S(22));
  y += S(22) + S(4);
  placeControl(kAutoStart, X, y, S(400), S(22));
  y += S(22) + S(6);
  endCard(y, top);

  beginCard(y, top);
  addTitle(y, text::kLoggingTitle);
  addCaption(y, text::kJsLevelCaption);
  // The height given to a drop-down list covers its opened list, so y advances by the closed box's
  // height below instead of by this value.
  placeControl(kJsLevel, X, y, S(220), S(200));
  y += S(6) + S(26);
  addCaption(y, text::kNativeLevelCaption);
  placeControl(kNativeLevel, X, y, S(220), S(200));
  y += S(8) + S(26);
  placeControl(kConsoleLogging, X, y, S(360), S(22));
  y += S(22) + S(4);
  placeControl(kFileLogging, X, y, S(360), S(22));
  y += S(22) + S(8);
  placeControl(kApplyLogging, X, y, S(170), S(27));
  placeControl(kResetLogging, X + S(180), y, S(170), S(27));
  y += S(27) + S(6);
  endCard(y, top);

  beginCard(y, top);
  addTitle(y, text::kLogViewerTitle);
  addText(y, s.logStatsText, kMutedColour);
  placeControl(kRefreshStats, X, y, S(110), S(27));
  placeControl(kCleanLogs, X + S(120), y, S(150), S(27));
  y += S(27) + S(8);
  addCaption(y, text::kLinesCaption);
  placeControl(kLineCount, X, y, S(90), S(160));
  placeControl(kShowLogs, X + S(100), y, S(110), S(26));
  y += S(26) + S(8);
  if (logsVisible) {
    // The card is painted from S(16) to W - 2 * S(16). Starting at X, this width ends the edit
    // S(28) before the card's right edge.
    placeControl(kLogEdit, X, y, W - 3 * S(16) - S(14) - S(28), S(200));
    y += S(200) + S(8);
  }
  endCard(y, top);

  beginCard(y, top);
  addTitle(y, text::kSettingsTitle);
  addText(y, s.settingsPath.empty() ? std::wstring(text::kDefaultSettingsPath) : s.settingsPath, kMutedColour);
  for (const auto& [label, value] : s.settingsRows) addRow(y, label, value);
  placeControl(kOpenSettings, X, y, S(140), S(27));
  placeControl(kReloadSettings, X + S(150), y, S(120), S(27));
  y += S(27) + S(6);
  endCard(y, top);

  if (!s.footerText.empty()) addText(y, s.footerText, kMutedColour);
  contentHeight = y + S(8);
  // Must come before the controls are moved, because it may lower scrollPos. If hiding the log
  // edit shrinks the content from 1200 to 1000 in a client height of 600, a position of 600
  // becomes 400, and the placements have to use the new value.
  updateScrollInfo();

  for (const ControlPlacement& p : placements) {
    if (!p.hwnd) continue;
    const int ty = p.y - scrollPos;
    RECT wr;
    GetWindowRect(p.hwnd, &wr);
    POINT corners[2] = {{wr.left, wr.top}, {wr.right, wr.bottom}};
    // GetWindowRect answers in screen coordinates, while placements are relative to this window's
    // client area.
    MapWindowPoints(nullptr, hwnd, corners, 2);
    // A control that already has the wanted rectangle is left alone, which spares it a needless
    // repaint.
    if (corners[0].x != p.x || corners[0].y != ty || corners[1].x - corners[0].x != p.width ||
        corners[1].y - corners[0].y != p.height)
      MoveWindow(p.hwnd, p.x, ty, p.width, p.height, TRUE);
  }
  // layout() only hides the log edit; making it visible is up to showControls().
  if (!logsVisible)
    if (HWND edit = control(kLogEdit)) ShowWindow(edit, SW_HIDE);
}

void GdiStatusView::Impl::updateScrollInfo() {
  RECT rc;
  GetClientRect(hwnd, &rc);
  const int H = rc.bottom;
  // The furthest scroll position that still fills the window, or 0 when the content fits. Content
  // of 1000 in a height of 600 gives 400.
  const int limit = std::max(0, contentHeight - H);
  if (scrollPos > limit) scrollPos = limit;
  SCROLLINFO si;
  si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
  si.nMin = 0;
  // nMax is inclusive, and Windows stops the thumb at nMax - nPage + 1. With the same numbers that
  // is 999 - 600 + 1 = 400, which agrees with limit.
  si.nMax = contentHeight > 0 ? contentHeight - 1 : 0;
  si.nPage = static_cast<UINT>(std::max(0, H));
  si.nPos = scrollPos;
  SetScrollInfo(hwnd, SB_VERT, &si, TRUE);
}

// ---- scrolling ----

void GdiStatusView::Impl::scrollTo(int target) {
  RECT rc;
  GetClientRect(hwnd, &rc);
  target = std::clamp(target, 0, std::max(0, contentHeight - static_cast<int>(rc.bottom)));
  if (target == scrollPos) return;
  const int old = scrollPos;
  // Set before scrolling, because the repaint triggered below draws with the new offset.
  scrollPos = target;
  // Moving from 100 to 130 shifts the pixels by -30, that is upwards. SW_SCROLLCHILDREN carries
  // the child controls along, so they keep matching their placements without a layout().
  ScrollWindowEx(hwnd, 0, old - target, nullptr, nullptr, nullptr, nullptr, SW_INVALIDATE | SW_SCROLLCHILDREN);
  updateScrollInfo();
  // Paints the uncovered strip at once, so the content keeps up while the thumb is dragged.
  UpdateWindow(hwnd);
}

void GdiStatusView::Impl::onVScroll(WPARAM wParam) {
  RECT rc;
  GetClientRect(hwnd, &rc);
  const int H = rc.bottom;
  switch (LOWORD(wParam)) {
    case SB_LINEUP: scrollTo(scrollPos - S(30)); break;
    case SB_LINEDOWN: scrollTo(scrollPos + S(30)); break;
    case SB_PAGEUP: scrollTo(scrollPos - H); break;
    case SB_PAGEDOWN: scrollTo(scrollPos + H); break;
    case SB_THUMBPOSITION:
    case SB_THUMBTRACK: {
      SCROLLINFO si;
      si.fMask = SIF_TRACKPOS;
      // The message itself holds only 16 bits of the position, so the full nTrackPos is preferred
      // and the high word serves just as a fallback.
      scrollTo(GetScrollInfo(hwnd, SB_VERT, &si) ? si.nTrackPos : HIWORD(wParam));
      break;
    }
    default: break;
  }
}

void GdiStatusView::Impl::onMouseWheel(WPARAM wParam) {
  // Fine-grained wheels send less than WHEEL_DELTA (120) at a time, so the parts add up: three
  // deltas of 40 make one notch. A delta of 150 scrolls one notch and keeps 30; division towards
  // zero makes -150 behave alike in the other direction.
  wheelAccum += GET_WHEEL_DELTA_WPARAM(wParam);
  const int notches = wheelAccum / WHEEL_DELTA;
  if (notches == 0) return;
  wheelAccum -= notches * WHEEL_DELTA;
  // A positive delta means the wheel turned away from the user, which scrolls towards the top.
  scrollTo(scrollPos - notches * S(60));
}

// ---- painting ----

void GdiStatusView::Impl::paint() {
  PAINTSTRUCT ps;
  HDC hdc = BeginPaint(hwnd, &ps);
  if (!hdc) return;
  RECT rc;
  GetClientRect(hwnd, &rc);
  const int W = rc.right, H = rc.bottom;
  // Everything is drawn into a memory bitmap and copied in one step, so the cleared background
  // never flickers on screen.
  HDC mem = CreateCompatibleDC(hdc);
  HBITMAP bmp = mem ? CreateCompatibleBitmap(hdc, W, H) : nullptr;
  if (!bmp) {
    if (mem) DeleteDC(mem);
    EndPaint(hwnd, &ps);
    return;
  }
  // The previous bitmap is kept because a GDI object must not be deleted while selected; it is put
  // back before bmp is deleted.
  HGDIOBJ oldBmp = SelectObject(mem, bmp);
  fillColour(mem, rc, kBackground);
  if (loading) {
    paintLoading(mem, W, H);
  } else {
    SetBkMode(mem, TRANSPARENT);
    HBRUSH white = CreateSolidBrush(kCardFill);
    HPEN border = CreatePen(PS_SOLID, 1, kCardBorder);
    HGDIOBJ oldBrush = SelectObject(mem, white);
    HGDIOBJ oldPen = SelectObject(mem, border);
    for (const Card& c : cards) {
      // Cards wholly above or below the client area are skipped.
      if (c.bottom - scrollPos < 0 || c.top - scrollPos > H) continue;
      RoundRect(mem, S(16), c.top - scrollPos, W - 2 * S(16), c.bottom - scrollPos, S(10), S(10));
    }
    // The old brush and pen go back first, so that the two made here are no longer selected when
    // they are deleted.
    SelectObject(mem, oldBrush);
    SelectObject(mem, oldPen);
    DeleteObject(white);
    DeleteObject(border);

    const int X = S(16) + S(14);
    for (const PaintItem& it : items) {
      const int yy = it.y - scrollPos;
      // S(24) is taken as the tallest line, so an item partly cut off at the top is still drawn.
      if (yy + S(24) < 0 || yy > H) continue;
      switch (it.kind) {
        case Title: drawText(mem, X, yy, it.label, titleFont, kTextColour); break;
        case Row:
          drawText(mem, X, yy, it.label, font, kMutedColour);
          drawText(mem, X + S(190), yy, it.value, font, kTextColour);
          break;
        case Text: drawText(mem, X, yy, it.label, font, it.color); break;
        case Status: {
          HBRUSH b = CreateSolidBrush(it.color);
          HPEN p = CreatePen(PS_SOLID, 1, it.color);
          HGDIOBJ ob = SelectObject(mem, b);
          HGDIOBJ op = SelectObject(mem, p);
          // Ellipse takes a bounding box, so the dot is 2 * S(5) wide and high; the label starts
          // S(8) to its right.
          Ellipse(mem, X, yy + S(3), X + 2 * S(5), yy + S(3) + 2 * S(5));
          SelectObject(mem, ob);
          SelectObject(mem, op);
          DeleteObject(b);
          DeleteObject(p);
          drawText(mem, X + 2 * S(5) + S(8), yy, it.label, font, kTextColour);
          break;
        }
        case Caption: drawText(mem, X, yy, it.label, font, kMutedColour); break;
        default: break;
      }
    }
  }
  const RECT& r = ps.rcPaint;
  // Only the invalid rectangle is copied. The window's WS_CLIPCHILDREN style keeps this copy from
  // painting over the controls.
  BitBlt(hdc, r.left, r.top, r.right - r.left, r.bottom - r.top, mem, r.left, r.top, SRCCOPY);
  SelectObject(mem, oldBmp);
  DeleteObject(bmp);
  DeleteDC(mem);
  EndPaint(hwnd, &ps);
}

void GdiStatusView::Impl::paintLoading(HDC dc, int W, int H) {
  const int top = H / 2 - S(52);
  auto centred = [&](const wchar_t* s, HFONT f, COLORREF colour, int y) {
    // The font must be selected before measuring, since the text extent depends on it.
    if (f) SelectObject(dc, f);
    SIZE size;
    const int len = static_cast<int>(std::wcslen(s));
    GetTextExtentPoint32(dc, s, len, &size);
    SetTextColor(dc, colour);
    TextOut(dc, W / 2 - size.cx / 2, y, s, len);
  };
  centred(text::kLoadingTitle, bigTitleFont ? bigTitleFont : titleFont, kTextColour, top);
  centred(text::kLoadingText, font, kMutedColour, top + S(36));
  const int w = S(260), h = S(6);
  const int L = W / 2 - w / 2, T = top + S(36) + S(34);
  fillColour(dc, RECT{L, T, L + w, T + h}, kTrack);
  const int seg = (3 * w) / 10;
  // The segment enters from the left and leaves on the right, so a cycle is the track plus one
  // segment: w = 260 gives seg = 78 and period = 338.
  const int period = w + seg;
  const int offset = period > 0 ? static_cast<int>(loadingPhase % static_cast<uint32_t>(period)) : 0;
  // Both ends are clipped to the track. With w = 260, offset 50 draws from L to L + 50, and offset
  // 300 draws from L + 222 to L + 260. Offset 0 draws nothing.
  const int left = std::max(L, L + offset - seg);
  const int right = L + std::min(offset, w);
  if (right > left) fillColour(dc, RECT{left, T, right, T + h}, kSegment);
}

void GdiStatusView::Impl::resize() {
  if (!hwnd || !parent || !IsWindow(hwnd)) return;
  RECT rc;
  GetClientRect(parent, &rc);
  MoveWindow(hwnd, 0, 0, rc.right - rc.left, rc.bottom - rc.top, TRUE);
  layout();
  // No erase is requested, because paint() fills the whole background itself.
  InvalidateRect(hwnd, nullptr, FALSE);
}

}  // namespace tavora
