// The GDI status view against a host of canned replies: the loading screen,
// the cards and controls at 96 and 144 DPI (also written out as PNG), what
// each control sends, the log viewer, scrolling and the view's lifetime.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "host/platform/clock.h"
#include "host/platform/windowing/gdi.h"
#include "support/test_env.h"
#include "view_fixture.h"

using namespace tavora::win;
using namespace tavora::gdiview;
using namespace uitest;

namespace {

// Fake time in milliseconds, read by fakeNow(). It is atomic so that other threads can read the
// clock while a test moves it. No test sets it back, so time only runs forward from one test to
// the next.
std::atomic<int64_t> g_fakeMs{5000000};
std::chrono::steady_clock::time_point fakeNow() {
  return std::chrono::steady_clock::time_point(std::chrono::milliseconds(g_fakeMs.load()));
}
// Moves the view's timers on by ms and lets them fire.
void advance(int ms) {
  // The time moves before the loops are woken, so a loop that looks at its timers again sees the
  // new value. The predicate below is constantly false, which leaves the 30 ms limit to end the
  // pumping.
  g_fakeMs += ms;
  WakeAllMessageLoops();
  pumpUntil([] { return false; }, std::chrono::milliseconds(30));
}

// Where the pictures go: $TAVORA_UI_PNG_DIR when set, else a temporary folder.
std::filesystem::path pngPath(testsupport::TempDir& tmp, const std::string& name) {
  // A variable that is set but empty counts as unset. create_directories also accepts a folder
  // that is already there, so tests can share one.
  const char* dir = std::getenv("TAVORA_UI_PNG_DIR");
  std::filesystem::path base = dir && *dir ? std::filesystem::path(dir) : tmp.path();
  std::filesystem::create_directories(base);
  return base / name;
}

// Captures the whole window for each pixel asked for. Rows follow one another from the top, so in
// a capture 900 wide the point (3, 3) is index 3 * 900 + 3 = 2703. A failed capture or a point
// outside gives CLR_INVALID, which fails the colour comparison instead of reading past the buffer.
COLORREF pixelAt(HWND hwnd, int x, int y) {
  int w = 0, h = 0;
  std::vector<COLORREF> px;
  if (!CaptureWindowPixels(hwnd, &w, &h, &px) || x < 0 || y < 0 || x >= w || y >= h) return CLR_INVALID;
  return px[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)];
}

// A font that cannot be described gives 0, which matches none of the expected heights, as those
// are negative.
int fontHeight(HFONT f) {
  FontDescription d;
  return DescribeFont(f, &d) ? d.height : 0;
}

// The order matters: tests compare this list element by element with the messages the host
// received. These six make up the quick snapshot; fullSnapshotRequests() puts getStatus in front
// and makes it seven.
const std::vector<std::string> kSnapshotRequests = {"getAutoUpdateEnabled", "getAutoStartupEnabled",
                                                    "getLoggingConfig",     "getLogStats",
                                                    "getEffectiveSettings", "getVersion"};
std::vector<std::string> fullSnapshotRequests() {
  std::vector<std::string> v{"getStatus"};
  v.insert(v.end(), kSnapshotRequests.begin(), kSnapshotRequests.end());
  return v;
}

// The fake clock is installed for the whole suite and removed after it, so real time does not fire
// the view's timers during a test. The host is a member and a ViewWindow is a local of the test
// body, so the window is destroyed before the host its callbacks point to.
class GdiStatusViewTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tavora::platform::setSteadyClockForTesting(fakeNow); }
  static void TearDownTestSuite() { tavora::platform::setSteadyClockForTesting(nullptr); }
  CannedHost host;
  testsupport::TempDir tmp;
};

}  // namespace

// Expected pixel geometry for one DPI. Of headerCard the tests compare only top and bottom, and
// its right edge is left at 0 in the table; of probeButton they compare the four edges. Font
// heights are negative, the GDI form that means character height without internal leading.
struct DpiCase {
  unsigned dpi;
  RECT headerCard;   // left, top, right, bottom of the first card
  RECT probeButton;  // "Detectar detalles"
  int font, titleFont, bigTitleFont, monoFont;
};

class GdiStatusViewDpi : public GdiStatusViewTest, public ::testing::WithParamInterface<DpiCase> {};

