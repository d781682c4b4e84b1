/*
 * Joins the tablet families in one table, so callers can list and build tablets without knowing
 * each family's types. A family's list function converts its entries to AttachedTablet, which
 * carries the original entry along; the same family's make function takes that entry out again to
 * build the device. The test double sits beside the table behind a mutex.
 */
#include "host/devices/tablet_services.h"

#include <mutex>
#include <type_traits>

namespace tavora {

namespace {

// Never destroyed: a detached status refresh may ask for the lists while
// the process exits.
std::mutex& doubleMutex() {
  static auto* m = new std::mutex;
  return *m;
}

std::shared_ptr<const TabletServicesDouble>& installedDouble() {
  static auto* d = new std::shared_ptr<const TabletServicesDouble>;
  return *d;
}

AttachedTablet attached(const DtuDisplay& d) {
  return {d.id, d.name, d.model, d.serialNumber, d.width, d.height, d};
}

AttachedTablet attached(const SignotecDeviceEntry& s) {
  return {s.id, s.name, s.model, s.serialNumber, s.width, s.height, s};
}

// The STU list knows neither the serial number nor the screen before a pad
// is opened.
AttachedTablet attached(const StuDeviceEntry& t) { return {t.id, t.name, t.model, "", 0, 0, t}; }

// The list function is a template argument, so each instance is a plain function that fits
// TabletFamily::list; Entry selects the attached overload.
template <typename Entry, std::vector<Entry> (*listFamily)()>
std::vector<AttachedTablet> listAttached() {
  std::vector<AttachedTablet> out;
  for (const Entry& e : listFamily()) out.push_back(attached(e));
  return out;
}

std::unique_ptr<ITabletDevice> makeDtu(const AttachedTablet& t) {
  // std::get throws std::bad_variant_access for another family's entry, so a tablet must go to the
  // make of the family that listed it.
  return makeDtuTabletDevice(std::get<DtuDisplay>(t.entry));
}

std::unique_ptr<ITabletDevice> makeSignotec(const AttachedTablet& t) {
  return makeSignotecTabletDevice(std::get<SignotecDeviceEntry>(t.entry));
}

std::unique_ptr<ITabletDevice> makeStu(const AttachedTablet& t) { return makeStuTabletDevice(t.id); }

}  // namespace

void setTabletServicesForTesting(std::shared_ptr<const TabletServicesDouble> services) {
  std::lock_guard<std::mutex> hold(doubleMutex());
  installedDouble() = std::move(services);
}

// Returns a copy of the pointer, so a caller's double stays alive even if another is installed
// meanwhile.
std::shared_ptr<const TabletServicesDouble> installedTabletServicesDouble() {
  std::lock_guard<std::mutex> hold(doubleMutex());
  return installedDouble();
}

// Nothing to destroy at exit either.
static_assert(std::is_trivially_destructible_v<TabletFamily>);

std::span<const TabletFamily> tabletFamilies() {
  static constexpr TabletFamily families[] = {
      {"dtu", tablettext::kNoDtu, listAttached<DtuDisplay, discoverDtuDisplays>, makeDtu},
      {"signotec", tablettext::kNoSignotec, listAttached<SignotecDeviceEntry, listSignotecDevices>, makeSignotec},
      {"wacom", tablettext::kNoStu, listAttached<StuDeviceEntry, listStuDevices>, makeStu},
  };
  return families;
}

// The match is exact and case-sensitive: "wacom" finds the STU family, "Wacom" gives null. The
// result points into the static table and needs no freeing.
const TabletFamily* findTabletFamily(const std::string& type) {
  for (const TabletFamily& f : tabletFamilies())
    if (type == f.type) return &f;
  return nullptr;
}

}  // namespace tavora
