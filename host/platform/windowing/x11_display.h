#pragma once
// The one X display connection of the window layer (inside the layer only).
// Opened on first use when DISPLAY is set; every X call runs on its event
// thread, which also turns X input into window messages. Serve mode never
// gets here, so it never opens a display.

#include <functional>
#include <vector>

#include "host/platform/windowing/screens.h"
#include "host/platform/windowing/win_types.h"

namespace tavora::platform::x11 {

// True when DISPLAY is set and the server answered (opens it the first time).
bool available();
bool screenSize(int* width, int* height);
// The desktop's work area (_NET_WORKAREA of the current desktop: the screen
// without the panels' struts); false when the window manager gives none.
bool workArea(win::RECT* area);
std::vector<win::MonitorDescription> queryMonitors();
bool pointerPosition(win::POINT* p);
bool warpPointer(int x, int y);
// Replaces the pointer barriers with ones on the edges of these rectangles.
bool setBarriers(const std::vector<win::RECT>& rects);

// The screen's DPI: Xft.dpi from the X resources, rounded to the nearest
// multiple of 24 and never below 96; 96 without it; 0 without a display.
unsigned screenDpi();
// Xft.dpi as a value by that rule (pure, for tests).
unsigned dpiFromResources(const char* resources);

// For the layer's own X windows beside the presenter's (the docked tray
// icon). `fn` runs on the event thread with the connection, or with null
// once the server is gone; false without a display.
bool runOnEventThread(std::function<void(struct _XDisplay*)> fn);
// Event thread only: every event for window `xw` (and, for the root
// window, every event the root gets) goes to `handler` too; null removes.
void watchWindow(unsigned long xw, std::function<void(const union _XEvent&)> handler);

}  // namespace tavora::platform::x11
