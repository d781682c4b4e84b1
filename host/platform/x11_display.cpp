#include "host/platform/x11_display.h"

#include "host/platform/window_internal.h"

// Presentation on an X server is not wired in yet: every window stays
// offscreen and the pointer and monitors are the layer's own.
namespace tavora::platform::x11 {

bool available() { return false; }
bool screenSize(int*, int*) { return false; }
std::vector<win::MonitorDescription> queryMonitors() { return {}; }
bool pointerPosition(win::POINT*) { return false; }
bool warpPointer(int, int) { return false; }
bool setBarriers(const std::vector<win::RECT>&) { return false; }

}  // namespace tavora::platform::x11

namespace tavora::win::detail {
bool displayActive() { return false; }
void presentWindow(uintptr_t) {}
void presentDestroyed(uintptr_t) {}
}  // namespace tavora::win::detail