TEST_P(GdiStatusViewDpi, LoadingScreenUntilTheFirstSnapshot) {
  const DpiCase c = GetParam();
  // This is the first request of the quick snapshot, so holding it keeps any snapshot from
  // reaching the view and the loading screen stays up.
  host.hold("getAutoUpdateEnabled");
  ViewWindow w(host, c.dpi, 900, 700);
  ASSERT_TRUE(w.create());
  ASSERT_TRUE(pumpUntil([&] { return host.waitingAtGate(); }));
  Impl& v = w.impl();
  EXPECT_TRUE(v.loading);
  EXPECT_TRUE(v.items.empty());
  EXPECT_TRUE(v.cards.empty());
  EXPECT_TRUE(v.placements.empty());
  // The bound is inclusive, so the log edit is checked too. Control ids have to stay consecutive
  // for this loop to reach each control.
  for (int id = kFirstControlId; id <= kLogEditId; ++id) EXPECT_FALSE(IsWindowVisible(w.control(id))) << id;
  RECT rc;
  GetClientRect(w.hwnd(), &rc);
  SCROLLINFO si;
  si.fMask = SIF_ALL;
  ASSERT_TRUE(GetScrollInfo(w.hwnd(), SB_VERT, &si));
  // The page covers the whole range, 0 to bottom - 1, so there is nothing to scroll while loading.
  EXPECT_EQ(rc.bottom - 1, si.nMax);
  EXPECT_EQ(static_cast<UINT>(rc.bottom), si.nPage);
  EXPECT_EQ(0, si.nPos);

  // The bar's track sits under the two texts; timer 2 moves the segment on
  // by S(6) each tick.
  const int W = rc.right, H = rc.bottom;
  // Repeats the view's own layout, centred in the client area. At 96 DPI, where S() changes
  // nothing, a client height of 700 gives top = 350 - 52 = 298 and T = 298 + 36 + 34 = 368; the
  // track is 260 wide, so L is W / 2 - 130. A change to the loading layout has to be made here
  // too.
  const int top = H / 2 - v.S(52);
  const int T = top + v.S(36) + v.S(34), L = W / 2 - v.S(260) / 2;
  // Forces the pending paint now, so the pixels read next belong to the current state.
  UpdateWindow(w.hwnd());
  // The middle of the track still has the track colour, because the segment enters from the left
  // and has not come that far.
  EXPECT_EQ(kTrack, pixelAt(w.hwnd(), L + v.S(130), T + 1));
  EXPECT_EQ(kBackground, pixelAt(w.hwnd(), 3, 3));
  for (int i = 0; i < 10; ++i) advance(kLoadingPeriodMs);
  // Ten ticks of S(6) make at least 60 at 96 DPI. The check is a lower bound, so extra ticks do no
  // harm.
  EXPECT_GE(v.loadingPhase, static_cast<uint32_t>(10 * v.S(6)));
  // One round is the track plus the segment's own length of three tenths: 260 + 78 = 338 at 96
  // DPI. The offset is the segment's leading edge, so a phase of 60 puts it 60 pixels into the
  // track, and a phase of 340 has wrapped to 2.
  const int period = v.S(260) + (3 * v.S(260)) / 10;
  const int offset = static_cast<int>(v.loadingPhase % static_cast<uint32_t>(period));
  UpdateWindow(w.hwnd());
  // Just after a wrap the visible part is too narrow to probe. Otherwise the pixel lies 2 inside
  // the leading edge, which is capped at the track's end while the segment runs out of view.
  if (offset > 4) {
    EXPECT_EQ(kSegment, pixelAt(w.hwnd(), L + std::min(offset, v.S(260)) - 2, T + 1));
  }
  ASSERT_TRUE(WriteWindowPng(w.parent, pngPath(tmp, "gdi-status-loading-" + std::to_string(c.dpi) + ".png").string()));

  host.open();
  ASSERT_TRUE(w.settle());
  EXPECT_FALSE(v.loading);
  // Taken once the snapshot has arrived; the timer must not add to it during the next 200 ms of
  // fake time.
  const uint32_t after = v.loadingPhase;
  advance(200);
  EXPECT_EQ(after, v.loadingPhase) << "the animation ends with the first snapshot";
}

