// The DTU pen display end to end in one process: test monitors through the
// window layer, the simulated WinTab driving the signing window's pen path,
// the window's picture read back as a PNG.

#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>
#include <type_traits>

#include "dtu_test_support.h"
#include "host/devices/dtu_cursor_guard.h"
#include "host/devices/wacom_dtu_core.h"
#include "host/devices/dtu_tablet_device.h"
#include "host/devices/tablet_services.h"
#include "host/dtu_pdf/pdfium_manager.h"
#include "host/dtu_pdf/wacom_dtu_pdf.h"
#include "host/platform/windowing/window.h"
#include "host/string_util.h"
#include "host_signing/log_capture.h"
#include "support/pdf_builder.h"
#include "support/test_env.h"

using namespace tavora;
using dtutest::monitor;
using K = DeviceEventKind;

namespace {

// The DTU starts at x = 1920, so screen and window coordinates differ and a mix-up of the two
// shows in the tests.
constexpr int kLeft = 1920, kWidth = 800, kHeight = 600;

// Checks every 10 ms, 500 times by default, and once more after the last sleep, so a condition met
// during that sleep still counts.
bool eventually(const std::function<bool()>& done, int ms = 5000) {
  for (int i = 0; i < ms / 10; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// A read of the window thread's state, made on that thread.
template <typename F>
auto onUi(WacomDtuCore* core, F f) {
  // The decayed type makes this a copy, so no reference to the window thread's state gets out; the
  // type must be default-constructible. The lambda below refers to this frame's locals, so
  // runOnWindowThread has to return only after running it.
  std::decay_t<decltype(f())> r{};
  dtutest::runOnWindowThread(core->getWindow(), [&] { r = f(); });
  return r;
}

std::string overlayPng(int w, int h) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  cairo_t* cr = cairo_create(s);
  // A plain light grey keeps the overlay clear of the exact ink colour that the picture test
  // counts.
  cairo_set_source_rgb(cr, 0.9, 0.9, 0.9);
  cairo_paint(cr);
  cairo_destroy(cr);
  std::string png;
  cairo_surface_write_to_png_stream(
      s,
      [](void* c, const unsigned char* d, unsigned int n) {
        // Cairo may deliver the PNG in several pieces, so each one is appended.
        static_cast<std::string*>(c)->append(reinterpret_cast<const char*>(d), n);
        return CAIRO_STATUS_SUCCESS;
      },
      &png);
  cairo_surface_destroy(s);
  return base64Encode(png);
}

class DtuDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wintab.ready());
    win::SetMonitorsForTesting(std::vector<win::MonitorDescription>{
        monitor(L"\\\\.\\DISPLAY1", L"HP E24", {0, 0, 1920, 1080}, true),
        monitor(L"\\\\.\\DISPLAY2", L"DTU-1141B", {kLeft, 0, kLeft + kWidth, kHeight})});
    wintab.setup(dtutest::penTablet(kLeft, kWidth, kHeight));
    // The pointer starts on the main screen, away from the DTU.
    win::SetCursorPos(500, 500);
  }
  void TearDown() override {
    // The device goes first, while its monitors, the simulated WinTab and the event recorder it
    // reports to are still in place.
    device.reset();
    win::SetMonitorsForTesting(std::nullopt);
  }

  // The function returns a value, so a fatal ASSERT cannot be used in it; a failed discovery is
  // recorded and comes back as null, which callers can assert on.
  std::unique_ptr<ITabletDevice> open() {
    const auto displays = discoverDtuDisplays();
    EXPECT_EQ(1u, displays.size());
    if (displays.empty()) return nullptr;
    auto d = makeDtuTabletDevice(displays[0]);
    d->setEventSink(&events);
    return d;
  }
  // Null until the device has made its window, and null again after disconnect, so tests use it
  // only in between.
  WacomDtuCore* core() { return static_cast<DtuTabletDevice*>(device.get())->coreForTesting(); }

  // A document with an overlay, its signature area and ok / cancel buttons.
  SetDisplayPdfRequest request() {
    SetDisplayPdfRequest r;
    testsupport::SimplePdfOptions o;
    o.pages = 2;
    r.pdfData = base64Encode(testsupport::simplePdf(o));
    r.ovlImageData = overlayPng(400, 200);
    // Position and size in overlay pixels: 300 by 100 at (40,20). The tests find the area on
    // screen by adding the overlay's own position.
    r.ovlSignatureArea = {40, 20, 300, 100};
    // Each button is x, y, width, height and type. Type 0 covers x 20 to 120 and y 150 to 190, so
    // a tap at (60,170) of the overlay hits ok.
    r.ovlButtons = {{20, 150, 100, 40, 0}, {200, 150, 100, 40, 1}};
    return r;
  }
  // Pen at a client point of the DTU window: the tablet spans the display
  // one to one, its y axis upwards.
  void pen(int x, int y, uint32_t pressure, uint32_t time = 0) {
    // A client y of 50 becomes 600 - 50 = 550 on the tablet. The simulator returns 0 when no open
    // context takes the packet, so a pen used too early fails here and not later as a missing
    // sample.
    ASSERT_NE(0u, wintab.packet(x, kHeight - y, pressure, time));
  }
  // Shown and in signature mode, pen capture open.
  void startSigning() { startSigning(request()); }
  // Order matters: showing the document opens the pen context on the window's own thread, and
  // packets sent before it is open are lost. The wait for signatureStarted matters as much,
  // because the signature area is absolute only from then on. A failed ASSERT leaves just this
  // helper, not the test that called it.
  void startSigning(const SetDisplayPdfRequest& shown) {
    ASSERT_TRUE(device->connect());
    ASSERT_TRUE(device->setDisplayPDF(shown));
    ASSERT_TRUE(eventually([&] { return wintab.state().openContexts == 1; }));
    ASSERT_TRUE(device->startCapture());
    ASSERT_TRUE(events.waitFor(K::signatureStarted));
  }

  hostsigningtest::LogCapture logs{"DEBUG"};
  dtutest::SimulatedWinTab wintab;
  dtutest::EventRecorder events;
  // Declared last, so it is destroyed before the recorder and the simulated WinTab it uses, even
  // if TearDown has not released it.
  std::unique_ptr<ITabletDevice> device;
};

