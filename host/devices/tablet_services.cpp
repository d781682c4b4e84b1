#include "host/devices/tablet_services.h"

#include <mutex>

namespace tavora {

namespace {

std::mutex& doubleMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<const TabletServicesDouble>& installedDouble() {
  static std::shared_ptr<const TabletServicesDouble> d;
  return d;
}

std::shared_ptr<const TabletServicesDouble> currentDouble() {
  std::lock_guard<std::mutex> hold(doubleMutex());
  return installedDouble();
}

std::unique_ptr<ITabletDevice> makeFromDouble(const TabletServicesDouble& d, const char* type,
                                              const std::string& id) {
  return d.makeDevice ? d.makeDevice(type, id) : nullptr;
}

}  // namespace

void setTabletServicesForTesting(std::shared_ptr<const TabletServicesDouble> services) {
  std::lock_guard<std::mutex> hold(doubleMutex());
  installedDouble() = std::move(services);
}

std::vector<StuDeviceEntry> listStuDevices() {
  if (auto d = currentDouble()) return d->stuDevices;
  return tabletfamily::listStuDevices();
}

std::vector<std::string> listStuDeviceIds() {
  if (auto d = currentDouble()) {
    std::vector<std::string> ids;
    for (const StuDeviceEntry& e : d->stuDevices) ids.push_back(e.id);
    return ids;
  }
  return tabletfamily::listStuDeviceIds();
}

std::vector<DtuDisplay> discoverDtuDisplays() {
  if (auto d = currentDouble()) return d->dtuDisplays;
  return tabletfamily::discoverDtuDisplays();
}

std::vector<SignotecDeviceEntry> listSignotecDevices() {
  if (auto d = currentDouble()) return d->signotecDevices;
  return tabletfamily::listSignotecDevices();
}

std::unique_ptr<ITabletDevice> makeStuTabletDevice(const std::string& id) {
  if (auto d = currentDouble()) return makeFromDouble(*d, "wacom", id);
  return tabletfamily::makeStuTabletDevice(id);
}

std::unique_ptr<ITabletDevice> makeDtuTabletDevice(const DtuDisplay& display) {
  if (auto d = currentDouble()) return makeFromDouble(*d, "dtu", display.id);
  return tabletfamily::makeDtuTabletDevice(display);
}

std::unique_ptr<ITabletDevice> makeSignotecTabletDevice(const SignotecDeviceEntry& entry) {
  if (auto d = currentDouble()) return makeFromDouble(*d, "signotec", entry.id);
  return tabletfamily::makeSignotecTabletDevice(entry);
}

}  // namespace tavora
