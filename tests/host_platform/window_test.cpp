/*
 * Drives the window layer as a program would and checks three results: the messages a parent
 * window receives, the state the controls report, and the pixels drawn. A WindowTest makes a top
 * window, mostly puts controls in it, feeds input and calls pump, because posted messages wait in
 * the queue until then. parentProc writes what it hears into the fixture's ParentLog, reached
 * through g_parent. The plain TESTs on DPI, bitmaps and fonts need no parent window. Fonts and
 * brushes belong to the test that made them, which has to delete them.
 */
#include "host/platform/windowing/window.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <vector>

#include "host/platform/windowing/controls.h"
#include "host/platform/windowing/gdi.h"
#include "host/platform/windowing/x11_display.h"
#include "support/test_env.h"

using namespace tavora::win;

namespace {

// Empties the queue without waiting and returns how many messages were dispatched, so 0 shows that
// nothing was pending. A window that stays invalid gets WM_PAINT again and again; the cap of 10000
// ends such a loop.
int pump() {
  MSG m;
  int n = 0;
  while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE) && n < 10000) {
    DispatchMessage(&m);
    ++n;
  }
  return n;
}

// What the parent of the controls heard.
struct ParentLog {
  std::vector<std::pair<int, int>> commands;  // (id, code)
  // (code, position): for SB_THUMBTRACK the position is nTrackPos, for other codes the high word
  // of wParam, which has room for 16 bits.
  std::vector<std::pair<UINT, WPARAM>> scrolls;
  std::vector<std::pair<int, POINT>> wheels;  // (delta, screen point)
  std::vector<RECT> paints;
  int erases = 0;
  // Null leaves the control colours to DefWindowProc.
  HBRUSH ctlBrush = nullptr;
};
// A window procedure has no parameter for the fixture, hence the global. It must be set as long as
// a test window exists, since parentProc uses it unchecked.
ParentLog* g_parent = nullptr;

LRESULT parentProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_COMMAND:
      g_parent->commands.emplace_back(LOWORD(wp), HIWORD(wp));
      return 0;
    case WM_VSCROLL: {
      SCROLLINFO si;
      si.fMask = SIF_TRACKPOS;
      GetScrollInfo(h, SB_VERT, &si);
      g_parent->scrolls.emplace_back(LOWORD(wp), LOWORD(wp) == SB_THUMBTRACK ? static_cast<WPARAM>(si.nTrackPos) : HIWORD(wp));
      return 0;
    }
    case WM_MOUSEWHEEL:
      g_parent->wheels.emplace_back(GET_WHEEL_DELTA_WPARAM(wp), POINT{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)});
      return 0;
    case WM_ERASEBKGND:
      ++g_parent->erases;
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      // BeginPaint sends WM_ERASEBKGND if an erase was asked for and marks the window valid;
      // without it WM_PAINT would keep coming back.
      HDC hdc = BeginPaint(h, &ps);
      g_parent->paints.push_back(ps.rcPaint);
      RECT r;
      GetClientRect(h, &r);
      HBRUSH bg = CreateSolidBrush(RGB(245, 245, 245));
      FillRect(hdc, &r, bg);
      DeleteObject(bg);
      EndPaint(h, &ps);
      return 0;
    }
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORSTATIC:
      if (g_parent->ctlBrush) return reinterpret_cast<LRESULT>(g_parent->ctlBrush);
      break;
  }
  return DefWindowProc(h, msg, wp, lp);
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_parent = &log_;
    // A class name can be registered once per process, while SetUp runs for each test; the static
    // keeps the first result.
    static bool registered = [] {
      WNDCLASSEX wc;
      wc.lpfnWndProc = parentProc;
      wc.lpszClassName = L"TestParentWnd";
      return RegisterClassEx(&wc) != 0;
    }();
    ASSERT_TRUE(registered);
  }
  void TearDown() override {
    // Done before g_parent is cleared, since destroying a window may still send it messages. A
    // test that destroyed its own window leaves a dead handle in top_, which IsWindow filters out.
    if (IsWindow(top_)) DestroyWindow(top_);
    // The default DPI outlives the test, and other tests count on 96.
    SetDefaultWindowDpi(96);
    g_parent = nullptr;
  }
  // top_ remembers the latest window alone, so a test that makes several destroys the earlier ones
  // itself.
  HWND makeTop(DWORD style, int x, int y, int w, int h) {
    top_ = CreateWindowEx(0, L"TestParentWnd", L"top", style, x, y, w, h, nullptr, nullptr, nullptr, nullptr);
    return top_;
  }
  ParentLog log_;
  HWND top_ = nullptr;
  testsupport::TempDir dir_;
};

