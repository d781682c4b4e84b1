// The window layer under a window manager that the test plays: the window
// is framed at an offset and moved, sized, closed and iconified by the
// manager, and input and state keep matching what the screen shows. Then
// the layer's controls by the keyboard, and a drop-down list as a pop-up
// window of its own.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/platform/windowing/controls.h"
#include "host/platform/windowing/gdi.h"
#include "host/platform/windowing/window.h"
#include "host/string_util.h"
#include "shared_xvfb.h"
#include "x11_test_tools.h"
#include "support/test_env.h"

// Last: Xlib's macros would break the headers above.
#include "test_window_manager.h"

using namespace tavora::win;

namespace {

using x11test::Heard;
// Window procedures get no pointer to the fixture, so frameProc reaches the running test's list
// through this global. While it is null, messages are handled but not recorded.
std::vector<Heard>* g_heard = nullptr;

// A top-level window that hides on WM_CLOSE, as the status window does.
LRESULT frameProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_PAINT:
      x11test::paintSolid(h);
      return 0;
    case WM_CLOSE:
      // Hiding replaces the default handling, which would destroy the window, so the handle stays
      // valid for a later show. The message is recorded after the hide, so a test that sees
      // WM_CLOSE knows ShowWindow has already been called.
      ShowWindow(h, SW_HIDE);
      if (g_heard) g_heard->push_back({msg, wp, lp, h});
      return 0;
    // WM_COMMAND is recorded here because controls notify their parent, which in these tests is a
    // window of this class.
    case WM_SIZE:
    case WM_LBUTTONDOWN:
    case WM_COMMAND:
      if (g_heard) g_heard->push_back({msg, wp, lp, h});
      return 0;
  }
  return DefWindowProc(h, msg, wp, lp);
}

// Holds two views of the same windows: the layer's, through HWND calls and the messages in heard_,
// and the server's, through dpy_ and the test's manager. Tests act through one and wait with pump
// until the other agrees.
class WindowManagerTest : public ::testing::Test {
 public:  // the case table's steps use the fixture's tools
  static void SetUpTestSuite() {
    server_ = &x11test::sharedXvfb();
    WNDCLASSEX wc;
    wc.lpfnWndProc = frameProc;
    wc.lpszClassName = L"WmTestWnd";
    RegisterClassEx(&wc);
  }
  void SetUp() override {
    g_heard = &heard_;
    // The manager has to be running before a test creates a visible window, because framedClient
    // waits for it to frame that window.
    wm_ = std::make_unique<x11test::TestWindowManager>(server_->display());
    ASSERT_TRUE(wm_->ok());
    // A connection separate from the layer's, so that positions and properties read through it are
    // what the server holds and not what the layer remembers.
    dpy_ = XOpenDisplay(server_->display().c_str());
    ASSERT_TRUE(dpy_);
  }
  void TearDown() override {
    // Tests destroy some of these windows themselves, and a failed creation leaves a null handle
    // in the list, so each one is checked first.
    for (HWND h : windows_)
      if (IsWindow(h)) DestroyWindow(h);
    // The condition is never true, so this runs for the full 50 ms and lets the effects of the
    // destruction play out while the manager and the connection still exist.
    pump([] { return false; }, std::chrono::milliseconds(50));
    wm_.reset();
    if (dpy_) XCloseDisplay(dpy_);
    // Cleared after the windows are gone, since destroying and pumping can still call frameProc,
    // and before heard_ itself is destroyed with the fixture.
    g_heard = nullptr;
  }

  bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return x11test::pumpUntil(done, limit);
  }

  HWND makeWindow(const std::wstring& title, int x, int y, int w, int h) {
    HWND hwnd = CreateWindowEx(0, L"WmTestWnd", title.c_str(), WS_OVERLAPPEDWINDOW | WS_VISIBLE, x, y, w, h, nullptr,
                               nullptr, nullptr, nullptr);
    windows_.push_back(hwnd);
    return hwnd;
  }

  // The client's origin on the screen, as the server knows it.
  POINT screenOrigin(::Window xw) {
    int x = 0, y = 0;
    ::Window child;
    // Once framed, the client is a child of the manager's frame and its own x and y are relative
    // to that frame. Translating its point 0,0 to the root gives the true screen position in
    // either case.
    XTranslateCoordinates(dpy_, xw, DefaultRootWindow(dpy_), 0, 0, &x, &y, &child);
    return POINT{x, y};
  }

  // The client of `h` once the manager has framed and mapped it and the
  // layer knows where the frame put it, so a point the layer reports is
  // where the screen shows it; 0 if that never comes.
  ::Window framedClient(HWND h, const std::string& title) {
    ::Window xw = 0;
    // xw may already be set on a poll that still fails a later condition, so the result depends on
    // framed and not on xw alone.
    const bool framed = pump([&] {
      xw = wm_->clientNamed(title);
      if (!xw || !wm_->framedAndMapped(xw)) return false;
      RECT r;
      GetWindowRect(h, &r);
      const POINT o = screenOrigin(xw);
      // The layer learns of the frame's offset by an event, some time after the manager has mapped
      // the window. A click worked out from ClientToScreen before then would land off by that
      // offset.
      return r.left == o.x && r.top == o.y;
    });
    return framed ? xw : 0;
  }

  void xdotool(const std::vector<std::string>& args) { x11test::xdotool(server_->display(), args); }
  void clickAt(POINT p) { xdotool({"mousemove", std::to_string(p.x), std::to_string(p.y), "click", "1"}); }

  // Returns the property's raw bytes, or an empty string with type 0 if the window lacks it. The
  // bytes may contain NULs.
  std::string property(::Window xw, const char* name, Atom* type = nullptr) {
    Atom t = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(dpy_, xw, XInternAtom(dpy_, name, False), 0, 1 << 20, False, AnyPropertyType, &t, &format,
                           &n, &after, &data) == Success && data) {
      // Xlib hands over format 32 items as C longs, whatever the size of a long, so one item takes
      // 8 bytes where long is 64 bits. Format 8 items take 8 / 8 = 1 byte each.
      out.assign(reinterpret_cast<char*>(data), n * (format == 32 ? sizeof(long) : format / 8));
    }
    if (data) XFree(data);
    if (type) *type = t;
    return out;
  }

  size_t count(UINT msg, HWND h) {
    size_t n = 0;
    // Each comparison adds 0 or 1. Matching the window as well keeps a child's messages apart from
    // its parent's, as both use frameProc.
    for (auto& x : heard_) n += x.msg == msg && x.hwnd == h;
    return n;
  }

  static testsupport::XvfbServer* server_;
  std::unique_ptr<x11test::TestWindowManager> wm_;
  Display* dpy_ = nullptr;
  std::vector<Heard> heard_;
  std::vector<HWND> windows_;
};
testsupport::XvfbServer* WindowManagerTest::server_ = nullptr;

}  // namespace

