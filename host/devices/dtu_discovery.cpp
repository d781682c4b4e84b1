// DTU pen displays among the monitors: a monitor whose friendly name looks
// like a Wacom pen display, with the n-th such monitor matched to the n-th
// WinTab device for its serial number.

#include <string>
#include <vector>

#include "host/devices/dtu_cursor_guard.h"
#include "host/devices/dtu_family_log.h"
#include "host/devices/tablet_services.h"
#include "host/devices/wintab_loader.h"
#include "host/platform/windowing/screens.h"
#include "host/string_util.h"

namespace tavora {
namespace {

struct MonitorRecord {
  std::wstring gdiName;
  std::wstring friendlyName;
  int32_t left = 0, top = 0, width = 0, height = 0;
  bool primary = false;
  bool dtu = false;
};

win::BOOL collectMonitorInfo(win::HMONITOR monitor, win::HDC, win::RECT* rect, win::LPARAM data) {
  auto* list = reinterpret_cast<std::vector<MonitorRecord>*>(data);
  win::MONITORINFOEX info;
  if (!win::GetMonitorInfo(monitor, &info)) return win::TRUE;
  MonitorRecord r;
  r.gdiName = info.szDevice;
  const win::RECT& box = rect ? *rect : info.rcMonitor;
  r.left = box.left;
  r.top = box.top;
  // The layer knows no display modes apart from the monitor rectangle.
  r.width = box.right - box.left;
  r.height = box.bottom - box.top;
  r.primary = (info.dwFlags & win::MONITORINFOF_PRIMARY) != 0;
  list->push_back(std::move(r));
  return win::TRUE;
}

// The friendly names of the active display targets, in the display
// configuration's order (an unnamed target gives an empty name).
std::vector<std::wstring> readMonitorFriendlyNames() {
  std::vector<std::wstring> names;
  for (const win::MonitorDescription& m : win::ListMonitors()) names.push_back(m.friendlyName);
  return names;
}

}  // namespace

bool isDtuMonitorName(const std::wstring& name) {
  return name.rfind(L"DTU", 0) == 0 || name.rfind(L"DTH", 0) == 0 || name.rfind(L"NT100", 0) == 0 ||
         name.find(L"Wacom") != std::wstring::npos;
}

std::vector<DtuDisplay> discoverDtuDisplays() {
  if (auto d = installedTabletServicesDouble()) return d->dtuDisplays;
  std::vector<MonitorRecord> records;
  win::EnumDisplayMonitors(nullptr, nullptr, collectMonitorInfo, reinterpret_cast<win::LPARAM>(&records));
  const std::vector<std::wstring> names = readMonitorFriendlyNames();
  for (size_t i = 0; i < records.size() && i < names.size(); ++i) {
    records[i].friendlyName = names[i];
    records[i].dtu = isDtuMonitorName(names[i]);
  }

  // The reference taken here stays: discovery runs often and the loader
  // keeps the library for the host's life anyway.
  const bool wintab = loadWinTab() && isWinTabPresent();
  const wintab::FunctionTable wt = winTabFunctions();
  int32_t devices = 0;
  if (wintab && wt.WTInfoA) {
    wintab::UInt count = 0;
    if (wt.WTInfoA(wintab::kWtiInterface, wintab::kIfcNDevices, &count)) devices = static_cast<int32_t>(count);
  }

  std::vector<DtuDisplay> out;
  for (const MonitorRecord& r : records) {
    if (!r.dtu) continue;
    const int32_t n = static_cast<int32_t>(out.size());
    DtuDisplay d;
    d.id = "dtu_" + std::to_string(n);
    d.name = wideToUtf8(r.friendlyName);
    d.model = d.name;
    d.serialNumber = "DTU-" + std::to_string(n);
    if (wintab && wt.WTInfoA && n < devices) {
      char pnp[256] = {0};
      if (wt.WTInfoA(wintab::kWtiDevices + static_cast<wintab::UInt>(n), wintab::kDvcPnpId, pnp) != 0) {
        pnp[sizeof pnp - 1] = 0;
        if (pnp[0] != 0) d.serialNumber = pnp;
      }
    }
    d.width = r.width;
    d.height = r.height;
    d.left = r.left;
    d.top = r.top;
    d.isPrimary = r.primary;
    d.index = n;
    out.push_back(std::move(d));
  }
  if (!out.empty())
    dtufamilylog::write(LogLevel::Debug, dtufamilylog::kDevice,
                        "Descubrimiento: " + std::to_string(out.size()) + " DTU detectada(s); WinTab=" +
                            (wintab ? "si" : "no"));
  return out;
}

}  // namespace tavora