TEST_P(GdiStatusViewDpi, CardsTextsAndControlsFromTheReplies) {
  const DpiCase c = GetParam();
  // The window is tall so that the cards and their controls fit without scrolling.
  ViewWindow w(host, c.dpi, 1000, 1800);
  ASSERT_TRUE(w.create(8080, 8443));
  ASSERT_TRUE(w.settle());
  Impl& v = w.impl();

  // First the quick snapshot without the device, then the full one.
  std::vector<std::string> expectedRequests = kSnapshotRequests;
  // Six requests and then seven make the thirteen messages that opening a view costs; other tests
  // count on that number.
  for (auto& t : fullSnapshotRequests()) expectedRequests.push_back(t);
  EXPECT_EQ(expectedRequests, host.sentTypes());

  // Each entry is the kind of the painted item, its label and, where there is one, its value. An
  // empty value drops the last bar: the OCSP url is "" in the reply and shows as "1|OCSP · URL".
  // The TSA user and password are in the reply too but get no line. The update line still holds
  // its prompt, because a snapshot does not ask for updates.
  const std::vector<std::string> expected = {
      "0|Tavora Vedoze — Host nativo",
      "3|Servidor: En línea",
      "2|Puertos:  ws 8080   /   wss 8443",
      "0|Estado del dispositivo",
      "3|Dispositivo: Conectado",
      "1|Ancho de pantalla|800 px",
      "1|Alto de pantalla|480 px",
      "1|Resolución X|25200",
      "1|Resolución Y|15200",
      "1|Presión máxima|1023",
      "1|Soporte de color|Sí",
      "1|Modelo|STU-540",
      "1|Número de serie|SN-0042",
      "1|Firmware|1.2.3",
      "0|Clientes conectados",
      "2|2 clientes conectados",
      "0|Actualizaciones",
      "3|Pulsa \"Comprobar actualizaciones\"",
      "0|Configuración de logging",
      "4|Nivel de log JavaScript:",
      "4|Nivel de log módulos nativos:",
      "0|Visor de logs",
      "2|3 archivos   ·   1.25 MB   ·   /data/Logs",
      "4|Líneas a mostrar:",
      "0|Configuración (settings.json)",
      "2|/etc/tv/settings.json",
      "1|Certificado · PFX|/certs/firma.p12",
      "1|Certificado · Contraseña|********",
      "1|TSA · URL|http://127.0.0.1:9/tsa",
      "1|OCSP · URL",
      "2|Tavora Vedoze v2.0.21",
  };
  EXPECT_EQ(expected, w.lines());
  EXPECT_EQ(kGreen, w.item(L"Servidor: En línea")->color);
  EXPECT_EQ(kGreen, w.item(L"Dispositivo: Conectado")->color);
  EXPECT_EQ(kGrey, w.item(L"Pulsa \"Comprobar actualizaciones\"")->color);
  EXPECT_EQ(kMutedColour, w.item(L"Tavora Vedoze v2.0.21")->color);
  // One card for each line of kind 0 above. The version line stands below the last card and
  // belongs to none.
  ASSERT_EQ(7u, v.cards.size());
  EXPECT_EQ(c.headerCard.top, v.cards[0].top);
  EXPECT_EQ(c.headerCard.bottom, v.cards[0].bottom);
  // Under the last card come a gap of 12, the version line of 21 and a margin of 8, so the content
  // ends 41 pixels below it at 96 DPI.
  EXPECT_EQ(v.cards[6].bottom + v.S(12) + v.S(21) + v.S(8), v.contentHeight);

  // Controls: placed, shown, set from the replies; the log edit stays hidden.
  const RECT probe = w.rectOf(kProbe);
  EXPECT_EQ(c.probeButton.left, probe.left);
  EXPECT_EQ(c.probeButton.top, probe.top);
  EXPECT_EQ(c.probeButton.right, probe.right);
  EXPECT_EQ(c.probeButton.bottom, probe.bottom);
  const RECT reconnect = w.rectOf(kReconnect);
  EXPECT_EQ(probe.right + v.S(10), reconnect.left);
  // Unlike the loading test this bound leaves out the log edit, which stays hidden until logs are
  // asked for.
  for (int id = kFirstControlId; id < kLogEditId; ++id) EXPECT_TRUE(IsWindowVisible(w.control(id))) << id;
  EXPECT_FALSE(IsWindowVisible(w.control(kLogEdit)));
  EXPECT_TRUE(IsWindowEnabled(w.control(kProbe)));
  EXPECT_TRUE(IsWindowEnabled(w.control(kReconnect)));
  EXPECT_TRUE(w.checked(kAutoUpdate));
  EXPECT_FALSE(w.checked(kAutoStart));
  EXPECT_FALSE(w.checked(kConsoleLogging));
  EXPECT_TRUE(w.checked(kFileLogging));
  EXPECT_EQ(2, w.comboSel(kJsLevel)) << "found without regard to case";
  EXPECT_EQ(0, w.comboSel(kNativeLevel));
  // No reply sets this combo: index 1 is the view's own start value and stands for 100 lines.
  EXPECT_EQ(1, w.comboSel(kLineCount));
  EXPECT_EQ(L"Comprobar actualizaciones", w.textOf(kUpdate));
  EXPECT_EQ(L"Iniciar automáticamente con Windows", w.textOf(kAutoStart));

  // Fonts at the window's DPI.
  EXPECT_EQ(c.font, fontHeight(reinterpret_cast<HFONT>(SendMessage(w.control(kProbe), WM_GETFONT, 0, 0))));
  EXPECT_EQ(c.monoFont, fontHeight(reinterpret_cast<HFONT>(SendMessage(w.control(kLogEdit), WM_GETFONT, 0, 0))));
  EXPECT_EQ(c.titleFont, fontHeight(v.titleFont));
  EXPECT_EQ(c.bigTitleFont, fontHeight(v.bigTitleFont));

  // The picture: grey page, white cards with their border, coloured dots.
  ASSERT_TRUE(
      WriteWindowPng(w.parent, pngPath(tmp, "gdi-status-cards-" + std::to_string(c.dpi) + ".png").string()));
  // Left edge of a card's content: page margin plus card padding, 16 + 14 = 30 at 96 DPI and 24 +
  // 21 = 45 at 144, the same as the left of the probe button in the table.
  const int X = v.S(16) + v.S(14);
  const int midHeader = (c.headerCard.top + c.headerCard.bottom) / 2;
  // Three probes across the card's left edge at half its height: 3 pixels outside, on the border
  // itself, and 4 pixels inside.
  EXPECT_EQ(kBackground, pixelAt(w.hwnd(), v.S(16) - 3, midHeader));
  EXPECT_EQ(kCardBorder, pixelAt(w.hwnd(), v.S(16), midHeader));
  EXPECT_EQ(kCardFill, pixelAt(w.hwnd(), v.S(16) + 4, midHeader));
  // Item positions are in content coordinates, so the scroll position is taken off to get a client
  // pixel. At 96 DPI the centre lies 5 right of and 8 below the item's origin.
  auto dotCentre = [&](const std::wstring& label) {
    const int y = w.item(label)->y - v.scrollPos;
    return pixelAt(w.hwnd(), X + v.S(5), y + v.S(3) + v.S(5));
  };
  EXPECT_EQ(kGreen, dotCentre(L"Servidor: En línea"));
  EXPECT_EQ(kGreen, dotCentre(L"Dispositivo: Conectado"));
  EXPECT_EQ(kGrey, dotCentre(L"Pulsa \"Comprobar actualizaciones\""));
}

// The second row is not the first times 1.5, so new figures cannot simply be scaled from it: the
// probe button's top is 179 at 96 DPI and 271 at 144, not 268 or 269, and the font heights -13 and
// -23 become -20 and -34.
INSTANTIATE_TEST_SUITE_P(Dpi, GdiStatusViewDpi,
                         ::testing::Values(DpiCase{96, RECT{16, 12, 0, 105}, RECT{30, 179, 190, 206}, -13, -16, -23,
                                                   -12},
                                           DpiCase{144, RECT{24, 18, 0, 159}, RECT{45, 271, 285, 312}, -20, -24,
                                                   -34, -18}),
                         [](const auto& info) { return "dpi" + std::to_string(info.param.dpi); });

// Reply variants and what the cards then show.
struct ReplyCase {
  const char* name;
  // Runs before the window is created, so the first snapshot already sees the changed replies.
  std::function<void(CannedHost&)> setup;
  std::vector<std::string> present;  // painted lines that must be there
  std::vector<std::string> absent;   // and ones that must not
  // Passed to statusColour(). Code 1 stands for both a connected pad and one that is detected but
  // not connected; 0 is used where the line says disconnected.
  int deviceColourCode;              // of the device status line
};