TEST_F(WindowManagerTest, WindowKeepsMatchingTheScreenUnderTheManager) {
  struct Case {
    const char* name;
    std::function<void(WindowManagerTest&, HWND, HWND, ::Window)> play;
  };
  // An ASSERT inside a step returns only from that lambda. A failed case therefore ends early, but
  // the loop below still destroys its window and goes on to the next case.
  const Case cases[] = {
      {"a click at a control's visible centre hits it, framed and after the frame moved",
       [](WindowManagerTest& t, HWND h, HWND control, ::Window xw) {
         // A negative x means that the frame stays where the manager first put it; the second
         // round moves it to 700,420.
         for (POINT frameAt : {POINT{-1, -1}, POINT{700, 420}}) {
           if (frameAt.x >= 0) {
             t.wm_->moveFrame(xw, frameAt.x, frameAt.y);
             // moveFrame places the frame's outer corner, while the window's rectangle starts at
             // the client, so the left and top borders are added.
             const POINT want{frameAt.x + x11test::TestWindowManager::kLeft, frameAt.y + x11test::TestWindowManager::kTop};
             ASSERT_TRUE(t.pump([&] {
               RECT r;
               GetWindowRect(h, &r);
               return r.left == want.x && r.top == want.y;
             }));
           }
           const POINT o = t.screenOrigin(xw);
           RECT wr;
           GetWindowRect(h, &wr);
           EXPECT_EQ(o.x, wr.left);
           EXPECT_EQ(o.y, wr.top);
           // The control is 80 by 40, so 40,20 is its middle. It sits at 50,60 in the window, so
           // the click goes to the window's origin plus 90,80 and must come back as 40,20.
           POINT centre{40, 20};
           ClientToScreen(control, &centre);
           t.heard_.clear();
           t.clickAt(centre);
           ASSERT_TRUE(t.pump([&] { return t.count(WM_LBUTTONDOWN, control) == 1; }))
               << "at " << centre.x << "," << centre.y;
           EXPECT_EQ(40, GET_X_LPARAM(t.heard_.back().lp));
           EXPECT_EQ(20, GET_Y_LPARAM(t.heard_.back().lp));
         }
       }},
      {"a frame resize reaches the window as WM_SIZE",
       [](WindowManagerTest& t, HWND h, HWND, ::Window xw) {
         // Creation and framing may have sent WM_SIZE already; without this the wait could end on
         // an old one.
         t.heard_.clear();
         t.wm_->resizeFrame(xw, 520, 330);
         ASSERT_TRUE(t.pump([&] { return t.count(WM_SIZE, h) > 0; }));
         RECT wr, cr;
         GetWindowRect(h, &wr);
         GetClientRect(h, &cr);
         EXPECT_EQ(520, wr.right - wr.left);
         EXPECT_EQ(330, wr.bottom - wr.top);
         EXPECT_EQ(cr.right, LOWORD(t.heard_.back().lp));
         EXPECT_EQ(cr.bottom, HIWORD(t.heard_.back().lp));
       }},
      {"the close box hides the window; a later show maps it again",
       [](WindowManagerTest& t, HWND h, HWND, ::Window xw) {
         t.wm_->askToClose(xw);
         // Waits for the message and for the unmapping, as the server may carry out the hide later
         // than the procedure runs.
         ASSERT_TRUE(t.pump([&] { return t.count(WM_CLOSE, h) == 1 && !t.wm_->framedAndMapped(xw); }));
         EXPECT_TRUE(IsWindow(h));
         EXPECT_FALSE(IsWindowVisible(h));
         ShowWindow(h, SW_SHOW);
         SetForegroundWindow(h);
         // Checks the same xw as before the hide, so the layer has to keep its X window and map it
         // again, not create a new one.
         EXPECT_TRUE(t.pump([&] { return t.wm_->framedAndMapped(xw); }));
       }},
      {"iconified by the manager, then restored and activated by the program",
       [](WindowManagerTest& t, HWND h, HWND, ::Window xw) {
         t.wm_->iconify(xw);
         ASSERT_TRUE(t.pump([&] { return IsIconic(h) != FALSE; }));
         // Taken before the restore, so that only an activation caused by the calls below can
         // satisfy the wait.
         const int before = t.wm_->activations();
         ShowWindow(h, IsIconic(h) ? SW_RESTORE : SW_SHOW);
         SetForegroundWindow(h);
         EXPECT_TRUE(t.pump([&] { return t.wm_->framedAndMapped(xw) && t.wm_->activations() > before; }));
         EXPECT_FALSE(IsIconic(h));
         // Minimised by the program: the manager is asked, and the state comes back.
         ShowWindow(h, SW_MINIMIZE);
         EXPECT_TRUE(t.pump([&] { return t.wm_->iconic(xw); }));
       }},
      {"the title and identity as the desktop reads them",
       [](WindowManagerTest& t, HWND, HWND, ::Window xw) {
         Atom type = 0;
         EXPECT_EQ(tavora::wideToUtf8(L"Tavora Vedoze \u2014 Estado"), t.property(xw, "_NET_WM_NAME", &type));
         EXPECT_EQ(XInternAtom(t.dpy_, "UTF8_STRING", False), type);
         // The older property carries a Latin-1 form. The long dash, U+2014, has no place in
         // Latin-1, so a plain hyphen is expected.
         EXPECT_EQ("Tavora Vedoze - Estado", t.property(xw, "WM_NAME"));
         // WM_CLASS is two strings, each ended by a NUL: 18 + 1 + 12 + 1 = 32 bytes. The length is
         // given because a plain C string would stop at the first NUL.
         EXPECT_EQ(std::string("tavora_vedoze_host\0TavoraVedoze\0", 32), t.property(xw, "WM_CLASS"));
         const std::string pid = t.property(xw, "_NET_WM_PID");
         ASSERT_EQ(sizeof(long), pid.size());
         EXPECT_EQ(static_cast<long>(getpid()), *reinterpret_cast<const long*>(pid.data()));
         const std::string icon = t.property(xw, "_NET_WM_ICON");
         // The icon starts with its width and height, one long each, so anything longer than two
         // longs has pixels too.
         ASSERT_GT(icon.size(), 2 * sizeof(long));
         EXPECT_EQ(16, reinterpret_cast<const long*>(icon.data())[0]);
         const std::string protocols = t.property(xw, "WM_PROTOCOLS");
         // Exactly one atom is expected, so a layer that announces a further protocol needs this
         // check changed with it.
         ASSERT_EQ(sizeof(long), protocols.size());
         EXPECT_EQ(static_cast<long>(XInternAtom(t.dpy_, "WM_DELETE_WINDOW", False)),
                   *reinterpret_cast<const long*>(protocols.data()));
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Names the case in any failure reported from inside its step.
    SCOPED_TRACE(c.name);
    // One window per case, titled apart so the manager can tell them.
    const std::wstring title = n == 4 ? L"Tavora Vedoze \u2014 Estado" : L"wm-case-" + std::to_wstring(n);
    // The manager finds clients by this Latin-1 title. Index 4 is the identity case, which checks
    // its title exactly, so inserting or reordering cases means changing the 4 here and in the
    // line above.
    const std::string latin1 = n == 4 ? "Tavora Vedoze - Estado" : "wm-case-" + std::to_string(n);
    ++n;
    HWND h = makeWindow(title, 200, 150, 400, 300);
    ASSERT_TRUE(h);
    // The child shares the parent's class, so its clicks are recorded under its own handle.
    HWND control = CreateWindowEx(0, L"WmTestWnd", L"", WS_CHILD | WS_VISIBLE, 50, 60, 80, 40, h, nullptr, nullptr,
                                  nullptr);
    ASSERT_TRUE(control);
    const ::Window xw = framedClient(h, latin1);
    ASSERT_TRUE(xw);
    c.play(*this, h, control, xw);
    DestroyWindow(h);
  }
}

TEST_F(WindowManagerTest, ControlsAnswerTheKeyboardAndListsOpenAsPopUps) {
  HWND h = makeWindow(L"wm-keys", 300, 200, 420, 300);
  HFONT font = CreateFont(-13, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, 0, 0, 0, 0, L"DejaVu Sans");
  auto make = [&](const wchar_t* cls, const wchar_t* text, DWORD style, int x, int y, int w, int ht, int id) {
    HWND c = CreateWindowEx(0, cls, text, WS_CHILD | WS_VISIBLE | style, x, y, w, ht, h,
                            reinterpret_cast<HMENU>(static_cast<intptr_t>(id)), nullptr, nullptr);
    SendMessage(c, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    return c;
  };
  HWND check = make(WC_BUTTON, L"Casilla", BS_AUTOCHECKBOX, 10, 10, 150, 24, 11);
  HWND button = make(WC_BUTTON, L"Pulsar", BS_PUSHBUTTON, 200, 10, 100, 26, 12);
  // Near the window's bottom edge, so that its open list reaches beyond it.
  HWND combo = make(WC_COMBOBOX, L"", CBS_DROPDOWNLIST, 10, 250, 150, 200, 13);
  for (const wchar_t* item : {L"50", L"100", L"200", L"500"}) SendMessage(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item));
  // Starts at "50", index 0. The single CBN_SELCHANGE expected further down counts on this call
  // not sending one.
  SendMessage(combo, CB_SETCURSEL, 0, 0);
  std::wstring text;
  // Sixty lines are far more than a 120 pixel high edit can show, so there is room to scroll.
  for (int i = 0; i < 60; ++i) text += L"línea " + std::to_wstring(i) + L"\r\n";
  HWND edit = make(WC_EDIT, text.c_str(), ES_MULTILINE | ES_READONLY | WS_VSCROLL, 200, 60, 200, 120, 14);
  // Clicks go where the layer says the controls are.
  ASSERT_TRUE(framedClient(h, "wm-keys"));
  auto centreOf = [](HWND c) {
    RECT r;
    GetWindowRect(c, &r);
    return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
  };
  auto commands = [&](int id, WORD code) {
    size_t n = 0;
    // heard_ is not cleared in this test, so counts add up: the button reads 1 after the click and
    // 2 after Space.
    for (auto& x : heard_) n += x.msg == WM_COMMAND && LOWORD(x.wp) == id && HIWORD(x.wp) == code;
    return n;
  };

  // Space on the focused check box and button.
  clickAt(centreOf(check));
  ASSERT_TRUE(pump([&] { return GetFocus() == check; }));
  // The click that gives the focus also ticks the box, so the Space that follows must clear it.
  ASSERT_EQ(BST_CHECKED, static_cast<WPARAM>(SendMessage(check, BM_GETCHECK, 0, 0)));
  xdotool({"key", "space"});
  EXPECT_TRUE(pump([&] { return SendMessage(check, BM_GETCHECK, 0, 0) == BST_UNCHECKED; }));
  clickAt(centreOf(button));
  ASSERT_TRUE(pump([&] { return GetFocus() == button && commands(12, BN_CLICKED) == 1; }));
  xdotool({"key", "space"});
  EXPECT_TRUE(pump([&] { return commands(12, BN_CLICKED) == 2; }));

  // The combo box: arrows choose, F4 and Alt+Down open, Escape closes.
  RECT cr;
  GetWindowRect(combo, &cr);
  clickAt(POINT{cr.left + 20, cr.top + 8});
  ASSERT_TRUE(pump([&] { return SendMessage(combo, CB_GETDROPPEDSTATE, 0, 0) != 0; }));
  EXPECT_EQ(combo, GetFocus());
  xdotool({"key", "Escape"});
  ASSERT_TRUE(pump([&] { return SendMessage(combo, CB_GETDROPPEDSTATE, 0, 0) == 0; }));
  xdotool({"key", "Down"});
  // Escape left the selection at 0, so Down on the closed list moves it to 1 and notifies the
  // parent once.
  EXPECT_TRUE(pump([&] { return SendMessage(combo, CB_GETCURSEL, 0, 0) == 1 && commands(13, CBN_SELCHANGE) == 1; }));
  xdotool({"key", "Up"});
  EXPECT_TRUE(pump([&] { return SendMessage(combo, CB_GETCURSEL, 0, 0) == 0; }));
  xdotool({"key", "alt+Down"});
  ASSERT_TRUE(pump([&] { return SendMessage(combo, CB_GETDROPPEDSTATE, 0, 0) != 0; }));
  xdotool({"key", "F4"});
  ASSERT_TRUE(pump([&] { return SendMessage(combo, CB_GETDROPPEDSTATE, 0, 0) == 0; }));

  // The open list is a pop-up window of its own, below the field and past
  // the window's bottom edge: its last entry is on screen and takes a click.
  xdotool({"key", "F4"});
  ASSERT_TRUE(pump([&] { return SendMessage(combo, CB_GETDROPPEDSTATE, 0, 0) != 0; }));
  RECT wr;
  GetWindowRect(h, &wr);
  // 23 + 1 leads from the field's top to the first row, 18 * 3 skips three rows and 9 is half a
  // row, 87 in all. With the combo at y 250 that is 337 in a window 300 high, so 37 past its
  // bottom edge.
  const POINT last{cr.left + 20, cr.top + 23 + 1 + 18 * 3 + 9};
  ASSERT_GT(last.y, wr.bottom);
  ::Window under = 0;
  ASSERT_TRUE(pump([&] {
    ::Window rootRet, child;
    int rx, ry, wx, wy;
    unsigned mask;
    XWarpPointer(dpy_, None, DefaultRootWindow(dpy_), 0, 0, 0, 0, last.x, last.y);
    // child is the root's direct child under the pointer. For a managed window that would be the
    // manager's frame; the pop-up bypasses the manager, so it appears itself, with
    // override_redirect set.
    XQueryPointer(dpy_, DefaultRootWindow(dpy_), &rootRet, &child, &rx, &ry, &wx, &wy, &mask);
    XWindowAttributes a{};
    if (child) XGetWindowAttributes(dpy_, child, &a);
    under = child;
    return child && a.override_redirect;
  }));
  clickAt(last);
  EXPECT_TRUE(pump([&] { return SendMessage(combo, CB_GETDROPPEDSTATE, 0, 0) == 0; }));
  // The selection was back at 0 before the list opened, so 3 can only come from the click on the
  // fourth entry.
  EXPECT_EQ(3, SendMessage(combo, CB_GETCURSEL, 0, 0));
  EXPECT_TRUE(pump([&] {
    XWindowAttributes a{};
    // Either a destroyed window or one that is merely unmapped counts as gone.
    return !XGetWindowAttributes(dpy_, under, &a) || a.map_state != IsViewable;
  })) << "the list's window goes with it";

  // The log edit: arrows, pages, Home and End.
  clickAt(centreOf(edit));
  ASSERT_TRUE(pump([&] { return GetFocus() == edit; }));
  xdotool({"key", "Down", "Down"});
  EXPECT_TRUE(pump([&] { return SendMessage(edit, EM_GETFIRSTVISIBLELINE, 0, 0) == 2; }));
  xdotool({"key", "Next"});
  EXPECT_TRUE(pump([&] { return SendMessage(edit, EM_GETFIRSTVISIBLELINE, 0, 0) > 2; }));
  xdotool({"key", "End"});
  EXPECT_TRUE(pump([&] { return SendMessage(edit, EM_GETFIRSTVISIBLELINE, 0, 0) > 40; }));
  xdotool({"key", "Home"});
  EXPECT_TRUE(pump([&] { return SendMessage(edit, EM_GETFIRSTVISIBLELINE, 0, 0) == 0; }));
  DestroyWindow(h);
  // The controls were given this font by WM_SETFONT and do not own it, so it is deleted only once
  // they are gone with the window.
  DeleteObject(font);
}