// Scales a length given for 96 DPI, rounded to the nearest pixel: S(27, 144) is 40.5 and so 41.
int S(int n, int dpi) { return MulDiv(n, dpi, 96); }

// Everything a status view puts in its cards, at one DPI.
struct ControlSet {
  HWND button, check, combo, edit;
  HFONT font;
};
ControlSet makeControls(HWND parent, int dpi) {
  ControlSet c;
  // 10 points are 13.33 pixels at 96 DPI, so -13, and -20 at 144. The minus sign asks for the
  // character height instead of the cell height. The caller deletes the font.
  c.font = CreateFont(-MulDiv(10, dpi, 72), 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                      CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, FF_SWISS, L"Segoe UI");
  // Takes positions and sizes for 96 DPI. The id travels in the menu parameter, as usual for child
  // windows, and comes back in the low word of WM_COMMAND.
  auto make = [&](const wchar_t* cls, const wchar_t* text, DWORD style, int id, int x, int y, int w, int h) {
    HWND hw = CreateWindowEx(0, cls, text, WS_CHILD | WS_VISIBLE | style, S(x, dpi), S(y, dpi), S(w, dpi), S(h, dpi),
                             parent, reinterpret_cast<HMENU>(static_cast<intptr_t>(id)), nullptr, nullptr);
    SendMessage(hw, WM_SETFONT, reinterpret_cast<WPARAM>(c.font), TRUE);
    return hw;
  };
  c.button = make(WC_BUTTON, L"Detectar detalles", BS_PUSHBUTTON, 1001, 30, 20, 160, 27);
  c.check = make(WC_BUTTON, L"Descargar actualizaciones automáticamente", BS_AUTOCHECKBOX, 1004, 30, 60, 400, 22);
  c.combo = make(WC_COMBOBOX, L"", WS_VSCROLL | CBS_DROPDOWNLIST, 1006, 30, 100, 220, 200);
  for (const wchar_t* e : {L"debug", L"info", L"warn", L"error"})
    SendMessage(c.combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(e));
  c.edit = make(WC_EDIT, L"", WS_BORDER | WS_VSCROLL | ES_READONLY | ES_MULTILINE, 1018, 30, 140, 400, 120);
  std::wstring text;
  for (int i = 0; i < 40; ++i) text += L"[INFO] línea " + std::to_wstring(i) + L"\r\n";
  SetWindowText(c.edit, text.c_str());
  return c;
}

// Counts pixels in a rectangle of the window picture that differ from `bg`.
int inked(HWND h, const RECT& r, COLORREF bg) {
  int w = 0, ht = 0;
  std::vector<COLORREF> px;
  EXPECT_TRUE(CaptureWindowPixels(h, &w, &ht, &px));
  int n = 0;
  // Clipped to the picture, so a rectangle reaching past the window's edge can't index outside px.
  for (int y = std::max<int>(0, r.top); y < std::min<int>(ht, r.bottom); ++y)
    for (int x = std::max<int>(0, r.left); x < std::min<int>(w, r.right); ++x) n += px[y * w + x] != bg;
  return n;
}

// Both rectangles are in screen coordinates; their difference is the child's place in the picture
// that CaptureWindowPixels gives.
RECT rectIn(HWND child, HWND top) {
  RECT r;
  GetWindowRect(child, &r);
  RECT t;
  GetWindowRect(top, &t);
  return RECT{r.left - t.left, r.top - t.top, r.right - t.left, r.bottom - t.top};
}

}  // namespace