// Each case changes a few replies of a fresh host and looks for single lines, so the remaining
// replies keep their full values. Besides the device states it covers fallbacks: a missing client
// count reads as 0, and an empty settings path shows the default path.
TEST_F(GdiStatusViewTest, RepliesShapeTheCards) {
  const std::vector<ReplyCase> cases = {
      {"one client",
       [](CannedHost& h) { h.setData("getStatus", {{"connectedClients", 1}, {"deviceConnected", false}}); },
       {"2|1 cliente conectado", "3|Dispositivo: Desconectado"},
       {"1|Modelo|STU-540"},
       0},
      {"no client field",
       [](CannedHost& h) { h.setData("getStatus", {{"deviceConnected", false}}); },
       {"2|0 clientes conectados"},
       {},
       0},
      {"signotec pad has no colour or firmware row",
       [](CannedHost& h) {
         // The reply does carry supportsColor and firmwareVersion, so their rows are left out
         // because of the device type. The height is missing from the capability and shows as 0
         // px.
         h.setData("getStatus",
                   {{"deviceConnected", true},
                    {"connectedClients", 5},
                    {"deviceInfo",
                     {{"detected", true},
                      {"connected", true},
                      {"deviceType", "signotec"},
                      {"capability", {{"screenWidth", 640}, {"supportsColor", true}}},
                      {"information", {{"modelName", "Sigma"}, {"serialNumber", "77"}, {"firmwareVersion", "9"}}}}}});
       },
       {"2|5 clientes conectados", "1|Ancho de pantalla|640 px", "1|Alto de pantalla|0 px", "1|Modelo|Sigma",
        "1|Número de serie|77"},
       {"1|Soporte de color|Sí", "1|Firmware|9"},
       1},
      {"connected without device info",
       [](CannedHost& h) { h.setData("getStatus", {{"deviceConnected", true}, {"connectedClients", 2}}); },
       {"3|Dispositivo: Desconectado"},
       {},
       0},
      {"detected but not connected",
       [](CannedHost& h) {
         // The inner connected flag decides here, although deviceConnected is true; the rows with
         // the pad's capability are not painted.
         h.setData("getStatus",
                   {{"deviceConnected", true}, {"deviceInfo", {{"detected", true}, {"connected", false}}}});
       },
       {"3|Dispositivo: Detectado (no conectado)"},
       {"1|Ancho de pantalla|0 px"},
       1},
      {"no settings file",
       [](CannedHost& h) { h.setData("getEffectiveSettings", {{"exists", false}, {"malformed", false}, {"path", ""}}); },
       {"1|Estado|(no existe; se usan valores por defecto)", "2|/var/lib/TavoraVedoze/settings.json"},
       {"1|Certificado · PFX|/certs/firma.p12"},
       1},
      {"malformed settings file",
       [](CannedHost& h) {
         // The malformed flag wins over exists being false: the card reports the format error with
         // its detail instead of a missing file.
         h.setData("getEffectiveSettings",
                   {{"exists", false}, {"malformed", true}, {"malformedDetail", "línea 3: coma"}, {"path", "/s.json"}});
       },
       {"1|Estado|(fichero con formato inválido)", "1|Error|línea 3: coma", "2|/s.json"},
       {},
       1},
      {"replies that are no JSON or carry no data object",
       [](CannedHost& h) {
         // Five ways for a reply to be unusable: no JSON, a data member that is a number, an array
         // at the top, empty text, and fields of the wrong type. The view must fall back to
         // defaults; the server line stays green in meaning because it comes from isServerRunning,
         // not from a reply.
         h.setReply("getStatus", "not json");
         h.setReply("getLogStats", R"({"type":"logStats","data":7})");
         h.setReply("getVersion", R"([1,2])");
         h.setReply("getEffectiveSettings", "");
         h.setReply("getLoggingConfig", R"({"type":"loggingConfig","data":{"jsLogLevel":5,"consoleLogging":"no"}})");
       },
       {"3|Servidor: En línea", "3|Dispositivo: Desconectado", "2|0 clientes conectados",
        "2|0 archivos   ·   0 MB   ·   ", "2|Tavora Vedoze v", "1|Estado|(no existe; se usan valores por defecto)"},
       {},
       0},
  };
  for (const ReplyCase& rc : cases) {
    SCOPED_TRACE(rc.name);
    // A host of its own for each case, so replies changed by one do not carry over to the next.
    CannedHost h;
    rc.setup(h);
    ViewWindow w(h, 96, 900, 1600);
    ASSERT_TRUE(w.create());
    ASSERT_TRUE(w.settle());
    const auto lines = w.lines();
    for (const auto& want : rc.present) EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), want)) << want;
    for (const auto& not_ : rc.absent) EXPECT_EQ(lines.end(), std::find(lines.begin(), lines.end(), not_)) << not_;
    // The label varies with the state, so the line is found by its prefix; rfind with position 0
    // matches only at the start.
    for (const auto& it : w.impl().items)
      if (it.label.rfind(L"Dispositivo: ", 0) == 0) {
        EXPECT_EQ(statusColour(rc.deviceColourCode), it.color);
      }
  }
}

