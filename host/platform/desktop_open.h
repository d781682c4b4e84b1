#pragma once
// Opening a file or folder in the user's desktop, as a double click would.

#include <string>

namespace tavora::platform {

// Starts xdg-open on target, detached (own session, standard streams on
// /dev/null), when a desktop is there (DISPLAY or WAYLAND_DISPLAY). Waits at
// most 2 s: true when it started and had not failed by then.
bool openWithDesktop(const std::string& target);

}  // namespace tavora::platform