TEST_F(WindowTest, ControlsRenderAtBothDpisAndAreWrittenAsPng) {
  for (int dpi : {96, 144}) {
    SCOPED_TRACE(dpi);
    // Comes before makeTop, as the window takes its DPI when it is created.
    SetDefaultWindowDpi(dpi);
    HWND top = makeTop(WS_POPUP | WS_VISIBLE, 100, 100, S(480, dpi), S(300, dpi));
    ASSERT_TRUE(top);
    EXPECT_EQ(static_cast<UINT>(dpi), GetDpiForWindow(top));
    ControlSet c = makeControls(top, dpi);
    EXPECT_EQ(static_cast<UINT>(dpi), GetDpiForWindow(c.button)) << "children take the parent's DPI";
    SendMessage(c.combo, CB_SETCURSEL, 1, 0);
    SendMessage(c.check, BM_SETCHECK, BST_CHECKED, 0);
    pump();
    // A combo box is as high as its field; the rest was the list's height.
    RECT cr;
    GetClientRect(c.combo, &cr);
    EXPECT_LT(cr.bottom, S(26, dpi));
    // The edit's own bar takes its width from the client area.
    RECT er;
    GetClientRect(c.edit, &er);
    // The 2 is a one-pixel border on both sides, which does not grow with the DPI. At 96 with a
    // 17-pixel bar: 400 - 2 - 17 = 381.
    EXPECT_EQ(S(400, dpi) - 2 - ScrollBarWidthForDpi(dpi), er.right);
    SCROLLINFO si;
    si.fMask = SIF_RANGE | SIF_PAGE;
    ASSERT_TRUE(GetScrollInfo(c.edit, SB_VERT, &si));
    EXPECT_EQ(40, si.nMax) << "41 lines: 40 and the empty last one";
    EXPECT_GT(si.nPage, 0u);

    for (HWND ctl : {c.button, c.check, c.combo, c.edit})
      EXPECT_GT(inked(top, rectIn(ctl, top), RGB(255, 255, 255)), 50) << "each control drew something";
    const auto png = dir_ / ("controls-" + std::to_string(dpi) + ".png");
    ASSERT_TRUE(WriteWindowPng(top, png.string()));
    EXPECT_GT(std::filesystem::file_size(png), 1000u);
    // A PNG file starts with a fixed signature of eight bytes.
    const std::string head = testsupport::readFile(png).substr(0, 8);
    EXPECT_EQ(std::string("\x89PNG\r\n\x1a\n", 8), head);
    DestroyWindow(top);
    DeleteObject(c.font);
  }
}

TEST_F(WindowTest, ClicksAndSelectionsArriveAsNotifications) {
  HWND top = makeTop(WS_POPUP | WS_VISIBLE, 0, 0, 480, 300);
  ControlSet c = makeControls(top, 96);
  pump();

  // A click with the pointer at the button's centre.
  RECT br;
  GetClientRect(c.button, &br);
  ASSERT_TRUE(ClickWindow(c.button, br.right / 2, br.bottom / 2));
  pump();
  ASSERT_EQ(1u, log_.commands.size());
  EXPECT_EQ(std::make_pair(1001, static_cast<int>(BN_CLICKED)), log_.commands[0]);

  // The check box checks itself, then tells.
  ASSERT_TRUE(UserClickButton(c.check));
  EXPECT_EQ(BST_CHECKED, static_cast<WPARAM>(SendMessage(c.check, BM_GETCHECK, 0, 0)));
  EXPECT_EQ(std::make_pair(1004, static_cast<int>(BN_CLICKED)), log_.commands.back());

  // A pressed button released outside it is no click.
  log_.commands.clear();
  POINT p{br.right / 2, br.bottom / 2};
  ClientToScreen(c.button, &p);
  DeliverMouseInput(MouseAction::LeftDown, p);
  // The button's centre is at y = 20 + 13 = 33, so the release at 233 lies over the edit, which
  // spans 140 to 260. Neither control may report a command.
  DeliverMouseInput(MouseAction::LeftUp, POINT{p.x, p.y + 200});
  pump();
  EXPECT_TRUE(log_.commands.empty());

  // Combo box: a selection by the user tells once; CB_SETCURSEL is silent.
  SendMessage(c.combo, CB_SETCURSEL, 1, 0);
  EXPECT_TRUE(log_.commands.empty());
  ASSERT_TRUE(UserSelectComboItem(c.combo, 2));
  EXPECT_EQ(2, SendMessage(c.combo, CB_GETCURSEL, 0, 0));
  ASSERT_FALSE(log_.commands.empty());
  EXPECT_EQ(std::make_pair(1006, static_cast<int>(CBN_SELCHANGE)), log_.commands.back());
  const size_t before = log_.commands.size();
  // Notifications of other kinds may still come, such as for opening and closing the list, so the
  // loop below counts CBN_SELCHANGE alone.
  UserSelectComboItem(c.combo, 2);
  int selChanges = 0;
  for (size_t i = before; i < log_.commands.size(); ++i) selChanges += log_.commands[i].second == CBN_SELCHANGE;
  EXPECT_EQ(0, selChanges) << "the same entry again is no change";
  // The four entries have the indexes 0 to 3, so 4 is refused.
  EXPECT_FALSE(UserSelectComboItem(c.combo, 4));

  // The same through the pointer: the field opens the list, an entry closes it.
  ASSERT_TRUE(ClickWindow(c.combo, 5, 5));
  pump();
  EXPECT_TRUE(SendMessage(c.combo, CB_GETDROPPEDSTATE, 0, 0));
  RECT cr;
  // The second click aims at entry 3: one pixel to get into the list, three rows of 18 and half a
  // row, together 64 pixels below the field.
  GetClientRect(c.combo, &cr);
  // The list lies below the field, over whatever is there.
  ASSERT_TRUE(ClickWindow(c.combo, 5, cr.bottom + 1 + 18 * 3 + 9));
  pump();
  EXPECT_FALSE(SendMessage(c.combo, CB_GETDROPPEDSTATE, 0, 0));
  EXPECT_EQ(3, SendMessage(c.combo, CB_GETCURSEL, 0, 0));
  EXPECT_EQ(std::make_pair(1006, static_cast<int>(CBN_SELCHANGE)), log_.commands.back());

  // Entries are found by their exact text, letter case aside.
  EXPECT_EQ(1, SendMessage(c.combo, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(L"INFO")));
  // A start of -1 searches from the first entry on; a mere prefix is no match.
  EXPECT_EQ(CB_ERR, SendMessage(c.combo, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(L"inf")));
  wchar_t buf[16];
  // The returned length leaves out the terminating zero, for which buf needs room too.
  EXPECT_EQ(5, SendMessage(c.combo, CB_GETLBTEXT, 3, reinterpret_cast<LPARAM>(buf)));
  EXPECT_EQ(std::wstring(L"error"), std::wstring(buf));
  DeleteObject(c.font);
}