TEST_F(GdiStatusViewTest, ServerNotServingShowsDefaultsAndSendsNothing) {
  // Cleared before the window exists, so even the quick snapshot finds no server and asks nothing.
  host.running = false;
  ViewWindow w(host, 96, 900, 1600);
  ASSERT_TRUE(w.create());
  ASSERT_TRUE(w.settle());
  EXPECT_TRUE(host.sent().empty());
  // Compared with the full list, the version line, the device rows and the settings rows are gone,
  // and the log statistics shrink to a dash. The settings path is the default one, without a state
  // line.
  const std::vector<std::string> expected = {
      "0|Tavora Vedoze — Host nativo",
      "3|Servidor: Fuera de línea",
      "2|Puertos:  ws 8080   /   wss 8443",
      "0|Estado del dispositivo",
      "3|Dispositivo: Desconectado",
      "0|Clientes conectados",
      "2|0 clientes conectados",
      "0|Actualizaciones",
      "3|Pulsa \"Comprobar actualizaciones\"",
      "0|Configuración de logging",
      "4|Nivel de log JavaScript:",
      "4|Nivel de log módulos nativos:",
      "0|Visor de logs",
      "2|—",
      "4|Líneas a mostrar:",
      "0|Configuración (settings.json)",
      "2|/var/lib/TavoraVedoze/settings.json",
  };
  EXPECT_EQ(expected, w.lines());
  EXPECT_EQ(kRed, w.item(L"Servidor: Fuera de línea")->color);
  EXPECT_EQ(kRed, w.item(L"Dispositivo: Desconectado")->color);
  EXPECT_FALSE(IsWindowEnabled(w.control(kProbe)));
  EXPECT_FALSE(IsWindowEnabled(w.control(kReconnect)));
  EXPECT_FALSE(w.checked(kAutoUpdate));
  EXPECT_FALSE(w.checked(kAutoStart));
  // From here on the values are the view's defaults: both logging boxes ticked and index 1 in both
  // level combos. The full replies differ from them, so the other tests can tell a reply from a
  // default.
  EXPECT_TRUE(w.checked(kConsoleLogging));
  EXPECT_TRUE(w.checked(kFileLogging));
  EXPECT_EQ(1, w.comboSel(kJsLevel));
  EXPECT_EQ(1, w.comboSel(kNativeLevel));
  // A command is not sent while the host does not serve.
  ASSERT_TRUE(UserClickButton(w.control(kAutoUpdate)));
  EXPECT_TRUE(pumpUntil([&] { return !w.checked(kAutoUpdate); })) << "the snapshot that follows shows the host's state";
  ASSERT_TRUE(w.settle());
  EXPECT_TRUE(host.sent().empty());
}

// One user action on a control and the message it has to produce.
struct CommandCase {
  int id;
  int comboIndex;  // -1: a click
  const char* json;  // nullptr: no command, only a refresh
};

TEST_F(GdiStatusViewTest, EachControlSendsItsCommandThenRefreshes) {
  ViewWindow w(host, 96, 900, 1600);
  ASSERT_TRUE(w.create());
  ASSERT_TRUE(w.settle());
  // The canned replies do not change, so each case starts from the same state. A tick box
  // therefore sends the opposite of the reply: auto-update is on and sends false. Apply sends
  // "warn" although an earlier case picked "debug", since the snapshot in between restored the
  // combo.
  const std::vector<CommandCase> cases = {
      {kProbe, -1, R"({"type":"probeDevice"})"},
      {kReconnect, -1, R"({"type":"reconnect"})"},
      {kAutoUpdate, -1, R"({"type":"setAutoUpdateEnabled","enabled":false})"},
      {kAutoStart, -1, R"({"type":"setAutoStartupEnabled","enabled":true})"},
      {kJsLevel, 0, R"({"type":"setJSLogLevel","level":"debug"})"},
      {kNativeLevel, 3, R"({"type":"setNativeLogLevel","level":"ERROR"})"},
      {kConsoleLogging, -1, R"({"type":"setLoggingOption","option":"console","enabled":true})"},
      {kFileLogging, -1, R"({"type":"setLoggingOption","option":"file","enabled":false})"},
      {kApplyLogging, -1,
       R"({"type":"saveLoggingConfig","config":{"jsLogLevel":"warn","nativeLogLevel":"DEBUG","consoleLogging":false,"fileLogging":true}})"},
      {kResetLogging, -1, R"({"type":"resetLoggingConfig"})"},
      {kCleanLogs, -1, R"({"type":"cleanOldLogs"})"},
      {kOpenSettings, -1, R"({"type":"openSettingsFile"})"},
      {kReloadSettings, -1, R"({"type":"reloadSettings"})"},
      {kRefreshStats, -1, nullptr},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.id);
    // Index of the first message this action causes.
    const size_t mark = host.sent().size();
    if (c.comboIndex >= 0)
      ASSERT_TRUE(UserSelectComboItem(w.control(c.id), c.comboIndex));
    else
      ASSERT_TRUE(UserClickButton(w.control(c.id)));
    // The argument is a total since the start, not a count from mark: after the 13 messages of
    // opening, the first case waits for 13 + 7 + 1 = 21.
    ASSERT_TRUE(w.settle(mark + fullSnapshotRequests().size() + (c.json ? 1 : 0)));
    auto sent = host.sent();
    std::vector<std::string> types = host.sentTypes(mark);
    std::vector<std::string> expected = fullSnapshotRequests();
    if (c.json) {
      ASSERT_GT(sent.size(), mark);
      // Compared as text, so the order of keys and the spelling of the level names count as well.
      EXPECT_EQ(c.json, sent[mark]);
      expected.insert(expected.begin(), nlohmann::json::parse(c.json)["type"].get<std::string>());
    }
    EXPECT_EQ(expected, types);
    // The snapshot puts the controls back to the host's state without a command.
    EXPECT_TRUE(w.checked(kAutoUpdate));
    EXPECT_EQ(2, w.comboSel(kJsLevel));
  }
  // The line count combo sends nothing.
  const size_t mark = host.sent().size();
  // The choice is read when logs are requested, so changing it alone needs no message and no
  // refresh.
  ASSERT_TRUE(UserSelectComboItem(w.control(kLineCount), 3));
  ASSERT_TRUE(w.settle());
  EXPECT_EQ(mark, host.sent().size());
}

