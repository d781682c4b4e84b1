/*
 * Checks which tablets the service layer lists and which device objects its factories build, first
 * on the real path with no pads attached, then through a double that supplies the lists and the
 * devices. The double set by setTabletServicesForTesting is shared state that outlives a test, so
 * each test sets it explicitly, with null selecting the real path. The last test walks the family
 * table and builds one device from each row.
 */
#include "host/devices/tablet_services.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "host/devices/wintab_loader.h"
#include "host_server/fake_tablet.h"
#include "support/test_env.h"
#include "tests/support/stu_sim/stu_sim.h"

namespace {

TEST(TabletServices, NothingAttachedWithoutTheDouble) {
  testsupport::IsolatedEnv env;
  env.apply();
  stusim::ScopedSimPorts noPads;
  tavora::setTabletServicesForTesting(nullptr);
  // A library path inherited from the shell could let WinTab load and change the results below.
  unsetenv("TAVORA_WINTAB_LIBRARY");
  // Clears a failure remembered from earlier, so the error checked below comes from this test's
  // own discovery.
  tavora::resetWinTabLoadFailure();
  EXPECT_TRUE(tavora::listStuDevices().empty());
  EXPECT_TRUE(tavora::listStuDeviceIds().empty());
  EXPECT_TRUE(tavora::listSignotecDevices().empty());
  EXPECT_TRUE(tavora::discoverDtuDisplays().empty());
  // Discovery tried WinTab, so its failure is known to the notice.
  EXPECT_EQ(tavora::lastWinTabLoadError(), 126u);
  EXPECT_FALSE(tavora::isWinTabLoaded());
  // The STU family builds its device; with no pad it cannot connect.
  const auto stu = tavora::makeStuTabletDevice("056a:00a5:0100");
  ASSERT_NE(stu, nullptr);
  EXPECT_EQ(stu->deviceType(), "wacom");
  // Building a device does not look for its pad; absence shows only at connect.
  EXPECT_FALSE(stu->connect());
  EXPECT_EQ(tavora::makeDtuTabletDevice({})->deviceType(), "dtu");  // a display is all a DTU device needs
  // So does the signotec family; the pad library here has no pads.
  const auto pad = tavora::makeSignotecTabletDevice({});
  ASSERT_NE(pad, nullptr);
  EXPECT_EQ(pad->deviceType(), "signotec");
  EXPECT_FALSE(pad->connect());
  EXPECT_TRUE(tavora::pickDtuMonitors().empty());
  EXPECT_TRUE(tavora::readBlockMouseOutsideSigning());
}

TEST(TabletServices, DoubleAnswersListsAndFactories) {
  auto services = std::make_shared<tavora::TabletServicesDouble>();
  services->stuDevices = {{"056a:00a5:0100", "STU-530", "STU-530"}, {"056a:00a8:0100", "STU-540", "STU-540"}};
  services->dtuDisplays = {tavora::DtuDisplay{"dtu_0", "DTU-1141", "DTU-1141", "DTU-0", 1920, 1080, 0, 0, true, 0}};
  std::vector<std::pair<std::string, std::string>> built;
  // Records each request and returns a fake of the requested type. The lambda refers to the local
  // list built, so the double must be taken out before the test returns.
  services->makeDevice = [&](const std::string& type, const std::string& id) {
    built.emplace_back(type, id);
    return std::make_unique<servertest::FakeTablet>(type, nullptr);
  };
  tavora::setTabletServicesForTesting(services);
  EXPECT_EQ(tavora::listStuDeviceIds(), (std::vector<std::string>{"056a:00a5:0100", "056a:00a8:0100"}));
  EXPECT_EQ(tavora::discoverDtuDisplays().at(0).name, "DTU-1141");
  EXPECT_TRUE(tavora::listSignotecDevices().empty());
  EXPECT_EQ(tavora::makeStuTabletDevice("056a:00a8:0100")->deviceType(), "wacom");
  EXPECT_EQ(tavora::makeDtuTabletDevice(services->dtuDisplays[0])->deviceType(), "dtu");
  tavora::SignotecDeviceEntry pad;
  pad.id = "signotec_3";
  EXPECT_EQ(tavora::makeSignotecTabletDevice(pad)->deviceType(), "signotec");
  // The factories passed on their own type string and the id from their entry, in call order.
  EXPECT_EQ(built, (std::vector<std::pair<std::string, std::string>>{
                       {"wacom", "056a:00a8:0100"}, {"dtu", "dtu_0"}, {"signotec", "signotec_3"}}));
  tavora::setTabletServicesForTesting(nullptr);
  EXPECT_TRUE(tavora::listStuDevices().empty());
}

// The table's rows in the order the host lists them, each building its own
// kind of device from an entry of its own list.
TEST(TabletServices, EachFamilyRowBuildsItsOwnKind) {
  testsupport::IsolatedEnv env;
  env.apply();
  stusim::ScopedSimPorts noPads;
  tavora::setTabletServicesForTesting(nullptr);
  // The last field of a tablet holds the entry type of its own family, which that row's make
  // expects.
  const struct {
    const char* type;
    tavora::AttachedTablet tablet;
  } rows[] = {
      {"dtu", {"dtu_0", "", "", "", 0, 0, tavora::DtuDisplay{}}},
      {"signotec", {"signotec_0", "", "", "", 0, 0, tavora::SignotecDeviceEntry{}}},
      {"wacom", {"056a:00a5:0100", "", "", "", 0, 0, tavora::StuDeviceEntry{"056a:00a5:0100", "", ""}}},
  };
  const auto& families = tavora::tabletFamilies();
  // Stops the test on a size mismatch, since the loop indexes rows by the family count.
  ASSERT_EQ(families.size(), std::size(rows));
  for (size_t i = 0; i < families.size(); ++i) {
    SCOPED_TRACE(rows[i].type);
    EXPECT_STREQ(families[i].type, rows[i].type);
    // Compares addresses: the lookup must point into the table itself, not at a copy.
    EXPECT_EQ(tavora::findTabletFamily(rows[i].type), &families[i]);
    const auto device = families[i].make(rows[i].tablet);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->deviceType(), rows[i].type);
  }
  // Families are found by device type, so STU pads go by "wacom"; an unknown or empty type gives
  // null.
  EXPECT_EQ(tavora::findTabletFamily("stu"), nullptr);
  EXPECT_EQ(tavora::findTabletFamily(""), nullptr);
}

}  // namespace