TEST_F(DtuDeviceTest, SignatureInkedInTheAreaAndConfirmedByTheOverlayButton) {
  device = open();
  ASSERT_TRUE(device);
  startSigning();
  // In WinTab a system context would let the pen drive the mouse pointer, so that option must be
  // off, while the message option is what makes packets arrive as window messages.
  const auto start = wintab.state().lastOpened;
  EXPECT_EQ(0u, start.lcOptions & wintab::kCxoSystem);
  EXPECT_NE(0u, start.lcOptions & wintab::kCxoMessages);
  EXPECT_EQ(wintab::kHostPacketData, start.lcPktData);
  EXPECT_EQ(wintab::kDefaultMessageBase, start.lcMsgBase);

  const DtuRect area = onUi(core(), [&] { return core()->signatureArea; });  // absolute once signing began
  const DtuRect ovl = onUi(core(), [&] { return core()->ovlRect; });
  ASSERT_GT(area.width, 0);
  ASSERT_GT(ovl.width, 0);
  EXPECT_EQ(area.x, ovl.x + 40);
  EXPECT_EQ(area.y, ovl.y + 20);

  // A stroke inside the area, one that strays outside and comes back, a lift.
  const int x0 = area.x + 20, y0 = area.y + 30;
  pen(x0, y0, 400, 1);
  pen(x0 + 60, y0 + 10, 500, 2);
  pen(x0 + 60, area.y - 30, 600, 3);  // outside: no ink, no sample
  pen(x0 + 120, y0 + 20, 600, 4);
  pen(x0 + 120, y0 + 20, 0, 5);
  pen(x0 + 130, y0 + 20, 0, 6);  // lifted again: nothing
  ASSERT_TRUE(events.waitFor(K::penData, 4));
  // Waiting for all six packets gives the last one its meaning: if the points were read earlier,
  // the missing fifth sample could just be a packet not yet handled.
  ASSERT_TRUE(eventually([&] { return onUi(core(), [&] { return core()->packetCount == 6; }); }));
  auto samples = device->getPoints();
  // Six packets leave four samples: two down inside, none for the one above the area, one on
  // return, and one for the lift. The second lift finds the pen already up.
  ASSERT_EQ(4u, samples.size());
  // Points are relative to the area's corner, so the first is the offset (20,30) chosen for x0 and
  // y0.
  EXPECT_EQ(20, samples[0].x);
  EXPECT_EQ(30, samples[0].y);
  EXPECT_EQ(400, samples[0].pressure);
  EXPECT_TRUE(samples[0].isDown);
  EXPECT_EQ(1u, samples[0].timestamp);
  // Third sample but fourth packet: 20 + 120 = 140.
  EXPECT_EQ(140, samples[2].x);
  EXPECT_FALSE(samples[3].isDown);
  EXPECT_EQ(0, samples[3].pressure);
  EXPECT_EQ(140, samples[3].x);
  EXPECT_EQ(50, samples[3].y);

  // The window's picture: ink of RGB(0,150,255) only within the area.
  testsupport::TempDir dir;
  const std::string png = (dir / "dtu.png").string();
  ASSERT_TRUE(win::WriteWindowPng(core()->getWindow(), png));
  cairo_surface_t* shot = cairo_image_surface_create_from_png(png.c_str());
  ASSERT_EQ(CAIRO_STATUS_SUCCESS, cairo_surface_status(shot));
  ASSERT_EQ(kWidth, cairo_image_surface_get_width(shot));
  const int stride = cairo_image_surface_get_stride(shot);
  const uint8_t* data = cairo_image_surface_get_data(shot);
  int ink = 0, stray = 0;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      // In this cairo format a pixel is a 32-bit word with red, green and blue in the low 24 bits;
      // the top byte is masked off because it carries no colour.
      const uint32_t px = reinterpret_cast<const uint32_t*>(data + y * stride)[x] & 0xFFFFFF;
      // Only exact matches count, so blended pixels at the edge of a line are left out, and the
      // threshold below asks for 100 pixels and not for a full outline.
      if (px != 0x0096FF) continue;
      // The right and bottom edges are included, in line with the pen test, which accepts a point
      // at x plus width.
      const bool inside = x >= area.x && x <= area.x + area.width && y >= area.y && y <= area.y + area.height;
      (inside ? ink : stray) += 1;
    }
  cairo_surface_destroy(shot);
  EXPECT_GT(ink, 100);
  EXPECT_EQ(0, stray);
  // The joined stroke passes the middle of the line back inside the area.
  auto pixelAt = [&](int x, int y) {
    int w = 0, h = 0;
    std::vector<win::COLORREF> px;
    win::CaptureWindowPixels(core()->getWindow(), &w, &h, &px);
    // A COLORREF holds blue, green, red from the high byte down, so red and blue trade places to
    // give the same form as 0x0096FF.
    const win::COLORREF c = px[static_cast<size_t>(y) * w + x];
    return (c & 0xFF) << 16 | (c & 0xFF00) | (c >> 16 & 0xFF);
  };
  // Halfway between (60,10) and (120,20) from the start lies (90,15). Ink there shows that the
  // sample on return is joined to the last one inside, across the packet that was skipped.
  EXPECT_EQ(0x0096FFu, pixelAt(x0 + 90, y0 + 15));

  // The overlay's ok button, held for two packets: one press.
  events.clear();
  pen(ovl.x + 60, ovl.y + 170, 300);
  pen(ovl.x + 61, ovl.y + 170, 300);
  ASSERT_TRUE(events.waitFor(K::signatureCaptured));
  // Six packets from the stroke and two from the button: the second one must be handled before the
  // events are compared, or a repeated press could be missed.
  ASSERT_TRUE(eventually([&] { return onUi(core(), [&] { return core()->packetCount == 8; }); }));
  EXPECT_EQ((std::vector<K>{K::buttonPressed, K::captureStopped, K::signatureObtained, K::signatureCaptured}),
            events.kinds(true));
  const auto got = events.events();
  EXPECT_EQ("ok", got[0].button);
  EXPECT_EQ("confirmed", got[1].reason);
  // The button's packets carry pressure but add no points: the count is still that of the stroke.
  EXPECT_EQ(4u, got[2].points.size());
  for (const auto& e : got) EXPECT_EQ("dtu", e.deviceType);
  EXPECT_EQ(4u, device->getPoints().size()) << "points stay after a confirm";

  // Events are raised before the view has left signature mode on its own thread, so the test waits
  // for that before it disconnects.
  ASSERT_TRUE(eventually([&] { return onUi(core(), [&] { return !core()->viewForTesting()->signatureMode(); }); }));
  device->disconnect();
  EXPECT_EQ(nullptr, core());
  EXPECT_EQ(0, wintab.state().openContexts);
  EXPECT_FALSE(device->clearScreen()) << "no window after disconnect";

  std::vector<std::string> dtu, coreLines;
  // Taking the log empties it, so both categories are sorted out in a single pass.
  for (const auto& l : logs.take()) {
    if (l.category == "DTU") dtu.push_back(l.text);
    if (l.category == "DtuCore") coreLines.push_back(l.text);
  }
  auto has = [](const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  };
  EXPECT_TRUE(has(dtu, "Descubrimiento: 1 DTU detectada(s); WinTab=si"));
  EXPECT_TRUE(has(dtu, "Conectada DTU dtu_0 (DTU-1141B)"));
  EXPECT_TRUE(has(dtu, "Captura de firma iniciada en dtu_0"));
  EXPECT_TRUE(has(dtu, "Firma confirmada (4 puntos)"));
  EXPECT_TRUE(has(dtu, "Desconectada DTU dtu_0"));
  EXPECT_TRUE(has(coreLines, "Ventana DTU (core) creada en (1920,0) 800x600"));
  EXPECT_TRUE(has(coreLines, "Captura WinTab activada (tabletMax=800x600)"));
  EXPECT_TRUE(has(coreLines, "Modo firma ACTIVADO"));
  // Logged once although two packets touched the button, which matches the single press among the
  // events.
  EXPECT_EQ(1, std::count_if(coreLines.begin(), coreLines.end(),
                             [](const std::string& s) { return s.rfind("Boton OVL tipo 0 rel(", 0) == 0; }));
  EXPECT_EQ(1, std::count_if(coreLines.begin(), coreLines.end(),
                             [](const std::string& s) { return s.rfind("RAW extremos X[", 0) == 0; }));
  // The totals cover every packet, ink or not: six for the stroke and two on the button. The
  // highest pressure, 600, comes from the stroke.
  EXPECT_TRUE(has(coreLines, "Captura WinTab desactivada (paquetes=8, maxPresion=600)"));
}

