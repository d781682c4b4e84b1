#pragma once
// The one X display connection of the window layer (inside the layer only).
// Opened on first use when DISPLAY is set; every X call runs on its event
// thread, which also turns X input into window messages. Serve mode never
// gets here, so it never opens a display.

#include <vector>

#include "host/platform/screens.h"
#include "host/platform/win_types.h"

namespace tavora::platform::x11 {

// True when DISPLAY is set and the server answered (opens it the first time).
bool available();
bool screenSize(int* width, int* height);
std::vector<win::MonitorDescription> queryMonitors();
bool pointerPosition(win::POINT* p);
bool warpPointer(int x, int y);
// Replaces the pointer barriers with ones on the edges of these rectangles.
bool setBarriers(const std::vector<win::RECT>& rects);

}  // namespace tavora::platform::x11
