// The DTU cursor guard over test monitors: which displays it blocks, the
// hook's way of holding the pointer at a DTU's edge, the signing-window
// count, the setting, and the diagnostic self-test.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "dtu_test_support.h"
#include "host/devices/dtu_cursor_guard.h"
#include "host/devices/tablet_services.h"
#include "host/platform/windowing/pointer.h"
#include "host_signing/log_capture.h"
#include "support/test_env.h"

using namespace tavora;
using dtutest::monitor;

namespace {

// An EDID vendor id packs three letters into a big-endian word, five bits each with A = 1: W = 23,
// A = 1, C = 3 makes 0x5C23. Here its two bytes are swapped.
constexpr uint16_t kWacLittleEndian = 0x235C;  // "WAC" as the display configuration gives it

// The monitor list set here stays in force for the whole process, so TearDown hands back nullopt;
// otherwise the next test would run on this one's displays.
struct MonitorsFixture : ::testing::Test {
  void TearDown() override { win::SetMonitorsForTesting(std::nullopt); }
  void set(std::vector<win::MonitorDescription> m) { win::SetMonitorsForTesting(std::move(m)); }
};

using PickDtuMonitors = MonitorsFixture;

// Results are compared by position, so the table relies on one entry coming back per monitor in
// the order set. Two entries with the same GDI name are one mirrored display: the HP E24 that
// shares DISPLAY2 with a DTU is itself reported as a DTU, and neither is blocked. A lone primary
// DTU gets the primary reason and not the one for a missing other monitor, so the primary reason
// takes precedence.
TEST_F(PickDtuMonitors, BlocksOnlyASecondaryDtuThatIsNotMirrored) {
  const win::RECT main{0, 0, 1920, 1080}, right{1920, 0, 3200, 800};
  const struct {
    const char* name;
    std::vector<win::MonitorDescription> monitors;
    // Per monitor: isDtu, blocked, reason.
    std::vector<std::tuple<bool, bool, std::string>> expected;
  } cases[] = {
      {"secondary DTU",
       {monitor(L"\\\\.\\DISPLAY1", L"HP E24", main, true), monitor(L"\\\\.\\DISPLAY2", L"DTU-1141B", right)},
       {{false, false, ""}, {true, true, ""}}},
      {"Wacom EDID without a name",
       {monitor(L"\\\\.\\DISPLAY1", L"", main, true), monitor(L"\\\\.\\DISPLAY2", L"", right, false, kWacLittleEndian)},
       {{false, false, ""}, {true, true, ""}}},
      {"the only monitor", {monitor(L"\\\\.\\DISPLAY1", L"DTU-1031", main, true)},
       {{true, false, "es el monitor principal"}}},
      {"two DTUs alone",
       {monitor(L"\\\\.\\DISPLAY1", L"DTU-1141B", main, true), monitor(L"\\\\.\\DISPLAY2", L"Wacom One", right)},
       {{true, false, "es el monitor principal"}, {true, true, ""}}},
      {"mirrored",
       {monitor(L"\\\\.\\DISPLAY1", L"HP E24", main, true), monitor(L"\\\\.\\DISPLAY2", L"HP E24", right),
        monitor(L"\\\\.\\DISPLAY2", L"DTU-1141B", right)},
       {{false, false, ""},
        {true, false, "duplicada con otro monitor (modo espejo)"},
        {true, false, "duplicada con otro monitor (modo espejo)"}}},
      {"nothing else to go to", {monitor(L"\\\\.\\DISPLAY1", L"DTU-1141B", right)},
       {{true, false, "no hay otro monitor"}}},
      {"no DTU: name elsewhere or lower case",
       {monitor(L"\\\\.\\DISPLAY1", L"Monitor DTU", main, true), monitor(L"\\\\.\\DISPLAY2", L"dtu-1141", right)},
       {{false, false, ""}, {false, false, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set(c.monitors);
    const auto got = pickDtuMonitors();
    // Fatal on purpose: the loop below indexes the expected rows by the size of the result.
    ASSERT_EQ(c.expected.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(std::get<0>(c.expected[i]), got[i].isDtu) << i;
      EXPECT_EQ(std::get<1>(c.expected[i]), got[i].blocked) << i;
      EXPECT_EQ(std::get<2>(c.expected[i]), got[i].reason) << i;
    }
  }
  set({monitor(L"\\\\.\\DISPLAY1", L"HP E24", main, true), monitor(L"\\\\.\\DISPLAY2", L"", right),
       monitor(L"\\\\.\\DISPLAY2", L"DTU-1141B", right, false, kWacLittleEndian)});
  const auto mirrored = pickDtuMonitors();
  // Names and vendors of a mirrored display are joined in the order set, and an empty part keeps
  // its place: "(sin nombre)" for a missing name, "?" for a missing vendor.
  EXPECT_EQ("(sin nombre) + DTU-1141B", mirrored[1].friendlyNames);
  EXPECT_EQ("?+WAC", mirrored[1].edidVendors);
  EXPECT_EQ("\\\\.\\DISPLAY2", mirrored[1].gdiName);
}

// For the valid codes used here only one byte order gives three letters. 0x235C read as it stands
// yields 8, 26 and 28, and 28 lies past Z, so the swapped reading must be taken.
TEST(DtuCursorGuardNames, VendorIdDecodesInEitherByteOrder) {
  EXPECT_EQ("WAC", decodePnpVendorId(0x235C));
  EXPECT_EQ("WAC", decodePnpVendorId(0x5C23));
  EXPECT_EQ("???", decodePnpVendorId(0));
  // Unswapped, the middle five bits are 0, which is no letter. Swapped to 0x10AC they read 4, 5,
  // 12, hence D, E, L.
  EXPECT_EQ("DEL", decodePnpVendorId(0xAC10));  // DELL's code, byte-swapped
}

// Blocking is the default, and only a JSON boolean false under the exactly spelled keys turns it
// off. A string "false", a lower-case "dtu", a value of another type or text that does not parse
// all leave it on.
TEST(DtuCursorGuardSetting, ReadFromTrustedSettingsOnly) {
  const struct {
    const char* content;  // null: no file
    bool expected;
  } cases[] = {
      {nullptr, true},
      {R"({"Dtu":{"BlockMouseOutsideSigning":false}})", false},
      {R"({"Dtu":{"BlockMouseOutsideSigning":true}})", true},
      {R"({"Dtu":{"BlockMouseOutsideSigning":"false"}})", true},
      {R"({"dtu":{"BlockMouseOutsideSigning":false}})", true},
      {R"({"Dtu":false})", true},
      {R"([1,2])", true},
      {"{not json", true},
  };
  for (const auto& c : cases) {
    testsupport::IsolatedEnv env;
    env.apply();
    if (c.content) {
      testsupport::writeFile(env.settingsFile(), c.content);
      // The mode is set outright instead of being left to the umask, because the file's
      // permissions decide whether its content counts.
      chmod(env.settingsFile().c_str(), 0644);
    }
    EXPECT_EQ(c.expected, readBlockMouseOutsideSigning()) << (c.content ? c.content : "(none)");
    if (c.content) {
      // Writable by others: not trusted, so the default holds.
      chmod(env.settingsFile().c_str(), 0666);
      // Only the row with a real false can show a difference here: it goes from false back to the
      // default, while the others were true already.
      EXPECT_TRUE(readBlockMouseOutsideSigning());
    }
  }
}

class DtuCursorGuardTest : public MonitorsFixture {
 protected:
  void SetUp() override {
    env.apply();
    // The DTU to the right of the main screen, another monitor below it.
    set({monitor(L"\\\\.\\DISPLAY1", L"HP E24", {0, 0, 1920, 1080}, true),
         monitor(L"\\\\.\\DISPLAY2", L"DTU-1141B", {1920, 0, 2720, 600}),
         monitor(L"\\\\.\\DISPLAY3", L"HP P22", {1920, 600, 2720, 1080})});
  }
  void TearDown() override {
    // The guard and the window count belong to the process, not to the fixture. A test that stops
    // early at an ASSERT may leave the guard running or windows counted, so both are wound back
    // here before the monitors go.
    stopDtuCursorGuard();
    while (dtuOpenSigningWindows() > 0) onDtuSigningWindowClosed();
    MonitorsFixture::TearDown();
  }
  // SetCursorPos places the pointer without being held, which is how a case can start on the DTU
  // itself; only the MovePointer step is subject to the guard. The result is where the pointer
  // really ended up.
  win::POINT moveFrom(win::POINT from, win::POINT to, win::DWORD flags = 0, uintptr_t extra = 0) {
    win::SetCursorPos(from.x, from.y);
    win::MovePointer(to, flags, extra);
    win::POINT now{};
    win::GetCursorPos(&now);
    return now;
  }
  // Each call hands over the lines logged since the one before, so a test can compare a whole list
  // for one phase, but must keep whatever it still needs.
  std::vector<std::string> lines() { return logs.texts("DtuCursor"); }

  testsupport::IsolatedEnv env;
  hostsigningtest::LogCapture logs{"DEBUG"};
};

TEST_F(DtuCursorGuardTest, HoldsTheMouseOffTheDtuOutsideSigning) {
  startDtuCursorGuard();
  ASSERT_TRUE(dtuCursorGuardRunning());
  auto l = lines();
  ASSERT_GE(l.size(), 2u);
  EXPECT_EQ(
      "El ratón no entrará en la DTU salvo durante la firma (por defecto; se desactiva con "
      "Dtu.BlockMouseOutsideSigning = false en settings.json)",
      l[0]);
  EXPECT_EQ(
      "Monitores: \\\\.\\DISPLAY1 'HP E24' EDID=? (0,0)-(1920,1080) principal; \\\\.\\DISPLAY2 'DTU-1141B' EDID=? "
      "(1920,0)-(2720,600) DTU bloqueada; \\\\.\\DISPLAY3 'HP P22' EDID=? (1920,600)-(2720,1080)",
      l[1]);

  // A held move is split into its two parts, and a part survives only if it alone stays off the
  // DTU. From (1900,300) to (1960,310) the sideways part (1960,300) lies on the DTU, so the 10
  // down are kept although 60 is larger. From (1900,620) to (1925,590) both (1925,620) and
  // (1900,590) are free, and 30 beats 25, so the vertical part stays. The last rows pass unheld:
  // pen input known by its extra value, injected input, and a pointer already on the DTU.
  const struct {
    const char* name;
    win::POINT from, to;
    win::DWORD flags;
    uintptr_t extra;
    win::POINT expected;
  } moves[] = {
      // Mostly sideways into the DTU: only the vertical part is left.
      {"slides along the edge", {1900, 300}, {1960, 310}, 0, 0, {1900, 310}},
      // Near the DTU's bottom corner both parts are allowed; the larger wins.
      {"corner, larger vertical", {1900, 620}, {1925, 590}, 0, 0, {1900, 590}},
      {"corner, larger horizontal", {1900, 610}, {1930, 590}, 0, 0, {1930, 610}},
      {"elsewhere", {100, 100}, {400, 300}, 0, 0, {400, 300}},
      {"pen", {1900, 300}, {2000, 300}, 0, 0xFF515701, {2000, 300}},
      {"injected", {1900, 300}, {2000, 300}, win::LLMHF_INJECTED, 0, {2000, 300}},
      {"already on the DTU", {2000, 300}, {2100, 300}, 0, 0, {2100, 300}},
  };
  for (const auto& m : moves) {
    const win::POINT got = moveFrom(m.from, m.to, m.flags, m.extra);
    EXPECT_EQ(m.expected.x, got.x) << m.name;
    EXPECT_EQ(m.expected.y, got.y) << m.name;
  }
  l = lines();
  // Three of the moves above were held, yet the line appears once: it is not repeated for each
  // held move.
  EXPECT_EQ(1, std::count(l.begin(), l.end(), "Ratón detenido en el borde de la DTU (flags=0x0 extra=0x0)"));
  EXPECT_EQ(1, std::count(l.begin(), l.end(),
                          "Movimiento hacia la DTU permitido (lápiz/táctil, flags=0x0 extra=0xff515701)"));

  // Open signing windows let the mouse in until the last one closes.
  onDtuSigningWindowOpened();
  onDtuSigningWindowOpened();
  onDtuSigningWindowClosed();
  // Two opened and one closed leave a count of 1, which is enough to let the mouse in.
  EXPECT_EQ(2000, moveFrom({1900, 300}, {2000, 300}).x);
  onDtuSigningWindowClosed();
  onDtuSigningWindowClosed();  // already 0: stays there, logs nothing
  EXPECT_EQ(0, dtuOpenSigningWindows());
  EXPECT_EQ(1900, moveFrom({1900, 300}, {2000, 300}).x);
  l = lines();
  // Five calls give two lines, since only the steps from 0 to 1 and from 1 to 0 are logged. The
  // held move just before adds none either.
  EXPECT_EQ((std::vector<std::string>{"Ventana de firma DTU abierta: ratón permitido en la DTU",
                                      "Ventana de firma DTU cerrada: ratón bloqueado en la DTU"}),
            l);

  // The desktop changes: one refresh a second after the last change.
  set({monitor(L"\\\\.\\DISPLAY1", L"HP E24", {0, 0, 1920, 1080}, true),
       monitor(L"\\\\.\\DISPLAY2", L"HP E24", {1920, 0, 2720, 600})});
  bool refreshed = false;
  // Up to 300 polls of 10 ms, about 3 seconds, leave room for the one-second delay. The result is
  // accumulated because every poll uses up the lines it reads.
  for (int i = 0; i < 300 && !refreshed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (const auto& s : lines()) refreshed |= s.find("(sin DTU conectada)") != std::string::npos;
  }
  EXPECT_TRUE(refreshed);
  // The guard is still running, but with no DTU among the monitors it holds nothing.
  EXPECT_EQ(2000, moveFrom({1900, 300}, {2000, 300}).x);

  stopDtuCursorGuard();
  EXPECT_FALSE(dtuCursorGuardRunning());
  stopDtuCursorGuard();  // twice: nothing
}

// With the setting off, starting the guard logs one line and leaves it stopped, so a move into the
// DTU goes through with no signing window open.
TEST_F(DtuCursorGuardTest, SettingTurnsItOff) {
  testsupport::writeFile(env.settingsFile(), R"({"Dtu":{"BlockMouseOutsideSigning":false}})");
  chmod(env.settingsFile().c_str(), 0644);
  startDtuCursorGuard();
  EXPECT_FALSE(dtuCursorGuardRunning());
  EXPECT_EQ((std::vector<std::string>{
                "Ratón libre en la DTU (Dtu.BlockMouseOutsideSigning = false en settings.json)"}),
            lines());
  EXPECT_EQ(2000, moveFrom({1900, 300}, {2000, 300}).x);
  // The count still counts, silently.
  onDtuSigningWindowOpened();
  onDtuSigningWindowClosed();
  EXPECT_TRUE(lines().empty());
}

}  // namespace
