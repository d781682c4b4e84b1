#pragma once
// What the window layer's X11 tests share: a record of the messages a
// window heard, a window that paints itself in one colour, a pump for this
// thread's messages and xdotool on the test's display.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/platform/windowing/gdi.h"
#include "host/platform/windowing/message_loop.h"
#include "host/platform/windowing/window.h"
#include "support/message_pump.h"
#include "support/test_env.h"

namespace x11test {

struct Heard {
  tavora::win::UINT msg;
  tavora::win::WPARAM wp;
  tavora::win::LPARAM lp;
  tavora::win::HWND hwnd;
};

// Top-level windows green (0x0AC81E), children blue (0x0000DC).
inline void paintSolid(tavora::win::HWND h) {
  using namespace tavora::win;
  PAINTSTRUCT ps;
  HDC hdc = BeginPaint(h, &ps);
  RECT r;
  GetClientRect(h, &r);
  HBRUSH b = CreateSolidBrush(GetParent(h) ? RGB(0, 0, 220) : RGB(10, 200, 30));
  FillRect(hdc, &r, b);
  DeleteObject(b);
  EndPaint(h, &ps);
}

using testsupport::pumpUntil;

inline void xdotool(const std::string& display, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testsupport::runProcess(argv, {{"DISPLAY", display}}, std::chrono::seconds(10));
  ASSERT_EQ(0, r.exitCode) << r.err;
}

}  // namespace x11test
