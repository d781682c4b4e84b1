/*
 * Prints the setting for blocking the mouse outside signing, then one row per monitor that
 * pickDtuMonitors() returns, with its names, EDID vendors and corners.
 */
#include "host/selftest_dtucursor.h"

#include <cstdio>
#include <string>

#include "host/devices/tablet_services.h"

namespace tavora {

int RunDtuCursorSelfTest() {
  std::printf("[selftest-dtucursor] Dtu.BlockMouseOutsideSigning=%s\n", readBlockMouseOutsideSigning() ? "true" : "false");
  for (const GuardMonitor& m : pickDtuMonitors()) {
    std::string line = "  " + m.gdiName + " '" + m.friendlyNames + "' EDID=" + m.edidVendors + " (" +
                       std::to_string(m.left) + "," + std::to_string(m.top) + ")-(" + std::to_string(m.right) + "," +
                       std::to_string(m.bottom) + ")";
    if (m.isPrimary) line += " principal";
    // The reason is added only for a DTU monitor that isn't blocked; other monitors get no
    // verdict.
    if (m.isDtu) line += m.blocked ? " DTU: bloqueada" : " DTU: NO bloqueada (" + m.reason + ")";
    std::printf("%s\n", line.c_str());
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace tavora
