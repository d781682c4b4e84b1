// DTU displays found among test monitors, matched to WinTab devices.

#include <gtest/gtest.h>

#include <algorithm>

#include "dtu_test_support.h"
#include "host/devices/dtu_cursor_guard.h"
#include "host/devices/tablet_services.h"
#include "host_signing/log_capture.h"

using namespace tavora;
using dtutest::monitor;

namespace {

// Discovery reads the process-wide monitor list, so the teardown must remove the test's own.
struct DtuDiscovery : ::testing::Test {
  void TearDown() override { win::SetMonitorsForTesting(std::nullopt); }
  hostsigningtest::LogCapture logs{"DEBUG"};
};

// Both rules respect case, but differ in position: "DTU" must begin the name, so "Monitor DTU"
// fails, whereas "Wacom" may come later, as in "Pen display Wacom One".
TEST(DtuMonitorName, PrefixesOrWacomAnywhere) {
  const struct {
    const wchar_t* name;
    bool dtu;
  } cases[] = {
      {L"DTU-1141B", true}, {L"DTH-1152", true},      {L"NT100 Pen", true}, {L"Pen display Wacom One", true},
      {L"Monitor DTU", false}, {L"dtu-1141", false}, {L"wacom", false},    {L"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.dtu, isDtuMonitorName(c.name)) << std::wstring(c.name).size();
}

// Numbers count DTUs, not monitors: the HP E24 in between is skipped, so DISPLAY3 becomes dtu_1
// with index 1.
TEST_F(DtuDiscovery, TwoDisplaysNumberedInOrderWithTheWinTabDevicesIds) {
  dtutest::SimulatedWinTab wintab;
  ASSERT_TRUE(wintab.ready());
  testwintab::Setup s;
  s.devices = 1;  // one WinTab device for two displays
  s.pnpIds[0] = "WACF00E";
  wintab.setup(s);
  win::SetMonitorsForTesting(std::vector<win::MonitorDescription>{
      monitor(L"\\\\.\\DISPLAY1", L"DTU-1141B", {-1920, 0, 0, 1080}),
      monitor(L"\\\\.\\DISPLAY2", L"HP E24", {0, 0, 1920, 1080}, true),
      monitor(L"\\\\.\\DISPLAY3", L"Wacom Cintiq 16", {1920, 0, 3840, 1080})});
  const auto d = discoverDtuDisplays();
  ASSERT_EQ(2u, d.size());
  EXPECT_EQ("dtu_0", d[0].id);
  EXPECT_EQ("DTU-1141B", d[0].name);
  EXPECT_EQ("DTU-1141B", d[0].model);
  EXPECT_EQ("WACF00E", d[0].serialNumber);
  // A display left of the primary has negative coordinates; its width is still right minus left, 0
  // - (-1920) = 1920.
  EXPECT_EQ(-1920, d[0].left);
  EXPECT_EQ(1920, d[0].width);
  EXPECT_EQ(1080, d[0].height);
  EXPECT_FALSE(d[0].isPrimary);
  EXPECT_EQ(0, d[0].index);
  EXPECT_EQ("dtu_1", d[1].id);
  EXPECT_EQ("Wacom Cintiq 16", d[1].name);
  // The only WinTab device went to the first display, so the second falls back to "DTU-" and its
  // index.
  EXPECT_EQ("DTU-1", d[1].serialNumber);
  EXPECT_EQ(1920, d[1].left);
  EXPECT_EQ(1, d[1].index);
  const auto lines = logs.texts("DTU");
  EXPECT_EQ(1, std::count(lines.begin(), lines.end(), "Descubrimiento: 2 DTU detectada(s); WinTab=si"));
}

TEST_F(DtuDiscovery, WithoutWinTabTheDisplaysAreStillListed) {
  unsetenv("TAVORA_WINTAB_LIBRARY");
  // A failed load is remembered. Clearing that makes discovery try again without the library, and
  // the reset at the end keeps this test's failure from later ones.
  resetWinTabLoadFailure();
  win::SetMonitorsForTesting(std::vector<win::MonitorDescription>{
      monitor(L"\\\\.\\DISPLAY1", L"DTU-1031X", {0, 0, 1920, 1080}, true)});
  const auto d = discoverDtuDisplays();
  ASSERT_EQ(1u, d.size());
  EXPECT_EQ("DTU-0", d[0].serialNumber);
  // Being the primary monitor does not keep a DTU out of discovery, though the cursor guard would
  // not block it.
  EXPECT_TRUE(d[0].isPrimary);
  EXPECT_EQ((std::vector<std::string>{"Descubrimiento: 1 DTU detectada(s); WinTab=no"}), logs.texts("DTU"));
  // No DTU at all: no line.
  win::SetMonitorsForTesting(std::vector<win::MonitorDescription>{
      monitor(L"\\\\.\\DISPLAY1", L"HP E24", {0, 0, 1920, 1080}, true)});
  EXPECT_TRUE(discoverDtuDisplays().empty());
  EXPECT_TRUE(logs.texts("DTU").empty());
  resetWinTabLoadFailure();
}

}  // namespace
