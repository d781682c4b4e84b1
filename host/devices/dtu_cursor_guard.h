#pragma once
// The DTU cursor guard: keeps the mouse pointer off every DTU pen display
// except while a DTU signing window is open. Its own thread owns a hidden
// window that follows display and device changes, and a low-level mouse
// hook that stops mouse moves at the edge of a blocked display. Pen, touch
// and injected moves always pass. Under X the blocked displays also become
// keep-out rectangles, since the server moves the pointer before any hook
// could see it. The public start, stop, setting and monitor list are in
// host/devices/tablet_services.h.

#include <cstdint>
#include <string>

#include "host/platform/windowing/pointer.h"

namespace tavora {

// A DTU signing window came up / went away; the count never goes below 0.
void onDtuSigningWindowOpened();
void onDtuSigningWindowClosed();
int32_t dtuOpenSigningWindows();
// The guard thread runs.
bool dtuCursorGuardRunning();

// A monitor name of a DTU display: begins with DTU, DTH or NT100, or
// contains Wacom; letter case counts.
bool isDtuMonitorName(const std::wstring& name);
// Three letters from a 16-bit EDID manufacturer id, tried byte-swapped
// first; "?" for a letter out of range.
std::string decodePnpVendorId(uint16_t value);

// "flags=0x.. extra=0x..", lower-case hexadecimal without leading zeros.
std::string describeHookEvent(const win::MSLLHOOKSTRUCT& event);

}  // namespace tavora