TEST_F(WindowTest, MultiLineEditWrapsUnlessItScrollsSideways) {
  HWND top = makeTop(WS_POPUP | WS_VISIBLE, 0, 0, 600, 400);
  HFONT font = CreateFont(-13, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                          CLEARTYPE_QUALITY, FF_SWISS, L"Segoe UI");
  const std::wstring words = L"[INFO] [Host] una línea de registro bastante larga que no cabe en el ancho del visor";
  const std::wstring word(120, L'x');
  const struct {
    const char* name;
    DWORD style;
    std::wstring text;
    bool wraps;
  } cases[] = {
      {"multi-line wraps at spaces", ES_MULTILINE | WS_VSCROLL, words + L"\r\ncorta", true},
      {"a word longer than the width is broken", ES_MULTILINE | WS_VSCROLL, word, true},
      {"ES_AUTOHSCROLL keeps whole lines", ES_MULTILINE | ES_AUTOHSCROLL | WS_VSCROLL, words + L"\r\ncorta", false},
      {"WS_HSCROLL keeps whole lines", ES_MULTILINE | WS_HSCROLL | WS_VSCROLL, words + L"\r\ncorta", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HWND edit = CreateWindowEx(0, WC_EDIT, c.text.c_str(), WS_CHILD | WS_VISIBLE | ES_READONLY | c.style, 10, 10, 200,
                               120, top, nullptr, nullptr, nullptr);
    // The font arrives after the text, so the lines have to be wrapped anew for it before they are
    // counted.
    SendMessage(edit, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    // Lines by line breaks alone: 1 for the unbroken word, 2 for the text with "corta" after it.
    // EM_GETLINECOUNT adds the wrapped ones.
    const LRESULT logical = c.text == word ? 1 : 2;
    const LRESULT lines = SendMessage(edit, EM_GETLINECOUNT, 0, 0);
    if (!c.wraps) {
      EXPECT_EQ(logical, lines);
    } else {
      // Asks for at least two wraps, so that the wider edit below has a line to lose.
      EXPECT_GT(lines, logical + 1);
      // Wider, it needs fewer lines.
      MoveWindow(edit, 10, 10, 400, 120, TRUE);
      EXPECT_LT(SendMessage(edit, EM_GETLINECOUNT, 0, 0), lines);
    }
    DestroyWindow(edit);
  }
  DeleteObject(font);
}

TEST(ScreenDpi, XftDpiRoundsToMultiplesOf24AndNeverBelow96) {
  // Values go to the nearest multiple of 24, halves upwards: 130 / 24 = 5.42 gives 120, 132 / 24 =
  // 5.5 gives 144. Less than 96, text that is no number and a missing entry give 96. The last
  // Xft.dpi line wins, and the name must stand at the start of its line.
  const struct {
    const char* resources;
    unsigned dpi;
  } cases[] = {
      {nullptr, 96},
      {"", 96},
      {"Xft.antialias:\t1\nXft.dpi:\t144\n", 144},
      {"Xft.dpi:\t120", 120},
      {"Xft.dpi: 130\n", 120},
      {"Xft.dpi: 132\n", 144},
      {"Xft.dpi: 190.5\n", 192},
      {"Xft.dpi: 72\n", 96},
      {"Xft.dpi: 0\n", 96},
      {"Xft.dpi: lots\n", 96},
      {"Xft.dpi: 96\nXft.dpi: 168\n", 168},
      {"Other.Xft.dpi: 200\n", 96},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resources ? c.resources : "(none)");
    EXPECT_EQ(c.dpi, tavora::platform::x11::dpiFromResources(c.resources));
  }
}

TEST_F(WindowTest, ControlsAskTheParentForTheirBackground) {
  // Set before the controls first paint, since parentProc answers their WM_CTLCOLOR messages with
  // it then.
  log_.ctlBrush = CreateSolidBrush(RGB(200, 0, 0));
  HWND top = makeTop(WS_POPUP | WS_VISIBLE, 0, 0, 480, 300);
  ControlSet c = makeControls(top, 96);
  pump();
  int w = 0, h = 0;
  std::vector<COLORREF> px;
  ASSERT_TRUE(CaptureWindowPixels(top, &w, &h, &px));
  const RECT r = rectIn(c.check, top);
  // Right end of the check box, past its text.
  EXPECT_EQ(RGB(200, 0, 0), px[(r.top + 2) * w + r.right - 2]);
  // The window goes first, as its controls may ask for the brush as long as they live.
  DestroyWindow(top);
  DeleteObject(log_.ctlBrush);
  DeleteObject(c.font);
}

TEST_F(WindowTest, OwnScrollBarTurnsPointerInputIntoVScroll) {
  HWND top = makeTop(WS_POPUP | WS_VISIBLE | WS_VSCROLL, 50, 40, 400, 300);
  RECT cr;
  GetClientRect(top, &cr);
  EXPECT_EQ(400 - 17, cr.right);
  SCROLLINFO si;
  si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
  si.nMin = 0;
  si.nMax = 999;
  si.nPage = 300;
  si.nPos = 5000;
  // 999 - 300 + 1 = 700 is the last position that still shows a full page.
  EXPECT_EQ(700, SetScrollInfo(top, SB_VERT, &si, TRUE)) << "clamped to max - page + 1";
  si.nPos = 0;
  SetScrollInfo(top, SB_VERT, &si, TRUE);
  pump();
  // Eight pixels in from the right edge, the middle of the bar. The window lies at (50, 40), so
  // the heights below are 40 plus a place in the window.
  const int barX = 50 + 400 - 8;
  DeliverMouseInput(MouseAction::LeftDown, POINT{barX, 40 + 5});  // up arrow
  DeliverMouseInput(MouseAction::LeftUp, POINT{barX, 40 + 5});
  DeliverMouseInput(MouseAction::LeftDown, POINT{barX, 40 + 295});  // down arrow
  DeliverMouseInput(MouseAction::LeftUp, POINT{barX, 40 + 295});
  // The thumb spans about 17 to 96, so 250 is in the track under it. It still stands at the top
  // because parentProc records the arrow clicks without moving the position.
  DeliverMouseInput(MouseAction::LeftDown, POINT{barX, 40 + 250});  // below the thumb
  DeliverMouseInput(MouseAction::LeftUp, POINT{barX, 40 + 250});
  pump();
  ASSERT_EQ(3u, log_.scrolls.size());
  EXPECT_EQ(static_cast<UINT>(SB_LINEUP), log_.scrolls[0].first);
  EXPECT_EQ(static_cast<UINT>(SB_LINEDOWN), log_.scrolls[1].first);
  EXPECT_EQ(static_cast<UINT>(SB_PAGEDOWN), log_.scrolls[2].first);

  // Dragging the thumb: tracking positions are read with SIF_TRACKPOS.
  log_.scrolls.clear();
  DeliverMouseInput(MouseAction::LeftDown, POINT{barX, 40 + 17 + 5});
  DeliverMouseInput(MouseAction::Move, POINT{barX, 40 + 17 + 5 + 133});
  // Handled while the button is still down, so that parentProc reads nTrackPos during the drag.
  pump();
  DeliverMouseInput(MouseAction::LeftUp, POINT{barX, 40 + 17 + 5 + 133});
  pump();
  ASSERT_GE(log_.scrolls.size(), 3u);
  EXPECT_EQ(static_cast<UINT>(SB_THUMBTRACK), log_.scrolls[0].first);
  // Track of 266 px, thumb 300/1000 of it (79): 133 px move over 187 movable = 700 * 133 / 187.
  EXPECT_NEAR(498.0, static_cast<double>(log_.scrolls[0].second), 2.0);
  // The release reports the final position in the high word; at about 498 it fits into 16 bits and
  // equals the tracked one.
  EXPECT_EQ(static_cast<UINT>(SB_THUMBPOSITION), log_.scrolls[1].first);
  EXPECT_EQ(log_.scrolls[0].second, log_.scrolls[1].second);
  EXPECT_EQ(static_cast<UINT>(SB_ENDSCROLL), log_.scrolls[2].first);
  EXPECT_EQ(0, GetScrollPos(top, SB_VERT)) << "the window itself moves the position";
}

TEST_F(WindowTest, WheelOverAChildReachesTheParentWithScreenCoordinates) {
  HWND top = makeTop(WS_POPUP | WS_VISIBLE, 10, 20, 480, 300);
  ControlSet c = makeControls(top, 96);
  pump();
  POINT p{5, 5};
  ClientToScreen(c.button, &p);
  DeliverMouseInput(MouseAction::Wheel, p, -120);
  pump();
  ASSERT_EQ(1u, log_.wheels.size());
  EXPECT_EQ(-120, log_.wheels[0].first);
  EXPECT_EQ(p.x, log_.wheels[0].second.x);
  EXPECT_EQ(p.y, log_.wheels[0].second.y);

  // Over the edit the edit scrolls itself, by three lines a notch.
  POINT e{5, 5};
  ClientToScreen(c.edit, &e);
  DeliverMouseInput(MouseAction::Wheel, e, -120);
  pump();
  EXPECT_EQ(3, SendMessage(c.edit, EM_GETFIRSTVISIBLELINE, 0, 0));
  // The edit uses up the wheel message, so the parent's count stays at one.
  EXPECT_EQ(1u, log_.wheels.size());
  // Far more than the 41 lines there are, so the scroll has to stop at the last full page.
  UserScrollEdit(c.edit, 1000);
  SCROLLINFO si;
  si.fMask = SIF_ALL;
  GetScrollInfo(c.edit, SB_VERT, &si);
  EXPECT_EQ(si.nMax - static_cast<int>(si.nPage) + 1, SendMessage(c.edit, EM_GETFIRSTVISIBLELINE, 0, 0));
  DeleteObject(c.font);
}

TEST_F(WindowTest, PaintComesForVisibleInvalidWindowsOnly) {
  HWND top = makeTop(WS_OVERLAPPEDWINDOW, 0, 0, 200, 100);
  pump();
  EXPECT_TRUE(log_.paints.empty()) << "hidden";
  ShowWindow(top, SW_SHOW);
  pump();
  ASSERT_EQ(1u, log_.paints.size());
  EXPECT_EQ(1, log_.erases);
  InvalidateRect(top, nullptr, FALSE);
  RECT part{10, 10, 20, 20};
  // This part lies inside the area that is already invalid, so the update region stays the whole
  // client area. Both calls pass FALSE, hence no erase.
  InvalidateRect(top, &part, FALSE);
  pump();
  ASSERT_EQ(2u, log_.paints.size()) << "invalidations add up to one WM_PAINT";
  EXPECT_EQ(1, log_.erases) << "no erase asked";
  RECT client;
  GetClientRect(top, &client);
  EXPECT_EQ(client.right, log_.paints[1].right) << "the whole client area";
  InvalidateRect(top, &part, TRUE);
  // Sends WM_PAINT straight to the window procedure, past the queue, so no pump is needed before
  // the check.
  UpdateWindow(top);
  ASSERT_EQ(3u, log_.paints.size()) << "UpdateWindow paints at once";
  EXPECT_EQ(10, log_.paints[2].left);
  EXPECT_EQ(20, log_.paints[2].bottom);
  EXPECT_EQ(0, pump());
  int w = 0, h = 0;
  std::vector<COLORREF> px;
  ASSERT_TRUE(CaptureWindowPixels(top, &w, &h, &px));
  EXPECT_EQ(RGB(245, 245, 245), px[50 * w + 100]);
}

TEST_F(WindowTest, ScrollWindowMovesPixelsAndChildren) {
  HWND top = makeTop(WS_POPUP | WS_VISIBLE, 0, 0, 300, 200);
  HWND child = CreateWindowEx(0, WC_STATIC, L"x", WS_CHILD | WS_VISIBLE, 10, 100, 50, 20, top, nullptr, nullptr, nullptr);
  pump();
  HDC hdc = GetDC(top);
  RECT band{0, 50, 300, 60};
  HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
  // Painted straight onto the window, outside WM_PAINT, so red found elsewhere must have been
  // moved there by the scroll: rows 50 to 59 become 20 to 29.
  FillRect(hdc, &band, red);
  ReleaseDC(top, hdc);
  DeleteObject(red);
  RECT update;
  // The 30 rows set free at the bottom, 200 - 30 = 170 to 200, become the update region. No pump
  // may come before GetUpdateRect, since a WM_PAINT would validate them.
  ScrollWindowEx(top, 0, -30, nullptr, nullptr, nullptr, &update, SW_INVALIDATE | SW_SCROLLCHILDREN);
  EXPECT_EQ(170, update.top);
  EXPECT_EQ(200, update.bottom);
  RECT r = rectIn(child, top);
  EXPECT_EQ(70, r.top);
  int w = 0, h = 0;
  std::vector<COLORREF> px;
  ASSERT_TRUE(CaptureWindowPixels(top, &w, &h, &px));
  EXPECT_EQ(RGB(255, 0, 0), px[25 * w + 200]);
  // Row 55 now holds what was row 85, below the band.
  EXPECT_NE(RGB(255, 0, 0), px[55 * w + 200]);
  GetUpdateRect(top, &r, FALSE);
  EXPECT_EQ(170, r.top);
}

TEST(Gdi, BackBufferTextAndDibs) {
  HDC screen = GetDC(nullptr);
  HDC mem = CreateCompatibleDC(screen);
  HBITMAP bmp = CreateCompatibleBitmap(screen, 200, 100);
  ASSERT_TRUE(bmp);
  // Kept so that it can be selected back, because bmp can't be deleted while mem holds it.
  HGDIOBJ old = SelectObject(mem, bmp);
  EXPECT_EQ(RGB(0, 0, 0), BitmapPixel(bmp, 5, 5)) << "new bitmaps are black";
  RECT all{0, 0, 200, 100};
  HBRUSH fill = CreateSolidBrush(RGB(0xF5, 0xF5, 0xF5));
  FillRect(mem, &all, fill);
  HPEN pen = CreatePen(PS_SOLID, 1, RGB(0xA0, 0xA0, 0xA0));
  SelectObject(mem, pen);
  MoveToEx(mem, 0, 0, nullptr);
  // LineTo leaves out its end point, so the line covers x = 0 to 199, the bitmap's last column.
  LineTo(mem, 200, 0);
  EXPECT_EQ(RGB(0xA0, 0xA0, 0xA0), BitmapPixel(bmp, 199, 0));
  EXPECT_EQ(RGB(0xF5, 0xF5, 0xF5), BitmapPixel(bmp, 100, 1));

  // Text: opaque background by default, transparent on request.
  HFONT font = CreateFont(-20, 0, 0, 0, FW_BOLD, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, FF_SWISS, L"Arial");
  SelectObject(mem, font);
  SIZE sz;
  ASSERT_TRUE(GetTextExtentPoint32(mem, L"Página 1 / 3", -1, &sz));
  EXPECT_GT(sz.cx, 60);
  EXPECT_GE(sz.cy, 20);
  EXPECT_LT(sz.cy, 30);
  TextOut(mem, 10, 30, L"W", 1);
  // This pixel is in the top row of the text cell, above the letter itself, so its white comes
  // from the background.
  EXPECT_EQ(RGB(255, 255, 255), BitmapPixel(bmp, 11 + sz.cx / 12, 30)) << "opaque white box";
  SetBkMode(mem, TRANSPARENT);
  RECT box{100, 30, 200, 70};
  DrawText(mem, L"x", 1, &box, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  // A corner of the box, far from the centred letter: it keeps the fill colour because nothing is
  // painted behind the text now.
  EXPECT_EQ(RGB(0xF5, 0xF5, 0xF5), BitmapPixel(bmp, 101, 31));

  // A top-down DIB copied in, then the bitmap blitted into a second one.
  std::vector<uint32_t> bits(4 * 2);
  bits[0] = 0x00112233;  // BGRA in memory: red 0x11, green 0x22, blue 0x33
  bits[4] = 0x00445566;  // second row
  BITMAPINFO bi;
  bi.bmiHeader.biWidth = 4;
  bi.bmiHeader.biHeight = -2;
  EXPECT_EQ(2, SetDIBits(mem, bmp, 0, 2, bits.data(), &bi, DIB_RGB_COLORS));
  EXPECT_EQ(RGB(0x11, 0x22, 0x33), BitmapPixel(bmp, 0, 0));
  EXPECT_EQ(RGB(0x44, 0x55, 0x66), BitmapPixel(bmp, 0, 1));
  HDC mem2 = CreateCompatibleDC(screen);
  HBITMAP bmp2 = CreateCompatibleBitmap(screen, 50, 50);
  SelectObject(mem2, bmp2);
  ASSERT_TRUE(BitBlt(mem2, 10, 10, 20, 20, mem, 0, 0, SRCCOPY));
  EXPECT_EQ(RGB(0x11, 0x22, 0x33), BitmapPixel(bmp2, 10, 10));
  EXPECT_EQ(RGB(0, 0, 0), BitmapPixel(bmp2, 9, 9));
  RECT clip;
  GetClipBox(mem2, &clip);
  EXPECT_EQ(50, clip.right);

  // A hatch brush draws lines over the background, not a flat fill.
  HBRUSH hatch = CreateHatchBrush(HS_DIAGCROSS, RGB(0xC8, 0xC8, 0xC8));
  RECT hr{0, 0, 50, 50};
  FillRect(mem2, &hr, hatch);
  // Of the 2500 pixels the lines take the grey ones; the gaps show the default background colour
  // of mem2, white.
  int grey = 0, white = 0;
  for (int y = 0; y < 50; ++y)
    for (int x = 0; x < 50; ++x) {
      grey += BitmapPixel(bmp2, x, y) == RGB(0xC8, 0xC8, 0xC8);
      white += BitmapPixel(bmp2, x, y) == RGB(255, 255, 255);
    }
  EXPECT_GT(grey, 100);
  EXPECT_GT(white, 1000);

  testsupport::TempDir dir;
  EXPECT_TRUE(WriteBitmapPng(bmp, (dir / "back.png").string()));
  EXPECT_FALSE(DeleteObject(bmp)) << "still selected";
  SelectObject(mem, old);
  EXPECT_TRUE(DeleteObject(bmp));
  EXPECT_FALSE(CreateCompatibleBitmap(screen, 0, 10));
  EXPECT_FALSE(CreateCompatibleBitmap(screen, 40000, 10));
  // The device contexts go before the last objects: pen, font and bmp2 are still selected in them
  // and could not be deleted earlier.
  DeleteDC(mem2);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
  for (HGDIOBJ o : {static_cast<HGDIOBJ>(fill), pen, font, bmp2, hatch}) DeleteObject(o);
}

TEST(Gdi, FontsMapToDejaVuAtTheirPixelHeights) {
  // The height is points * dpi / 72, rounded and negative: 17 at 144 gives -34, 10 at 96 gives
  // 13.33 and so -13. drawnWith is the family used in place of the Windows face.
  const struct {
    const wchar_t* face;
    int points;
    int dpi;
    DWORD family;
    int height;
    const char* drawnWith;
  } cases[] = {
      {L"Segoe UI", 10, 144, FF_SWISS, -20, "DejaVu Sans"},
      {L"Segoe UI", 12, 144, FF_SWISS, -24, "DejaVu Sans"},
      {L"Segoe UI", 17, 144, FF_SWISS, -34, "DejaVu Sans"},
      {L"Consolas", 9, 144, FF_MODERN | FIXED_PITCH, -18, "DejaVu Sans Mono"},
      {L"Segoe UI", 10, 96, FF_SWISS, -13, "DejaVu Sans"},
  };
  for (const auto& c : cases) {
    HFONT f = CreateFont(-MulDiv(c.points, c.dpi, 72), 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, c.family,
                         c.face);
    FontDescription d;
    ASSERT_TRUE(DescribeFont(f, &d));
    EXPECT_EQ(c.height, d.height);
    EXPECT_EQ(c.drawnWith, d.family);
    DeleteObject(f);
  }
}