TEST_F(GdiStatusViewTest, UpdateButtonChecksThenAppliesThePendingUpdate) {
  ViewWindow w(host, 96, 900, 1600);
  ASSERT_TRUE(w.create());
  ASSERT_TRUE(w.settle());

  // While a refresh runs the button only changes its caption.
  host.hold("getStatus");
  // getStatus opens the full refresh this button starts, so the refresh stops at its very first
  // request and stays busy.
  ASSERT_TRUE(UserClickButton(w.control(kRefreshStats)));
  ASSERT_TRUE(pumpUntil([&] { return host.waitingAtGate(); }));
  ASSERT_TRUE(UserClickButton(w.control(kUpdate)));
  EXPECT_EQ(L"Comprobando...", w.textOf(kUpdate));
  advance(kRefreshPeriodMs);  // a periodic tick is skipped as well
  host.open();
  ASSERT_TRUE(w.settle());
  auto types = host.sentTypes();
  // The click during the refresh was dropped, not queued: no update check follows when the gate
  // opens, and the snapshot restores the caption.
  EXPECT_EQ(types.end(), std::find(types.begin(), types.end(), "checkForUpdates"));
  EXPECT_EQ(2, std::count(types.begin(), types.end(), "getStatus")) << "the initial one and the held one";
  EXPECT_EQ(L"Comprobar actualizaciones", w.textOf(kUpdate));

  struct UpdateCase {
    const char* status;
    const char* message;
    const wchar_t* shown;
    COLORREF colour;
  };
  // An empty message is replaced by a fixed text for the status, while a message from the host is
  // shown as it is: "error" appears once each way. The status alone picks the colour.
  const UpdateCase cases[] = {
      {"no-update", "", L"Sin actualizaciones disponibles", kGreen},
      {"error", "", L"Error al comprobar actualizaciones", kRed},
      {"error", "Sin red", L"Sin red", kRed},
      {"checking", "Comprobando...", L"Comprobando...", kGrey},
      {"available", "Versión 2.1.0 disponible", L"Versión 2.1.0 disponible", kOrange},
  };
  for (const UpdateCase& c : cases) {
    SCOPED_TRACE(c.status);
    host.setData("checkForUpdates", {{"status", c.status}, {"message", c.message}, {"pending", false}});
    const size_t mark = host.sent().size();
    ASSERT_TRUE(UserClickButton(w.control(kUpdate)));
    ASSERT_TRUE(w.settle());
    auto t = host.sentTypes(mark);
    auto expected = fullSnapshotRequests();
    // The check comes after the seven snapshot requests, within the same refresh, which makes
    // eight messages per click.
    expected.push_back("checkForUpdates");
    EXPECT_EQ(expected, t);
    ASSERT_TRUE(w.item(c.shown));
    EXPECT_EQ(c.colour, w.item(c.shown)->color);
  }

  // A pending update turns the button into "apply"; refreshes without an
  // update check keep the line as it is.
  host.setData("checkForUpdates", {{"status", "available"}, {"message", "Lista 2.1.0"}, {"pending", true}});
  ASSERT_TRUE(UserClickButton(w.control(kUpdate)));
  ASSERT_TRUE(w.settle());
  EXPECT_EQ(L"Actualizar y reiniciar", w.textOf(kUpdate));
  // This refresh asks for no update check, so the caption and the line shown afterwards must have
  // been kept from the earlier one.
  advance(kRefreshPeriodMs);
  ASSERT_TRUE(w.settle());
  EXPECT_EQ(L"Actualizar y reiniciar", w.textOf(kUpdate));
  ASSERT_TRUE(w.item(L"Lista 2.1.0"));
  EXPECT_EQ(kOrange, w.item(L"Lista 2.1.0")->color);
  const size_t mark = host.sent().size();
  ASSERT_TRUE(UserClickButton(w.control(kUpdate)));
  ASSERT_TRUE(w.settle());
  // With an update pending the same button goes through the onUpdateRequested callback instead of
  // starting a refresh.
  EXPECT_EQ(1, host.updateRequests.load());
  EXPECT_EQ(mark, host.sent().size()) << "applying sends no JSON";
}

TEST_F(GdiStatusViewTest, StartWithWindowsManagedByTheSystemStaysDisabled) {
  host.setData("getAutoStartupEnabled", {{"enabled", true}, {"managedByWindows", true}});
  ViewWindow w(host, 96, 900, 1600);
  ASSERT_TRUE(w.create());
  ASSERT_TRUE(w.settle());
  EXPECT_TRUE(w.checked(kAutoStart));
  EXPECT_FALSE(IsWindowEnabled(w.control(kAutoStart)));
  EXPECT_EQ(L"Inicio con Windows: gestionado en Configuración > Aplicaciones > Inicio", w.textOf(kAutoStart));
  host.setData("getAutoStartupEnabled", {{"enabled", false}, {"managedByWindows", false}});
  // The second reply clears both flags. The tick follows it, which shows that the snapshot arrived
  // and that the disabled state was kept despite it.
  w.view->refreshAsync();
  ASSERT_TRUE(w.settle());
  EXPECT_FALSE(w.checked(kAutoStart));
  EXPECT_FALSE(IsWindowEnabled(w.control(kAutoStart))) << "a later snapshot does not undo it";
}

