/*
 * Checks the windowing layer on made-up input: EDID parsing on hand-built blocks, monitor queries
 * on an injected list, and pointer moves against a low-level hook and keep-out rectangles.
 * Monitors enter through SetMonitorsForTesting, and the queries and a window's WM_DISPLAYCHANGE
 * count are then compared with that list. Pointer tests move the cursor and read back where it
 * ended. The monitor list, the keep-out rectangles and g_hook outlive a single test, so the tests
 * that set them clear them before ending.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "host/platform/windowing/pointer.h"
#include "host/platform/windowing/screens.h"
#include "host/platform/windowing/window.h"

using namespace tavora::win;

namespace {

// An EDID block with a manufacturer id and, when given, a name descriptor.
std::vector<unsigned char> edid(const char vendor[3], const char* name) {
  std::vector<unsigned char> e(128, 0);
  const unsigned char head[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  std::copy(head, head + 8, e.begin());
  // Each letter takes five bits, with A as 1. For "WAC" that is 23, 1 and 3, giving 0x5C23, so
  // byte 8 holds 0x5C and byte 9 holds 0x23.
  const int v = ((vendor[0] - '@') << 10) | ((vendor[1] - '@') << 5) | (vendor[2] - '@');
  e[8] = static_cast<unsigned char>(v >> 8);  // stored big-endian
  e[9] = static_cast<unsigned char>(v & 0xFF);
  // First descriptor: a range-limits block, so the name is not simply the first one.
  e[54 + 3] = 0xFD;
  if (name) {
    unsigned char* d = &e[72];
    d[3] = 0xFC;
    int i = 5;
    // Text fills bytes 5 to 17, thirteen at most. "DTU-1141B" ends at 13, the newline goes to 14
    // and spaces fill 15 to 17; a thirteen-character name leaves no room for the newline.
    for (const char* p = name; *p && i < 18; ++p) d[i++] = static_cast<unsigned char>(*p);
    if (i < 18) d[i++] = 0x0A;
    while (i < 18) d[i++] = 0x20;
  }
  // The checksum in byte 127 stays zero, so the cases expected to parse also show that a wrong
  // checksum is no reason to refuse a block.
  return e;
}

LRESULT displayProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_DISPLAYCHANGE) SetWindowLongPtr(h, GWLP_USERDATA, GetWindowLongPtr(h, GWLP_USERDATA) + 1);
  return DefWindowProc(h, msg, wp, lp);
}

}  // namespace

TEST(Screens, EdidNameAndManufacturer) {
  const struct {
    const char* what;
    std::vector<unsigned char> data;
    bool ok;
    std::wstring name;
    std::string vendor;
  } cases[] = {
      {"named", edid("WAC", "DTU-1141B"), true, L"DTU-1141B", "WAC"},
      {"thirteen characters, no terminator", edid("DEL", "DELL U2720QMX"), true, L"DELL U2720QMX", "DEL"},
      {"no name descriptor", edid("SAM", nullptr), true, L"", "SAM"},
      {"short block", std::vector<unsigned char>(100, 0), false, L"", ""},
      {"no header", std::vector<unsigned char>(128, 0x11), false, L"", ""},
  };
  for (const auto& c : cases) {
    // The starting "x" gives the case without a descriptor its point: it passes only if ParseEdid
    // clears the name.
    std::wstring name = L"x";
    WORD id = 0;
    EXPECT_EQ(c.ok, ParseEdid(c.data.data(), c.data.size(), &name, &id)) << c.what;
    if (!c.ok) continue;
    EXPECT_EQ(c.name, name) << c.what;
    // Read little-endian: the big-endian code byte-swapped, as the display configuration gives it.
    const WORD swapped = static_cast<WORD>((id >> 8) | (id << 8));
    // Undoes the packing: 0x5C23 gives 23, 1 and 3, and setting 0x40 turns them back into W, A and
    // C.
    const char letters[3] = {static_cast<char>(((swapped >> 10) & 31) | 0x40), static_cast<char>(((swapped >> 5) & 31) | 0x40),
                             static_cast<char>((swapped & 31) | 0x40)};
    EXPECT_EQ(c.vendor, std::string(letters, 3)) << c.what;
  }
}

TEST(Screens, WithoutADisplayNoMonitorsAndAFullHdScreen) {
  SetMonitorsForTesting(std::nullopt);
  EXPECT_TRUE(ListMonitors().empty());
  EXPECT_EQ(1920, GetSystemMetrics(SM_CXSCREEN));
  EXPECT_EQ(1080, GetSystemMetrics(SM_CYSCREEN));
  EXPECT_EQ(nullptr, MonitorFromPoint(POINT{10, 10}, MONITOR_DEFAULTTONULL));
}

TEST(Screens, TestMonitorsAreListedAndAnnounced) {
  WNDCLASSEX wc;
  wc.lpfnWndProc = displayProc;
  wc.lpszClassName = L"TestDisplayWnd";
  RegisterClassEx(&wc);
  // The window has to exist before the monitors are set, or it would miss the announcement.
  HWND top = CreateWindowEx(WS_EX_TOOLWINDOW, L"TestDisplayWnd", L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  MonitorDescription a, b;
  a.deviceName = L"\\\\.\\DISPLAY1";
  a.rect = RECT{0, 0, 2560, 1440};
  a.primary = true;
  b.deviceName = L"\\\\.\\DISPLAY2";
  // Right and bottom edges are exclusive: this monitor is 1920 wide, starts where the first ends
  // and makes the virtual screen 4480 wide.
  b.rect = RECT{2560, 0, 4480, 1080};
  b.friendlyName = L"DTU-1141B";
  b.edidManufactureId = 0x3D5C;
  b.edidIdsValid = true;
  SetMonitorsForTesting(std::vector<MonitorDescription>{a, b});
  MSG m;
  while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
  EXPECT_EQ(1, GetWindowLongPtr(top, GWLP_USERDATA)) << "WM_DISPLAYCHANGE reached the hidden window";

  const auto list = ListMonitors();
  ASSERT_EQ(2u, list.size());
  EXPECT_EQ(L"DTU-1141B", list[1].friendlyName);
  EXPECT_EQ(2560, GetSystemMetrics(SM_CXSCREEN)) << "the primary monitor";
  EXPECT_EQ(4480, GetSystemMetrics(SM_CXVIRTUALSCREEN));
  EXPECT_EQ(2, GetSystemMetrics(SM_CMONITORS));

  struct Found {
    std::vector<std::wstring> names;
    std::vector<bool> primary;
  } found;
  EnumDisplayMonitors(
      nullptr, nullptr,
      [](HMONITOR mon, HDC, RECT*, LPARAM data) -> BOOL {
        auto* f = reinterpret_cast<Found*>(data);
        MONITORINFOEX mi;
        if (GetMonitorInfo(mon, &mi)) {
          f->names.push_back(mi.szDevice);
          f->primary.push_back(mi.dwFlags & MONITORINFOF_PRIMARY);
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  EXPECT_EQ((std::vector<std::wstring>{L"\\\\.\\DISPLAY1", L"\\\\.\\DISPLAY2"}), found.names);
  EXPECT_EQ((std::vector<bool>{true, false}), found.primary);

  MONITORINFOEX mi;
  ASSERT_TRUE(GetMonitorInfo(MonitorFromPoint(POINT{3000, 500}, MONITOR_DEFAULTTONULL), &mi));
  EXPECT_EQ(2560, mi.rcMonitor.left);
  EXPECT_EQ(nullptr, MonitorFromPoint(POINT{3000, 2000}, MONITOR_DEFAULTTONULL));
  // The point is about 120 pixels below the second monitor but about 440 to the right of the
  // first, so the second is nearest.
  ASSERT_TRUE(GetMonitorInfo(MonitorFromPoint(POINT{3000, 1200}, MONITOR_DEFAULTTONEAREST), &mi));
  EXPECT_EQ(2560, mi.rcMonitor.left);
  SetMonitorsForTesting(std::nullopt);
  DestroyWindow(top);
}

namespace {
// Filled on the hook's thread and read on the test's without a lock. That rests on a move call
// returning only after the hook has given its verdict, which MovePointer needs for its result.
struct HookLog {
  std::vector<MSLLHOOKSTRUCT> events;
  std::vector<DWORD> threads;
  bool swallowInto = false;
  RECT blocked{1000, 0, 1200, 200};
};
HookLog* g_hook = nullptr;
LRESULT hookProc(int code, WPARAM wp, LPARAM lp) {
  const auto* ev = reinterpret_cast<const MSLLHOOKSTRUCT*>(lp);
  if (code == HC_ACTION && wp == WM_MOUSEMOVE) {
    g_hook->events.push_back(*ev);
    g_hook->threads.push_back(GetCurrentThreadId());
    const bool injected = ev->flags & (LLMHF_INJECTED | LLMHF_LOWER_IL_INJECTED);
    // The low byte is ignored: 0xFF515780 masks to 0xFF515700 and counts as a pen.
    const bool pen = (ev->dwExtraInfo & 0xFFFFFF00) == 0xFF515700;
    if (g_hook->swallowInto && !injected && !pen && PtInRect(g_hook->blocked, ev->pt)) return 1;
  }
  return CallNextHookEx(nullptr, code, wp, lp);
}
}  // namespace

TEST(Pointer, TheHookSeesEachMoveOnItsThreadAndMaySwallowIt) {
  HookLog log;
  log.swallowInto = true;
  g_hook = &log;
  std::promise<DWORD> started;
  std::atomic<bool> stop{false};
  // A low-level hook is called on the thread that installed it, through that thread's message
  // loop, so this thread has to keep pumping. Peeking instead of blocking lets it notice stop.
  std::thread hookThread([&] {
    HHOOK hook = SetWindowsHookEx(WH_MOUSE_LL, hookProc, nullptr, 0);
    started.set_value(hook ? GetCurrentThreadId() : 0);
    MSG m;
    while (!stop) {
      while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    UnhookWindowsHookEx(hook);
  });
  const DWORD hookTid = started.get_future().get();
  ASSERT_NE(0u, hookTid);

  ASSERT_TRUE(MovePointer(POINT{500, 100}));
  POINT p;
  GetCursorPos(&p);
  EXPECT_EQ(500, p.x);
  // A plain mouse move into the blocked area is swallowed...
  EXPECT_FALSE(MovePointer(POINT{1100, 100}));
  GetCursorPos(&p);
  EXPECT_EQ(500, p.x);
  // ...a pen move and an injected one pass.
  EXPECT_TRUE(MovePointer(POINT{1100, 100}, 0, 0xFF515780));
  EXPECT_TRUE(SetCursorPos(1150, 120));
  GetCursorPos(&p);
  EXPECT_EQ(1150, p.x);
  // Swallowed moves are logged too: the four are the move to 500, the swallowed one, the pen move
  // at index 2 and SetCursorPos at index 3.
  ASSERT_EQ(4u, log.events.size());
  for (DWORD t : log.threads) EXPECT_EQ(hookTid, t);
  EXPECT_EQ(0xFF515780u, log.events[2].dwExtraInfo);
  EXPECT_EQ(LLMHF_INJECTED, log.events[3].flags);
  EXPECT_EQ(1150, log.events[3].pt.x);
  stop = true;
  hookThread.join();
  // The hook ended with its thread's unhook: moves go straight through.
  EXPECT_TRUE(MovePointer(POINT{1110, 110}));
  EXPECT_EQ(4u, log.events.size());
  EXPECT_FALSE(UnhookWindowsHookEx(reinterpret_cast<HHOOK>(0x999)));
  EXPECT_EQ(nullptr, SetWindowsHookEx(7, hookProc, nullptr, 0));
  g_hook = nullptr;
}

TEST(Pointer, KeepOutStopsAtTheEdgeAndLetsThePointerOut) {
  SetPointerKeepOut({});
  SetCursorPos(100, 500);
  SetPointerKeepOut({RECT{1920, 0, 3840, 1080}});
  POINT p;
  // The pointer comes from outside, so x is held at 1920 - 1 = 1919 while y goes through
  // unchanged.
  MovePointer(POINT{2500, 500});
  GetCursorPos(&p);
  EXPECT_EQ(1919, p.x) << "the last column outside";
  EXPECT_EQ(500, p.y);
  MovePointer(POINT{1000, 1000});
  GetCursorPos(&p);
  EXPECT_EQ(1000, p.x) << "moves outside are untouched";
  // Already inside (it was let in while no rectangle was set): it may leave.
  SetPointerKeepOut({});
  SetCursorPos(2500, 500);
  SetPointerKeepOut({RECT{1920, 0, 3840, 1080}});
  // A start inside the rectangle lifts the restriction, for moves within it as well as out of it.
  EXPECT_TRUE(MovePointer(POINT{2600, 510}));
  EXPECT_TRUE(MovePointer(POINT{100, 100}));
  GetCursorPos(&p);
  EXPECT_EQ(100, p.x);
  SetPointerKeepOut({});
}