// The page's area relative to the overlay: a width or height below 1 is no
// area, and the pen inks where the view puts the area then (the whole
// document without an overlay, the whole window when the overlay gives no
// room); a negative position lies off the overlay's edge.
TEST_F(DtuDeviceTest, PageAreaWithoutSizeOrOffTheOverlay) {
  // A client point of the window and whether a pen put down there must leave ink.
  struct Point {
    int x, y;
    bool inked;
  };
  const struct {
    const char* name;
    std::string overlay;
    HandwritingArea area;
    // Points are worked out from the rectangles measured at run time, because the overlay's place
    // depends on how the view lays out the window.
    std::function<std::vector<Point>(const DtuRect& area, const DtuRect& ovl)> points;
  } cases[] = {
      {"no width, no overlay", "", {-5, -5, -1, 100},
       [](const DtuRect& a, const DtuRect&) {
         // A width of -1 discards the whole area, its position included: the result starts at 0,0
         // and not at -5,-5, and spans the window's width.
         EXPECT_EQ((std::vector<int>{a.x, a.y, a.width}), (std::vector<int>{0, 0, kWidth}));
         return std::vector<Point>{{0, 0, true}, {kWidth - 1, a.height - 1, true}, {kWidth / 2, a.height / 2, true}};
       }},
      {"no height, an overlay with no room", overlayPng(1, 1), {10, 10, 30, -65535},
       [](const DtuRect& a, const DtuRect&) {
         // A one-pixel overlay leaves no usable width for the area the view derives, and then even
         // the window's opposite corners take ink.
         EXPECT_LT(a.width, 1);
         return std::vector<Point>{{0, 0, true}, {kWidth - 1, kHeight - 1, true}};
       }},
      {"off the overlay's top-left corner", overlayPng(400, 200), {-5, -6, 100, 50},
       [](const DtuRect& a, const DtuRect& o) {
         // The area runs from -5 to 95 across and from -6 to 44 down, both ends included: 95 inks,
         // 96 does not, and neither does -6 across.
         EXPECT_EQ((std::vector<int>{a.x, a.y}), (std::vector<int>{o.x - 5, o.y - 6}));
         return std::vector<Point>{{o.x - 5, o.y - 6, true}, {o.x - 6, o.y, false}, {o.x + 95, o.y + 44, true},
                                   {o.x + 96, o.y, false}};
       }},
      {"the largest area a page may send", overlayPng(400, 200), {-65535, -65535, 65535, 65535},
       [](const DtuRect& a, const DtuRect& o) {
         // The far edge is -65535 + 65535 = 0, exactly the overlay's corner. That point still inks
         // and one pixel further does not, while the window's own corner lies well inside.
         EXPECT_EQ((std::vector<int>{a.x, a.y, a.width}), (std::vector<int>{o.x - 65535, o.y - 65535, 65535}));
         return std::vector<Point>{{0, 0, true}, {o.x, o.y, true}, {o.x + 1, o.y, false}, {o.x, o.y + 1, false}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    device = open();
    SetDisplayPdfRequest r = request();
    r.ovlImageData = c.overlay;
    r.ovlSignatureArea = c.area;
    // Without buttons, a test point that falls on the overlay cannot be taken for a press.
    r.ovlButtons.clear();
    startSigning(r);
    const DtuRect area = onUi(core(), [&] { return core()->signatureArea; });
    const DtuRect ovl = onUi(core(), [&] { return core()->ovlRect; });
    const std::vector<Point> points = c.points(area, ovl);
    size_t inked = 0;
    for (size_t i = 0; i < points.size(); ++i) {
      // Each point is its own stroke: down, then up.
      pen(points[i].x, points[i].y, 300, static_cast<uint32_t>(2 * i + 1));
      pen(points[i].x, points[i].y, 0, static_cast<uint32_t>(2 * i + 2));
      // An inked point gives two samples, down and lift; one outside the area gives none, not even
      // for its lift.
      if (points[i].inked) inked += 2;
    }
    // All packets must be handled before the samples are counted, otherwise ink from a point that
    // should leave none could arrive unseen.
    ASSERT_TRUE(eventually([&] { return onUi(core(), [&] { return core()->packetCount; }) == static_cast<int>(2 * points.size()); }));
    const auto samples = device->getPoints();
    ASSERT_EQ(inked, samples.size());
    size_t at = 0;
    for (const Point& p : points) {
      // Points without ink have no samples, so they must not move the index; each of the others
      // moves it by two.
      if (!p.inked) continue;
      // Samples count from the area's corner even when that corner lies outside the window.
      EXPECT_EQ(p.x - area.x, samples[at].x) << p.x << "," << p.y;
      EXPECT_EQ(p.y - area.y, samples[at].y) << p.x << "," << p.y;
      EXPECT_TRUE(samples[at].isDown);
      EXPECT_FALSE(samples[at + 1].isDown);
      at += 2;
    }
    device.reset();
  }
}

// The page's commands and the overlay's buttons end a signature alike;
// cancel and restart leave no points.
TEST_F(DtuDeviceTest, PageCommandsEndTheSignature) {
  const struct {
    const char* name;
    // Commands go through the public device interface, as the page's would, and each must return
    // true.
    std::function<bool(ITabletDevice&)> act;
    std::vector<K> raised;
    // One packet was sent and never lifted, so confirm and stop keep exactly one sample.
    size_t pointsAfter;
  } cases[] = {
      {"confirm", [](ITabletDevice& d) { return d.confirmSignature(); },
       {K::buttonPressed, K::captureStopped, K::signatureObtained, K::signatureCaptured}, 1},
      {"cancel", [](ITabletDevice& d) { return d.cancelSignature(); }, {K::buttonPressed, K::captureStopped}, 0},
      {"restart", [](ITabletDevice& d) { return d.restartSignature(); }, {K::signatureRestarted}, 0},
      {"stop", [](ITabletDevice& d) { return d.stopCapture(); }, {K::captureStopped}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    device = open();
    startSigning();
    const DtuRect area = onUi(core(), [&] { return core()->signatureArea; });
    pen(area.x + 5, area.y + 5, 200);
    ASSERT_TRUE(events.waitFor(K::penData));
    // Drops the events of the start and of the pen, so that the comparison sees just what the
    // command raises. A restart raises no captureStopped: the capture goes on.
    events.clear();
    EXPECT_TRUE(c.act(*device));
    EXPECT_EQ(c.raised, events.kinds());
    EXPECT_EQ(c.pointsAfter, device->getPoints().size());
    device.reset();
    // Releasing the device must give back its signing window, whichever way the signature ended; a
    // leftover count would keep the cursor guard open.
    EXPECT_EQ(0, dtuOpenSigningWindows());
  }
}

// Signatures in a row on one device: each start, by the page or by the
// view's own sign button, raises captureStarted and signatureStarted again,
// and each signature hands over only its own points.
TEST_F(DtuDeviceTest, SignaturesInARowEachRaiseTheirEvents) {
  // A start by the page calls startCapture, one by the sign button taps the view with the pen;
  // both must lead to the same events.
  enum class Start { page, signButton };
  enum class End { confirm, okButton, cancel, stop };
  struct Step {
    Start start;
    End end;
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"two confirmed by the page", {{Start::page, End::confirm}, {Start::page, End::confirm}}},
      {"three ended each way", {{Start::page, End::cancel}, {Start::page, End::stop}, {Start::page, End::okButton}}},
      {"started from the view's sign button",
       {{Start::page, End::okButton}, {Start::signButton, End::confirm}, {Start::signButton, End::cancel}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    device = open();
    ASSERT_TRUE(device->connect());
    ASSERT_TRUE(device->setDisplayPDF(request()));
    // The sign button can be tapped only once the pen context is open and the document is loaded,
    // and both happen on the window's thread.
    ASSERT_TRUE(eventually([&] { return wintab.state().openContexts == 1; }));
    WacomDTUPDF* view = core()->viewForTesting();
    ASSERT_TRUE(eventually([&] { return onUi(core(), [&] { return view->hasDocument(); }); }));
    NavigationButton sign{};
    for (const auto& b : onUi(core(), [&] { return view->navigationButtons(); }))
      if (b.id == "firma") sign = b;
    ASSERT_GT(sign.width, 0);
    events.clear();
    // Clears the lines of the setup, so that the mode changes counted at the end belong to the
    // steps alone.
    logs.take();

    std::vector<K> expected;
    // Totals over the whole case: events are not cleared between steps, so each wait asks for the
    // nth event of its kind and cannot be satisfied by an earlier signature's.
    size_t started = 0, pens = 0, ended = 0;
    for (const Step& step : c.steps) {
      // The previous signature ends on the window's thread. A start made before the view has left
      // signature mode would overlap with it.
      ASSERT_TRUE(eventually([&] { return onUi(core(), [&] { return !view->signatureMode(); }); }));
      if (step.start == Start::page) {
        ASSERT_TRUE(device->startCapture());
      } else {
        // This tap is navigation, not ink: the expected list holds only the two penData events of
        // the stroke that follows.
        pen(sign.x + sign.width / 2, sign.y + sign.height / 2, 300);
        pen(sign.x + sign.width / 2, sign.y + sign.height / 2, 0);
      }
      ASSERT_TRUE(events.waitFor(K::signatureStarted, ++started));
      expected.insert(expected.end(), {K::captureStarted, K::signatureStarted, K::penData, K::penData});
      const DtuRect area = onUi(core(), [&] { return core()->signatureArea; });
      pen(area.x + 5, area.y + 5, 200);
      pen(area.x + 15, area.y + 5, 0);
      pens += 2;
      ASSERT_TRUE(events.waitFor(K::penData, pens));
      switch (step.end) {
        case End::confirm:
          EXPECT_TRUE(device->confirmSignature());
          break;
        case End::okButton: {
          const DtuRect ovl = onUi(core(), [&] { return core()->ovlRect; });
          pen(ovl.x + 60, ovl.y + 170, 300);
          // The lift comes after the press has ended the signature and must raise nothing further.
          pen(ovl.x + 60, ovl.y + 170, 0);
          break;
        }
        case End::cancel:
          EXPECT_TRUE(device->cancelSignature());
          break;
        case End::stop:
          EXPECT_TRUE(device->stopCapture());
          break;
      }
      if (step.end == End::confirm || step.end == End::okButton)
        expected.insert(expected.end(), {K::buttonPressed, K::captureStopped, K::signatureObtained,
                                         K::signatureCaptured});
      else if (step.end == End::cancel)
        expected.insert(expected.end(), {K::buttonPressed, K::captureStopped});
      else
        expected.push_back(K::captureStopped);
      ASSERT_TRUE(events.waitFor(K::captureStopped, ++ended));
    }
    // For a confirmed signature captureStopped comes before signatureObtained and
    // signatureCaptured, so the wait in the loop is too early for the full list; the end of
    // signature mode is awaited first.
    ASSERT_TRUE(eventually([&] { return onUi(core(), [&] { return !view->signatureMode(); }); }));
    EXPECT_EQ(expected, events.kinds(true));
    for (const auto& e : events.events()) {
      if (e.kind == K::signatureObtained) {
        // A confirm or a stop leaves its points in the device, so the next start has to drop them:
        // the second signature would otherwise hand over 4 points, not 2.
        EXPECT_EQ(2u, e.points.size()) << "only this signature's points";
      }
    }
    // Each step must switch the mode on once and off once, whoever started or ended it.
    size_t on = 0, off = 0;
    for (const auto& l : logs.take()) {
      on += l.text == "Modo firma ACTIVADO";
      off += l.text == "Modo firma DESACTIVADO";
    }
    EXPECT_EQ(c.steps.size(), on);
    EXPECT_EQ(c.steps.size(), off);
    device.reset();
  }
}

TEST_F(DtuDeviceTest, WindowThatCannotBeCreatedFailsQuietly) {
  device = open();
  device->connect();
  events.clear();
  // Set after connect, so the one failure falls on the window that startCapture makes for itself.
  win::FailNextWindowCreationsForTesting(1);
  EXPECT_FALSE(device->startCapture());
  // A failed start must leave no trace: no event, no core and no counted window that would keep
  // the mouse allowed on the DTU.
  EXPECT_TRUE(events.events().empty());
  EXPECT_EQ(nullptr, core());
  EXPECT_EQ(0, dtuOpenSigningWindows());
  bool logged = false;
  for (const auto& l : logs.take()) logged |= l.text == "CreateWindowExW fallo err=8";
  EXPECT_TRUE(logged);
  // Bad base64 reaches no window.
  SetDisplayPdfRequest bad;
  bad.pdfData = "***";
  EXPECT_FALSE(device->setDisplayPDF(bad));
  // The next attempt makes a window, and the cursor guard counts it once.
  EXPECT_TRUE(device->startCapture());
  // Exactly 1 also shows that the failed attempt before it was not counted.
  EXPECT_EQ(1, dtuOpenSigningWindows());
  device->disconnect();
  EXPECT_EQ(0, dtuOpenSigningWindows());
}

// The signing window runs nothing handed over in a message: app messages
// past its own go to the default handling.
TEST_F(DtuDeviceTest, WindowRunsNoCodeFromAMessage) {
  device = open();
  // The window is made by startCapture alone, with neither connect nor a document before it.
  ASSERT_TRUE(device->startCapture());
  bool ran = false;
  const std::function<void()> fn = [&] { ran = true; };
  // Twelve messages, each with the address of a live callable as its parameter; a handler that
  // called it would set the flag. SendMessage returns only once the window has answered, so the
  // flag can be read straight after the loop, and default handling answers 0.
  for (win::UINT msg = win::WM_APP + 28; msg < win::WM_APP + 40; ++msg)
    EXPECT_EQ(0, win::SendMessage(core()->getWindow(), msg, 0, reinterpret_cast<win::LPARAM>(&fn))) << msg;
  EXPECT_FALSE(ran);
}

// Bytes the engine cannot open are refused at once, not shown as a success
// that the window later fails to load; the engine's count is left as found.
TEST_F(DtuDeviceTest, DocumentTheEngineCannotOpenIsRefused) {
  device = open();
  ASSERT_TRUE(device->connect());
  ASSERT_TRUE(device->startCapture());
  // Measured with the window already there, because the window may hold the engine itself; the
  // test compares with this value and not with zero.
  const int32_t held = PDFiumManager::instance().referenceCount();
  const std::string pdf = testsupport::simplePdf(testsupport::SimplePdfOptions{});
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"text", "hello, not a document"},
      {"a header only", "%PDF-1.7\n"},
      {"a PDF cut short", pdf.substr(0, 40)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the log so that each row has to produce the refusal line itself.
    logs.take();
    SetDisplayPdfRequest r = request();
    r.pdfData = base64Encode(c.bytes);
    EXPECT_FALSE(device->setDisplayPDF(r));
    EXPECT_EQ(held, PDFiumManager::instance().referenceCount());
    bool logged = false;
    for (const auto& l : logs.take())
      logged |= l.category == "DTU" && l.text == "El motor PDF no pudo abrir el documento de setDisplayPDF (código 1)";
    EXPECT_TRUE(logged);
    // The refusal happens before anything reaches the view, so it still has no document.
    EXPECT_FALSE(onUi(core(), [&] { return core()->viewForTesting()->hasDocument(); }));
  }
  // The same device takes a good document after three refusals, and loading it leaves the engine's
  // count unchanged as well.
  EXPECT_TRUE(device->setDisplayPDF(request()));
  EXPECT_TRUE(eventually([&] { return onUi(core(), [&] { return core()->viewForTesting()->hasDocument(); }); }));
  EXPECT_EQ(held, PDFiumManager::instance().referenceCount());
}

// Navigation mode: a tap presses the view's button under the pen.
TEST_F(DtuDeviceTest, PenTapInNavigationPressesTheViewButton) {
  device = open();
  device->connect();
  ASSERT_TRUE(device->setDisplayPDF(request()));
  ASSERT_TRUE(eventually([&] { return wintab.state().openContexts == 1; }));
  WacomDTUPDF* view = core()->viewForTesting();
  ASSERT_TRUE(eventually([&] { return onUi(core(), [&] { return view->hasDocument(); }); }));
  const auto buttons = onUi(core(), [&] { return view->navigationButtons(); });
  // Points into the local list, which must stay alive and unchanged while the pointer is used.
  const NavigationButton* next = nullptr;  // "last": on a narrow display the middle buttons overlap others
  for (const auto& b : buttons)
    if (b.id == "last") next = &b;
  ASSERT_NE(nullptr, next);
  pen(next->x + next->width / 2, next->y + next->height / 2, 300);
  pen(next->x + next->width / 2, next->y + next->height / 2, 0);
  // Both packets must be handled first, because the gesture counts as finished only after the
  // lift.
  ASSERT_TRUE(eventually([&] { return onUi(core(), [&] { return core()->packetCount == 2; }); }));
  // The test document has two pages, so the last one is page 2.
  EXPECT_TRUE(eventually([&] { return onUi(core(), [&] { return view->currentPage() == 2; }); }));
  EXPECT_FALSE(onUi(core(), [&] { return view->gestureActive(); })) << "the lift completed the gesture";
  EXPECT_TRUE(events.kinds().size() == 1) << "only deviceConnected; navigation raises no event";
}


// Without a usable WinTab the document is still shown; the pen does nothing.
TEST_F(DtuDeviceTest, DocumentShownWhenWinTabCannotCapture) {
  const struct {
    const char* name;
    // Runs before the setup is handed to the simulator; the first row changes the process
    // environment instead, which is why the loop clears that variable at its end.
    std::function<void(testwintab::Setup&)> change;
    const char* line;
  } cases[] = {
      {"no driver", [](testwintab::Setup&) { setenv("TEST_WINTAB_NO_DRIVER", "1", 1); },
       "WinTab no disponible para captura"},
      {"no default context", [](testwintab::Setup& s) { s.contexts = false; }, "WTInfo contexto fallo"},
      {"open fails", [](testwintab::Setup& s) { s.openFails = true; }, "WTOpen fallo err=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testwintab::Setup s;
    s.devices = 1;
    s.maxX = kWidth;
    s.maxY = kHeight;
    c.change(s);
    wintab.setup(s);
    logs.take();
    device = open();
    ASSERT_TRUE(device);
    device->connect();
    ASSERT_TRUE(device->setDisplayPDF(request()));
    ASSERT_TRUE(eventually([&] {
      // The view may not exist yet while the window is starting, so it is checked before use.
      return onUi(core(), [&] { return core()->viewForTesting() && core()->viewForTesting()->hasDocument(); });
    }));
    bool logged = false;
    ASSERT_TRUE(eventually([&] {
      // Each poll empties the log, so the flag keeps a match from an earlier round.
      for (const auto& l : logs.take()) logged |= l.category == "DtuCore" && l.text == c.line;
      return logged;
    }));
    EXPECT_FALSE(onUi(core(), [&] { return core()->captureOpen(); }));
    EXPECT_EQ(0, wintab.state().openContexts);
    // The simulator returns 0 because no context is open, the same value the pen helper treats as
    // a failure.
    EXPECT_EQ(0u, wintab.packet(10, 10, 300)) << "no context to take packets";
    device.reset();
    unsetenv("TEST_WINTAB_NO_DRIVER");
  }
}

}  // namespace