TEST_F(GdiStatusViewTest, LogViewerShowsTheTextLinesOfTheReply) {
  // The number and the null are skipped. The two strings stay in order, with their angle brackets
  // untouched, and each ends in a line break, the last one included.
  host.setData("getRecentLogs", {{"logs", {7, "[ERROR] [Host] <b>uno</b>", nullptr, "dos"}}});
  ViewWindow w(host, 96, 900, 1400);
  ASSERT_TRUE(w.create());
  ASSERT_TRUE(w.settle());
  Impl& v = w.impl();
  // Noted while the edit is still hidden, to measure later how far it pushes the settings card
  // down.
  const int settingsTop = v.cards.back().top;
  RECT rc;
  GetClientRect(w.hwnd(), &rc);

  struct LinesCase {
    int selection;  // CB_SETCURSEL; -1 clears it
    int lines;
  };
  for (const LinesCase c : {LinesCase{-1, 100}, LinesCase{0, 50}, LinesCase{3, 500}, LinesCase{1, 100}}) {
    SCOPED_TRACE(c.selection);
    // Setting the selection by message sends no selection notice to the parent, so the view has to
    // read the combo at the click. With nothing selected it falls back to 100 lines.
    SendMessage(w.control(kLineCount), CB_SETCURSEL, static_cast<WPARAM>(c.selection), 0);
    const size_t mark = host.sent().size();
    // Empties the update region, so a region found after the click must come from the click
    // itself.
    ValidateRect(w.hwnd(), nullptr);
    ASSERT_TRUE(UserClickButton(w.control(kShowLogs)));
    EXPECT_EQ(L"Cargando...", w.textOf(kLogEdit));
    // The cards below moved: the view repaints now, not at the next refresh.
    EXPECT_TRUE(GetUpdateRect(w.hwnd(), nullptr, FALSE));
    ASSERT_TRUE(w.settle(mark + 1));
    auto sent = host.sent();
    // Showing logs sends a single request and no snapshot after it.
    ASSERT_EQ(mark + 1, sent.size());
    EXPECT_EQ(R"({"type":"getRecentLogs","lines":)" + std::to_string(c.lines) + "}", sent[mark]);
    EXPECT_EQ(L"[ERROR] [Host] <b>uno</b>\r\ndos\r\n", w.textOf(kLogEdit));
  }
  EXPECT_TRUE(IsWindowVisible(w.control(kLogEdit)));
  // The shift is 200 for the edit plus a gap of 8, counted once although the button was clicked
  // four times.
  EXPECT_EQ(settingsTop + v.S(200) + v.S(8), v.cards.back().top);
  const RECT edit = w.rectOf(kLogEdit);
  EXPECT_EQ(v.S(16) + v.S(14), edit.left);
  // With a client width of 900 at 96 DPI the edit starts at 30 and is 900 - 48 - 14 - 28 = 810
  // wide, which puts its right edge at 840; the last check in this group reaches the same 840 as
  // 900 - 32 - 28.
  EXPECT_EQ(rc.right - 3 * v.S(16) - v.S(14) - v.S(28), edit.right - edit.left);
  EXPECT_EQ(v.S(200), edit.bottom - edit.top);
  EXPECT_EQ(rc.right - 2 * v.S(16) - v.S(28), edit.right) << "S(28) left of the card's right edge";

  // Nothing usable, or no server: the fixed text. The edit stays open.
  host.setReply("getRecentLogs", R"({"type":"recentLogs","data":{"logs":"x"}})");
  const size_t before = host.sent().size();
  ASSERT_TRUE(UserClickButton(w.control(kShowLogs)));
  EXPECT_TRUE(pumpUntil([&] { return w.textOf(kLogEdit) == L"No hay logs disponibles"; }));
  host.running = false;
  ASSERT_TRUE(UserClickButton(w.control(kShowLogs)));
  // The placeholder replaces the fixed text of the click before, so the wait that follows cannot
  // succeed on old text.
  EXPECT_EQ(L"Cargando...", w.textOf(kLogEdit));
  EXPECT_TRUE(pumpUntil([&] { return w.textOf(kLogEdit) == L"No hay logs disponibles"; }));
  // Two clicks but one message: the second came while the server was stopped.
  EXPECT_EQ(before + 1, host.sent().size());
  EXPECT_TRUE(IsWindowVisible(w.control(kLogEdit)));
}

TEST_F(GdiStatusViewTest, WheelAndScrollBarMoveContentAndControlsTogether) {
  ViewWindow w(host, 96, 900, 500);
  ASSERT_TRUE(w.create());
  ASSERT_TRUE(w.settle());
  Impl& v = w.impl();
  RECT rc;
  GetClientRect(w.hwnd(), &rc);
  // The largest scroll position, at which the end of the content meets the bottom of the client
  // area.
  const int limit = v.contentHeight - rc.bottom;
  ASSERT_GT(limit, 400);
  const int probeTop = w.rectOf(kProbe).top;

  // The delta travels as a signed value in the high word, so a negative one is cut to 16 bits
  // first. Negative turns scroll down.
  auto wheel = [&](int delta) { SendMessage(w.hwnd(), WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(delta)), 0); };
  auto bar = [&](int request, int pos = 0) {
    SendMessage(w.hwnd(), WM_VSCROLL, MAKEWPARAM(static_cast<WORD>(request), static_cast<WORD>(pos)), 0);
  };
  struct Step {
    std::function<void()> act;
    int expected;
  };
  // Each expected position builds on the step before, so steps cannot be reordered or dropped
  // alone. A full notch of 120 moves 60 pixels and smaller turns add up: the first 60 moves
  // nothing, the second completes a notch and goes from 60 back to 0. A line is 30 pixels and a
  // page is the client height.
  const std::vector<Step> steps = {
      {[&] { wheel(-120); }, 60},
      {[&] { wheel(60); }, 60},
      {[&] { wheel(60); }, 0},
      {[&] { wheel(-240); }, 120},
      {[&] { wheel(200); }, 60},   // keeps 80
      {[&] { wheel(40); }, 0},     // 80 + 40 is a notch
      {[&] { wheel(120); }, 0},    // clamped at the top
      {[&] { bar(SB_LINEDOWN); }, 30},
      {[&] { bar(SB_PAGEDOWN); }, 30 + static_cast<int>(rc.bottom)},
      {[&] { bar(SB_LINEUP); }, static_cast<int>(rc.bottom)},
      {[&] { bar(SB_PAGEUP); }, 0},
      // No drag under way: the bar's own position, not the request's.
      {[&] { bar(SB_THUMBTRACK, 9000); }, 0},
      {[&] { for (int i = 0; i < 40; ++i) bar(SB_PAGEDOWN); }, limit},
      {[&] { bar(SB_LINEDOWN); }, limit},
      {[&] { bar(SB_ENDSCROLL); }, limit},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    steps[i].act();
    EXPECT_EQ(steps[i].expected, v.scrollPos);
    // probeTop was measured at position 0, so the button must have moved up by exactly the scroll
    // position.
    EXPECT_EQ(probeTop - v.scrollPos, w.rectOf(kProbe).top) << "controls move with the content";
    EXPECT_EQ(v.scrollPos, GetScrollPos(w.hwnd(), SB_VERT));
  }

  // Content shorter than the window does not scroll.
  CannedHost small;
  // A window of 3000 pixels is higher than the content, so the limit is 0 and both messages leave
  // the position alone.
  ViewWindow tall(small, 96, 900, 3000);
  ASSERT_TRUE(tall.create());
  ASSERT_TRUE(tall.settle());
  SendMessage(tall.hwnd(), WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-120)), 0);
  SendMessage(tall.hwnd(), WM_VSCROLL, SB_PAGEDOWN, 0);
  EXPECT_EQ(0, tall.impl().scrollPos);
}

TEST_F(GdiStatusViewTest, ResizeFitsTheParentAndLaysOutAgain) {
  ViewWindow w(host, 96, 900, 1600);
  ASSERT_TRUE(w.create());
  ASSERT_TRUE(w.settle());
  ASSERT_TRUE(UserClickButton(w.control(kShowLogs)));
  // Thirteen messages from opening plus the one request for logs.
  ASSERT_TRUE(w.settle(14));
  MoveWindow(w.parent, 0, 0, 700, 900, TRUE);
  w.view->resize();
  RECT rc, prc;
  GetClientRect(w.hwnd(), &rc);
  GetClientRect(w.parent, &prc);
  RECT wr;
  GetWindowRect(w.hwnd(), &wr);
  // The child's outer size has to equal the parent's client area. The window rectangle is in
  // screen coordinates, hence the differences.
  EXPECT_EQ(prc.right, wr.right - wr.left);
  EXPECT_EQ(prc.bottom, wr.bottom - wr.top);
  const Impl& v = w.impl();
  // Same width formula as in the log viewer test, now with the new client width, so an edit that
  // is already open was laid out again.
  EXPECT_EQ(rc.right - 3 * v.S(16) - v.S(14) - v.S(28), w.rectOf(kLogEdit).right - w.rectOf(kLogEdit).left);
}

TEST_F(GdiStatusViewTest, WorkersOutliveTheViewAndItsWindow) {
  // The view goes while a refresh waits for its reply: the worker finishes
  // later, its snapshot is freed, nothing touches the gone window.
  {
    host.hold("getAutoUpdateEnabled");
    ViewWindow w(host, 96, 900, 700);
    ASSERT_TRUE(w.create());
    ASSERT_TRUE(pumpUntil([&] { return host.waitingAtGate(); }));
    HWND child = w.hwnd();
    // Destroys the view while its worker is blocked in the host; the child window must be gone on
    // return, without waiting for the worker.
    w.view.reset();
    EXPECT_FALSE(IsWindow(child));
  }
  host.open();
  // The worker runs through both snapshots even without a view, 6 + 7 = 13 messages. Waiting for
  // that also keeps the host alive for the calls still to come.
  ASSERT_TRUE(pumpUntil([&] { return host.inFlight() == 0 && host.sent().size() >= 13; }));

  // The status window goes first: the view's window goes with it; the view
  // object then does nothing and ends cleanly, also with a snapshot that was
  // posted but never delivered.
  CannedHost second;
  ViewWindow w2(second, 96, 900, 700);
  ASSERT_TRUE(w2.create());
  // Six messages are the whole quick snapshot, so its result may be posted but not yet handled
  // when the parent is destroyed.
  ASSERT_TRUE(pumpUntil([&] { return second.sent().size() >= 6; }));
  DestroyWindow(w2.parent);
  EXPECT_EQ(nullptr, w2.impl().hwnd);
  // Both calls must return without effect now that the view has no window.
  w2.view->refreshAsync();
  w2.view->resize();
  // Between two requests the in-flight count is 0 for a moment, so refreshBusy has to clear as
  // well before the worker counts as finished.
  ASSERT_TRUE(pumpUntil([&] { return second.inFlight() == 0 && !w2.impl().refreshBusy.load(); }));
  w2.view.reset();
}

TEST_F(GdiStatusViewTest, CreateFailsWhenTheChildWindowCannotBeMade) {
  ViewWindow w(host, 96, 900, 700);
  // Armed after the ViewWindow was built, so the single failure falls on the window made in
  // create().
  FailNextWindowCreationsForTesting(1);
  EXPECT_FALSE(w.create());
  EXPECT_EQ(nullptr, w.impl().hwnd);
  // A failed create() must leave no font behind, as it leaves no window.
  EXPECT_EQ(nullptr, w.impl().font);
  // Gives a worker that was started after all 100 ms to send something before the list is checked.
  pumpUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_TRUE(host.sent().empty()) << "no worker started";
}
