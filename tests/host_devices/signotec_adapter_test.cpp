// The signotec adapter against the simulated pad library: the pad list and
// its setting, documents with the button bar and page navigation, the
// signature over the overlay, the signature image, the library's events.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "host/devices/signotec/signotec_pad_adapter.h"
#include "host/devices/tablet_services.h"
#include "host/platform/windowing/gdi.h"
#include "host/platform/media/image_codec.h"
#include "host/platform/registry.h"
#include "host/string_util.h"
#include "host_signing/log_capture.h"
#include "support/pdf_builder.h"
#include "support/test_env.h"
#include "tests/support/signotec_sim/signotec_sim.h"

using namespace tavora;
using hostsigningtest::LogCapture;
using platform::Registry;
using platform::RegValue;

namespace {

// Only the page count is set; the rest keeps the builder's defaults. The tests count on a page of
// 612 x 792 points when they work out scales.
testsupport::SimplePdfOptions pagesOf(int n) {
  testsupport::SimplePdfOptions o;
  o.pages = n;
  return o;
}

// A picture of one opaque colour, since the tests that use it care only about its size. The cast
// to size_t comes before the multiplication, so the pixel count is not worked out in 32 bits.
std::string pngBase64(int32_t width, int32_t height) {
  platform::Image img;
  img.width = width;
  img.height = height;
  img.pixels.assign(static_cast<size_t>(width) * height, 0xFF336699);
  const std::vector<uint8_t> png = platform::encodePng(img);
  return base64Encode(png.data(), png.size());
}

// Copies by iterator range, so zero bytes inside a document survive and no terminator is added.
std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// Matches a whole line, not a part of it: a call with one different argument, or a log text with
// an extra word, doesn't count.
bool hasLine(const std::vector<std::string>& lines, const std::string& text) {
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// Gives each test a private environment, a simulated pad library and a three page document. The
// library is a member, while adapters are locals of the test body, so adapters are destroyed first
// and can still make their closing calls. Tests drive the adapter, then compare its own state with
// the calls, images and hot spots the library recorded.
class SignotecAdapter : public ::testing::Test {
 protected:
  void SetUp() override { env_.apply(); }

  // Adds a pad and opens index 0, so the pad opened is this one only if the test added none
  // before. A failed open is reported by EXPECT and the adapter is still returned, so the test
  // runs on.
  std::unique_ptr<SignotecPadAdapter> opened(signotecsim::PadSpec spec = {}) {
    lib->addPad(spec);
    auto a = std::make_unique<SignotecPadAdapter>();
    EXPECT_TRUE(a->open(0));
    return a;
  }
  // The defaults show a bare document: no overlay picture, an empty signing area and no overlay
  // buttons.
  bool show(SignotecPadAdapter& a, const std::vector<uint8_t>& pdf, const std::string& ovl = "",
            HandwritingArea area = {}, std::vector<OvlButton> buttons = {}) {
    return a.setDisplayPDF(pdf.data(), pdf.size(), ovl, area, buttons);
  }
  // The calls made since the last look.
  std::vector<std::string> newCalls() {
    // Copying and clearing also restarts what countOf reports, so a later count covers only calls
    // made after this point. Reading and clearing are two steps: let pending events finish first,
    // or a call made between them is lost.
    auto c = lib->calls();
    lib->clearCalls();
    return c;
  }
  // Presses a bar button by its place from the left: 0 sign, 1 and 2 scroll up and down, 3 first,
  // 4 previous, 5 next, 6 last, 7 zoom in, 8 zoom out. The place is looked up among the adapter's
  // current hot spots because the library's ids change independently of it. When the bar isn't
  // registered, nothing is pressed.
  void press(SignotecPadAdapter& a, int32_t barIndex) {
    for (const SignotecHotSpot& h : a.hotSpots())
      if (h.kind == kHotSpotNavigation && h.index == barIndex) lib->pressHotSpot(h.id);
    // The library delivers events on a thread of its own, so without this wait the caller could
    // check the page or zoom before the press was handled.
    lib->waitForEvents();
  }

  testsupport::IsolatedEnv env_;
  signotecsim::ScopedSimPadLibrary lib;
  const std::vector<uint8_t> threePages = bytesOf(testsupport::simplePdf(pagesOf(3)));
};

// Pins how raw pad answers become list entries, including the pads that answer badly. A type 0 pad
// is left out, but later pads keep their library index, because that index is what open takes.
TEST_F(SignotecAdapter, PadListByTypeWithFailedAndSkippedPads) {
  const struct {
    int32_t type;
    std::wstring serial;
    bool infoFails;
  } pads[] = {{21, L"D-1", false}, {22, L"DS-2", false}, {23, L"OM-3", false}, {0, L"X", false},
              {42, L"Ñ-5", false}, {23, L"OM-6", true},  {23, L"", false}};
  // Every pad claims 640 x 400, a size that appears nowhere in the expected list. The sizes there
  // must therefore come from the pad's type: 1280 x 800 for 21, 22 and 23, and 800 x 480 for the
  // unknown type 42.
  for (const auto& p : pads) lib->addPad({p.type, p.serial, 640, 400, p.infoFails});

  // Pad 5 is added as type 23 but its information call fails, so it is listed with fallback
  // values: type 21, 800 x 480, serial "Unknown". Pad 6 answers properly with an empty serial, so
  // only its serial is replaced.
  const struct {
    int32_t index;
    std::string model;
    int32_t type, width, height;
    std::string serial;
  } want[] = {{0, "Signotec Delta", 21, 1280, 800, "D-1"},
              {1, "Signotec Delta (Serial)", 22, 1280, 800, "DS-2"},
              {2, "Signotec Omega", 23, 1280, 800, "OM-3"},
              // index 3 answered type 0: not a pad, and its index stays used
              {4, "Signotec Device (Type 42)", 42, 800, 480, "Ñ-5"},
              {5, "Signotec Delta", 21, 800, 480, "Unknown"},
              {6, "Signotec Omega", 23, 1280, 800, "Unknown"}};
  const auto list = listSignotecDevices();
  // ASSERT rather than EXPECT, because the loop below indexes want by the list's size and would
  // read past its end if the list were longer.
  ASSERT_EQ(list.size(), std::size(want));
  for (size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(list[i].index, want[i].index);
    EXPECT_EQ(list[i].id, "signotec_" + std::to_string(want[i].index));
    EXPECT_EQ(list[i].model, want[i].model);
    EXPECT_EQ(list[i].name, want[i].model);
    EXPECT_EQ(list[i].type, want[i].type);
    EXPECT_EQ(list[i].width, want[i].width);
    EXPECT_EQ(list[i].height, want[i].height);
    EXPECT_EQ(list[i].serialNumber, want[i].serial);
  }
  // No setting was written in this test, so the search used the default ports.
  EXPECT_EQ(lib->comPorts(), L"HID;2");

  signotecsim::Faults f;
  // A failing count gives an empty list even though seven pads are still there.
  f.countFails = true;
  lib->setFaults(f);
  EXPECT_TRUE(listSignotecDevices().empty());
}

// The setting is used only when it is a string of at most 255 characters; otherwise the default is
// returned. The default is written to the registry only when the key itself is missing, so a key
// without the value stays without it.
TEST_F(SignotecAdapter, PortsToSearchSetting) {
  const std::string key = "SOFTWARE\\TavoraVedoze\\Signotec";
  const struct {
    const char* what;
    bool makeKey;
    std::optional<RegValue> value;
    std::wstring expect;
  } cases[] = {
      {"a string value", true, RegValue::string("USB;HID;1"), L"USB;HID;1"},
      {"a key without the value", true, std::nullopt, L"HID;2"},
      {"a value of another type", true, RegValue::dword(2), L"HID;2"},
      {"a value too long for the buffer", true, RegValue::string(std::string(256, 'P')), L"HID;2"},
      {"a value that just fits", true, RegValue::string(std::string(255, 'P')), std::wstring(255, L'P')},
  };
  // Deleting the key first keeps one case's value out of the next. Setting a value makes the key
  // again, which is why the case without PortsToSearch writes an unrelated value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Registry::deleteKey(Registry::Hive::Machine, key);
    if (c.value)
      Registry::setValue(Registry::Hive::Machine, key, "PortsToSearch", *c.value);
    else
      Registry::setValue(Registry::Hive::Machine, key, "Other", RegValue::dword(1));
    EXPECT_EQ(readSignotecPortsToSearch(), c.expect);
    // What was there is left alone.
    EXPECT_EQ(Registry::getValue(Registry::Hive::Machine, key, "PortsToSearch"), c.value);
  }
  // A missing key is made with the default.
  Registry::deleteKey(Registry::Hive::Machine, key);
  // This first read has to create the key; the two lines after it check the stored text and that
  // it was stored as a string.
  EXPECT_EQ(readSignotecPortsToSearch(), L"HID;2");
  EXPECT_EQ(Registry::readString(Registry::Hive::Machine, key, "PortsToSearch").value_or(""), "HID;2");
  EXPECT_EQ(Registry::getValue(Registry::Hive::Machine, key, "PortsToSearch")->type, platform::RegType::String);
}

// Codes 0 to -5 have their own texts. The cases on both sides of that range, -6 and 7, show that
// an unknown code is kept in the text with its sign.
TEST(SignotecErrorText, KnownAndUnknownCodes) {
  const std::pair<int32_t, std::string> cases[] = {{0, "Success"},
                                                   {-1, "General error"},
                                                   {-2, "Device not found"},
                                                   {-3, "Device busy"},
                                                   {-4, "Invalid parameter"},
                                                   {-5, "Operation timeout"},
                                                   {-6, "Unknown error (-6)"},
                                                   {7, "Unknown error (7)"}};
  for (const auto& [code, textOf] : cases) EXPECT_EQ(signotecErrorText(code), textOf);
}

// The adapter skips loading when a document's key matches the one it holds, so a key taken from
// the length or the ends alone would leave the previous document on the pad.
TEST(SignotecDocumentKey, EveryByteCounts) {
  std::vector<uint8_t> a(5000, 'x');
  std::vector<uint8_t> b = a;
  b[2500] = 'y';  // same length, same first and last kilobyte
  EXPECT_EQ(computeDocumentKey(a.data(), a.size()), computeDocumentKey(a.data(), a.size()));
  EXPECT_NE(computeDocumentKey(a.data(), a.size()), computeDocumentKey(b.data(), b.size()));
  // An empty document still has a key, and it depends on the length alone: a null pointer and a
  // real pointer with length 0 give the same one.
  EXPECT_FALSE(computeDocumentKey(nullptr, 0).empty());
  EXPECT_EQ(computeDocumentKey(nullptr, 0), computeDocumentKey(a.data(), 0));
}

// Initialisation belongs to the adapter and not to each open: a second open succeeds without
// naming the application again. Closing undoes it in a fixed order, device first, then the
// callback, then the library, and a second close makes no calls.
TEST_F(SignotecAdapter, OpenInitialisesTheLibraryOnceAndCloseReleasesIt) {
  LogCapture log;
  auto a = opened();
  EXPECT_EQ(a->deviceIndex(), 0);
  EXPECT_EQ(a->displayWidth(), 1280);
  EXPECT_EQ(a->displayHeight(), 800);
  EXPECT_EQ(lib->appName(), "Tavora Vedoze Signotec Adapter");
  EXPECT_TRUE(lib->callbackSet());
  EXPECT_TRUE(a->open(0));
  EXPECT_EQ(lib->countOf("STControlSetAppName"), 1u);
  EXPECT_TRUE(hasLine(log.texts("Signotec"), "Signotec conectado (índice 0, 1280x800)"));

  // Drops the calls made while opening, so the exact comparison after close sees only the closing
  // sequence.
  newCalls();
  a->close();
  EXPECT_EQ(newCalls(),
            (std::vector<std::string>{"STDeviceClose(0)", "STControlSetCallback(null)", "STControlExit()"}));
  EXPECT_EQ(a->deviceIndex(), -1);
  a->close();  // not initialised any more: nothing
  EXPECT_TRUE(newCalls().empty());

  signotecsim::Faults f;
  f.openFails = true;
  lib->setFaults(f);
  // A refused open must leave the index at -1, as in an adapter that was never opened, and log the
  // library's code as text.
  SignotecPadAdapter refused;
  EXPECT_FALSE(refused.open(0));
  EXPECT_EQ(refused.deviceIndex(), -1);
  EXPECT_TRUE(hasLine(log.texts("Signotec"), "STDeviceOpen(0) falló: Device busy"));
}

// Follows a document from first display through a repeated one to a changed one. The call record
// is emptied once, after the first display, so each later STPDFLoad count is a total since then.
TEST_F(SignotecAdapter, DocumentShownWithItsBarAndLoadedOnce) {
  LogCapture log;
  auto a = opened();
  ASSERT_TRUE(show(*a, threePages));
  EXPECT_EQ(a->pageCount(), 3);
  EXPECT_EQ(a->currentPage(), 1);
  EXPECT_DOUBLE_EQ(a->zoom(), 0.7);
  EXPECT_EQ(a->barHeight(), 120);
  // The scale fits the 612 point page width to the 1280 pixel display and then applies the zoom:
  // 1280 / 612 * 0.7 is about 1.464.
  EXPECT_NEAR(a->scale(), 1280.0 / 612 * 0.7, 1e-9);
  const auto calls = newCalls();
  auto has = [&](const std::string& c) { return hasLine(calls, c); };
  EXPECT_TRUE(has("STDisplaySetTextInRect(0,0,0,0,4,CARGANDO...,0)"));
  // Page 1 (612 x 792 points) centred above the bar at zoom 0.7.
  EXPECT_TRUE(has("STDisplaySetPDF(425,62,1,0.7,1)"));
  // The bar takes the bottom 120 of 800 rows, so the overlay rectangle starts at row 680.
  EXPECT_TRUE(has("STDisplaySetOverlayRect(0,680,1280,800)"));
  // The scroll height is the scaled page plus the bar, so the page's end can be scrolled clear of
  // it: 792 * 1.464 is about 1159.5, and with 120 added and the fraction cut it is 1279.
  EXPECT_TRUE(has("STSensorSetScrollArea(0,0,0,1279)"));
  EXPECT_EQ(calls.back(), "STSensorSetPenScrollingEnabled(1)");
  // The black bar, then the buttons.
  const auto images = lib->images();
  ASSERT_FALSE(images.empty());
  EXPECT_EQ(images[0].target, 2);
  EXPECT_EQ(images[0].y, 680);
  EXPECT_EQ(images[0].width, 1280);
  EXPECT_EQ(images[0].height, 120);

  // Bar of 120: buttons of 110, scroll buttons of 82, M = 640, y = 685.
  const struct {
    int32_t x, side;
    bool scroll;
    int32_t mode;
  } bar[] = {{5, 110, false, 0},   {140, 82, true, 1},    {227, 82, true, 0},
             {410, 110, false, 0}, {525, 110, false, 0},  {645, 110, false, 0},
             {760, 110, false, 0}, {1050, 110, false, 0}, {1165, 110, false, 0}};
  // The library's record and the adapter's own list are compared entry by entry. The adapter finds
  // the pressed button through the id, so both must hold the same ids in the same order.
  const auto spots = lib->hotSpots();
  const auto mine = a->hotSpots();
  ASSERT_EQ(spots.size(), 9u);
  ASSERT_EQ(mine.size(), 9u);
  for (size_t i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(spots[i].x, bar[i].x);
    EXPECT_EQ(spots[i].y, 685);
    EXPECT_EQ(spots[i].width, bar[i].side);
    EXPECT_EQ(spots[i].height, bar[i].side);
    EXPECT_EQ(spots[i].scroll, bar[i].scroll);
    EXPECT_EQ(spots[i].mode, bar[i].mode);
    EXPECT_EQ(mine[i].id, spots[i].id);
    EXPECT_EQ(mine[i].kind, kHotSpotNavigation);
    EXPECT_EQ(mine[i].index, static_cast<int32_t>(i));
  }
  EXPECT_TRUE(hasLine(log.texts("Signotec"), "PDF mostrado en la Signotec (3 páginas)"));

  // The same bytes again: shown from page 1 at 0.7 without a new load.
  press(*a, 5);
  // Moving to page 2 first makes the return to page 1 below a real check.
  EXPECT_EQ(a->currentPage(), 2);
  ASSERT_TRUE(show(*a, threePages));
  EXPECT_EQ(a->currentPage(), 1);
  EXPECT_EQ(lib->countOf("STPDFLoad"), 0u);
  EXPECT_EQ(lib->hotSpots().size(), 9u);

  // A document that differs only in its middle is another document.
  testsupport::PdfBuilder builder = testsupport::simplePdfBuilder(pagesOf(3));
  // The extra object is 4000 letters long and one letter in its middle is changed, so both files
  // have the same length and the same beginning and end.
  builder.add("(" + std::string(4000, 'A') + ")");
  std::string one = builder.write();
  std::string other = one;
  other[other.find(std::string(4000, 'A')) + 2000] = 'B';
  ASSERT_TRUE(show(*a, bytesOf(one)));
  ASSERT_TRUE(show(*a, bytesOf(other)));
  EXPECT_EQ(lib->countOf("STPDFLoad"), 2u);
}

TEST_F(SignotecAdapter, BarButtonsPageAndZoom) {
  auto a = opened();
  ASSERT_TRUE(show(*a, threePages));
  const struct {
    const char* what;
    int32_t button;
    int32_t page;
    double zoom;
    bool redrawn;
  } steps[] = {
      {"first on page 1", 3, 1, 0.7, false},
      {"previous on page 1", 4, 1, 0.7, false},
      {"next", 5, 2, 0.7, true},
      {"last", 6, 3, 0.7, true},
      {"next on the last page", 5, 3, 0.7, false},
      {"last on the last page", 6, 3, 0.7, false},
      {"previous", 4, 2, 0.7, true},
      {"first", 3, 1, 0.7, true},
      {"scroll up", 1, 1, 0.7, false},
      {"scroll down", 2, 1, 0.7, false},
      {"zoom in", 7, 1, 0.84, true},
      {"zoom in to the cap", 7, 1, 1.0, true},
      {"zoom in at 1.0", 7, 1, 1.0, false},
      {"zoom out", 8, 1, 1.0 / 1.2, true},
      {"zoom out", 8, 1, 1.0 / 1.44, true},
      {"zoom out", 8, 1, 1.0 / 1.728, true},
      {"zoom out to the floor", 8, 1, 0.5, true},
      {"zoom out at 0.5", 8, 1, 0.5, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    // Emptied before each press so that the redraw count belongs to this step. A press that
    // changes neither page nor zoom must not draw the page again.
    newCalls();
    press(*a, s.button);
    EXPECT_EQ(a->currentPage(), s.page);
    EXPECT_NEAR(a->zoom(), s.zoom, 1e-9);
    EXPECT_EQ(lib->countOf("STDisplaySetPDF"), s.redrawn ? 1u : 0u);
  }

  // A redraw: page centred in the view above the bar, at the page's scale.
  press(*a, 5);
  newCalls();
  press(*a, 7);  // 0.6 now
  const auto calls = newCalls();
  // The order matters here, so the whole list is compared. The loading text goes up first, the
  // page is drawn under target 1, and only then is target 0 erased and filled from the store. Both
  // erases stop at row 680 and leave the bar alone. The scale is 1280 / 612 * 0.6 = 1.2549, and
  // the scroll height is 792 * 1.2549 + 120, cut to 1113.
  const std::vector<std::string> want = {"STDisplaySetTarget(0)",
                                         "STDisplayEraseRect(0,0,1280,680)",
                                         "STDisplaySetTextInRect(0,0,0,0,4,CARGANDO...,0)",
                                         "STDisplaySetTarget(1)",
                                         "STPDFGetWidth(2,0)",
                                         "STPDFGetHeight(2,0)",
                                         "STDisplaySetPDF(456,102,2,1.2549,1)",
                                         "STDisplaySetOverlayRect(0,680,1280,800)",
                                         "STSensorSetScrollArea(0,0,0,1113)",
                                         "STDisplaySetTarget(0)",
                                         "STDisplayEraseRect(0,0,1280,680)",
                                         "STDisplaySetImageFromStore(1)",
                                         "STSensorSetPenScrollingEnabled(1)"};
  EXPECT_EQ(calls, want);

  // At exactly 1.0 the page is drawn from the corner.
  press(*a, 7);
  // From 0.6 the presses give 0.72, then 0.864, and the third would give 1.037 and is capped at
  // 1.0. The record is emptied before the third so that only its redraw is seen.
  press(*a, 7);
  newCalls();
  press(*a, 7);
  EXPECT_DOUBLE_EQ(a->zoom(), 1.0);
  EXPECT_TRUE(hasLine(newCalls(), "STDisplaySetPDF(0,0,2,2.0915,1)"));
}

// Each way a document can be turned down, with the line it logs. A refusal is a false return, and
// the reason is found only in the log.
TEST_F(SignotecAdapter, DocumentRefusals) {
  LogCapture log;
  SignotecPadAdapter closed;
  EXPECT_FALSE(show(closed, threePages));
  lib->addPad({});
  {
    // The scope closes this adapter before the next ones open the same pad.
    SignotecPadAdapter empty;
    ASSERT_TRUE(empty.open(0));
    EXPECT_FALSE(empty.setDisplayPDF(nullptr, 0, "", {}, {}));
  }
  auto texts = log.texts("Signotec");
  EXPECT_TRUE(hasLine(texts, "setDisplayPDF sin dispositivo conectado"));
  EXPECT_TRUE(hasLine(texts, "setDisplayPDF: PDF vacío"));

  // loadFails counts how many loads fail, while targetFails names the target that can't be
  // selected, so 0 there is a fault and not the absence of one.
  const struct {
    const char* what;
    signotecsim::Faults faults;
    std::vector<uint8_t> pdf;
    std::string line;  // empty: no line of ours
  } cases[] = {
      {"the load fails", {.loadFails = 1}, threePages, "STPDFLoad falló (código -11)"},
      {"not a PDF", {}, bytesOf("hello, not a document"), "STPDFLoad falló (código -11)"},
      {"page 1 can't be shown", {.showFails = true}, threePages, "No se pudo mostrar la página 1 del PDF"},
      {"the foreground can't be reached", {.targetFails = 0}, threePages, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new adapter for each case, so no document loaded by an earlier case can stand in for a
    // load that should fail.
    SignotecPadAdapter a;
    ASSERT_TRUE(a.open(0));
    // Throws away the line logged by open; otherwise the case that expects no line at all would
    // fail.
    log.take();
    lib->setFaults(c.faults);
    EXPECT_FALSE(show(a, c.pdf));
    texts = log.texts("Signotec");
    if (c.line.empty()) {
      EXPECT_TRUE(texts.empty());
    } else {
      EXPECT_TRUE(hasLine(texts, c.line));
    }
  }

  // A failed load forgets the document: the same bytes load again.
  SignotecPadAdapter a;
  ASSERT_TRUE(a.open(0));
  // One failure only: the first show uses it up, and the second succeeds without the faults being
  // set again.
  lib->setFaults({.loadFails = 1});
  EXPECT_FALSE(show(a, threePages));
  newCalls();
  EXPECT_TRUE(show(a, threePages));
  EXPECT_EQ(lib->countOf("STPDFLoad"), 1u);
}

// Covers three coordinate rules. The overlay is centred on the display, the picture and the hot
// spots are shifted by the scroll position, and the signing rectangle is not. Starting a signature
// also turns pen scrolling off and reports "firma" to the button callback.
TEST_F(SignotecAdapter, SignatureOverTheOverlay) {
  auto a = opened();
  std::vector<std::string> buttons;
  a->setButtonCallback([&](const std::string& n) { buttons.push_back(n); });
  // Two different offsets, so that mixing up the axes or leaving one out shows in the numbers.
  lib->setFaults({.scrollX = 7, .scrollY = 9});
  const std::vector<OvlButton> ovl = {
      {10, 60, 40, 30, 0}, {60, 60, 40, 30, 1}, {110, 60, 40, 30, 2}, {160, 60, 30, 30, 7}};
  ASSERT_TRUE(show(*a, threePages, pngBase64(200, 100), {20, 30, 150, 50}, ovl));
  a->startSignature();
  EXPECT_EQ(buttons, std::vector<std::string>{"firma"});
  EXPECT_TRUE(a->sessionActive());
  EXPECT_EQ(lib->signatureState(), 1);
  EXPECT_FALSE(lib->penScrolling());
  // Centred on the display; drawn at the scroll position, sign rectangle without it.
  EXPECT_EQ(a->ovlOrigin().x, 540);
  // A 200 x 100 overlay on 1280 x 800 has its corner at (1280 - 200) / 2 = 540 and (800 - 100) / 2
  // = 350. With the scroll position added, the picture is drawn at 547, 359.
  EXPECT_EQ(a->ovlOrigin().y, 350);
  const auto img = lib->images().back();
  EXPECT_EQ(img.target, 0);
  EXPECT_EQ(img.x, 547);
  EXPECT_EQ(img.y, 359);
  EXPECT_EQ(img.width, 200);
  EXPECT_EQ(img.height, 100);
  // The area's corner 20, 30 is added to the origin 540, 350, giving 560, 380; its size is
  // unchanged.
  EXPECT_EQ(lib->signRect(), (signotecsim::Rect{560, 380, 150, 50}));
  // Only the overlay's buttons are hot now, at the scroll position.
  const auto spots = lib->hotSpots();
  ASSERT_EQ(spots.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    // The first button, for example, lands at 10 + 7 + 540 = 557 and 60 + 9 + 350 = 419.
    EXPECT_EQ(spots[i].x, ovl[i].x + 7 + 540);
    EXPECT_EQ(spots[i].y, ovl[i].y + 9 + 350);
    EXPECT_EQ(spots[i].mode, 4);
    EXPECT_EQ(a->hotSpots()[i].kind, kHotSpotOverlay);
    EXPECT_EQ(a->hotSpots()[i].index, ovl[i].type);
  }
  for (size_t i = 0; i < 4; ++i) lib->pressOverlayButton(i);
  lib->waitForEvents();
  // Type 7 is registered but means nothing.
  EXPECT_EQ(buttons, (std::vector<std::string>{"firma", "ok", "cancel", "clear"}));

  // An overlay that can't be decoded leaves the origin where it was.
  ASSERT_TRUE(show(*a, threePages, "bm90IGFuIGltYWdl", {20, 30, 150, 50}, ovl));
  a->startSignature();
  // The text decodes as base64 but isn't an image. The rectangle still comes from the origin of
  // the overlay shown before, 540, 350.
  EXPECT_EQ(lib->signRect(), (signotecsim::Rect{560, 380, 150, 50}));
  // One larger than the display goes to the corner.
  ASSERT_TRUE(show(*a, threePages, pngBase64(1400, 900), {20, 30, 150, 50}, {}));
  a->startSignature();
  EXPECT_EQ(a->ovlOrigin().x, 0);
  EXPECT_EQ(a->ovlOrigin().y, 0);
  // With the origin at 0, 0 the signing rectangle is the area exactly as given.
  EXPECT_EQ(lib->signRect(), (signotecsim::Rect{20, 30, 150, 50}));
  EXPECT_TRUE(lib->hotSpots().empty());
}

// An empty rectangle is what the library is given when there is no overlay. The bar's hot spots go
// too, so no page can be turned while somebody signs.
TEST_F(SignotecAdapter, WithoutOverlayTheWholeSensorSigns) {
  auto a = opened();
  std::vector<std::string> buttons;
  a->setButtonCallback([&](const std::string& n) { buttons.push_back(n); });
  ASSERT_TRUE(show(*a, threePages));
  a->startSignature();
  EXPECT_EQ(lib->signRect(), signotecsim::Rect{});
  EXPECT_TRUE(lib->hotSpots().empty());
  EXPECT_TRUE(a->hotSpots().empty());
  EXPECT_EQ(buttons, std::vector<std::string>{"firma"});
  EXPECT_EQ(lib->countOf("STSignatureStart"), 1u);
}

// The image is kept by the adapter from confirm until it is taken or a new session starts,
// whichever comes first. That keeps one person's signature from being handed out as another's.
TEST_F(SignotecAdapter, SignatureImageHandedOutOnceAndNeverToTheNextSigner) {
  LogCapture log;
  auto a = opened();
  a->startSignature();
  lib->pen(100, 100, 500, 1);
  lib->pen(110, 105, 600, 2);
  ASSERT_TRUE(a->confirm());
  EXPECT_FALSE(a->sessionActive());
  const auto bmp = a->takeSignatureImage();
  // A BMP file header of 14 bytes and an information header of 40 make 54, so anything longer
  // holds pixels as well.
  ASSERT_GT(bmp.size(), 54u);
  EXPECT_EQ(bmp[0], 'B');
  const auto decoded = platform::decodeImage(bmp);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.image.width, 800);
  EXPECT_EQ(decoded.image.height, 600);
  EXPECT_TRUE(a->takeSignatureImage().empty());
  EXPECT_TRUE(hasLine(lib->calls(), "STSignatureSaveAsStreamEx(null,96,800,600,2,0,16711680,1024)"));

  // An image left untaken goes when the next session starts.
  a->startSignature();
  lib->pen(100, 100, 500, 1);
  ASSERT_TRUE(a->confirm());
  a->startSignature();
  // The confirmed image was never taken; starting the new session alone has to drop it.
  EXPECT_TRUE(a->takeSignatureImage().empty());

  // A confirm that produces no image still confirms; it says so and hands
  // out nothing.
  lib->setFaults({.noImage = true});
  EXPECT_TRUE(a->confirm());
  EXPECT_TRUE(a->takeSignatureImage().empty());
  EXPECT_FALSE(a->sessionActive());
  EXPECT_TRUE(hasLine(log.texts("Signotec"), "STSignatureSaveAsStreamEx falló (código -1)"));

  // A refused confirm keeps the session.
  lib->setFaults({.confirmFails = 1});
  a->startSignature();
  EXPECT_FALSE(a->confirm());
  // The session stays open after a refusal, so the caller can still confirm again or cancel.
  EXPECT_TRUE(a->sessionActive());
  EXPECT_TRUE(hasLine(log.texts("Signotec"), "STSignatureConfirm falló (código -1)"));
}

// On an adapter that was never opened these calls return false without logging. On an open one, a
// failed cancel must not be taken for an ended session.
TEST_F(SignotecAdapter, CancelAndItsFailure) {
  LogCapture log;
  SignotecPadAdapter closed;
  EXPECT_FALSE(closed.cancel());
  EXPECT_FALSE(closed.confirm());
  EXPECT_FALSE(closed.eraseDisplay());
  EXPECT_TRUE(log.texts("Signotec").empty());

  auto a = opened();
  a->startSignature();
  lib->setFaults({.cancelFails = 1});
  EXPECT_FALSE(a->cancel());
  EXPECT_TRUE(a->sessionActive());
  EXPECT_TRUE(hasLine(log.texts("Signotec"), "STSignatureCancel falló (código -1); sesión SIGUE abierta"));
  // The fault covered one call, so the same session can now be cancelled, and the library's own
  // state agrees that it ended.
  EXPECT_TRUE(a->cancel());
  EXPECT_FALSE(a->sessionActive());
  EXPECT_EQ(lib->signatureState(), 0);
}

// An open session is cancelled before the display is erased. A failed erase is tried once more
// after 150 ms, and a second failure is final.
TEST_F(SignotecAdapter, EraseCancelsTheSessionAndRetriesOnce) {
  LogCapture log("DEBUG");
  auto a = opened();
  a->startSignature();
  lib->setFaults({.eraseFails = 1});
  newCalls();
  EXPECT_TRUE(a->eraseDisplay());
  EXPECT_FALSE(a->sessionActive());
  EXPECT_EQ(lib->countOf("STSignatureCancel"), 1u);
  // One failed call and one that worked.
  EXPECT_EQ(lib->countOf("STDisplayErase"), 2u);
  auto texts = log.texts("Signotec");
  EXPECT_TRUE(hasLine(texts, "Sesión de firma activa; cancelándola antes de continuar"));
  EXPECT_TRUE(hasLine(texts, "STDisplayErase falló (código -1); reintentando tras 150ms"));

  lib->setFaults({.eraseFails = 2});
  newCalls();
  EXPECT_FALSE(a->eraseDisplay());
  EXPECT_EQ(lib->countOf("STSignatureCancel"), 0u);  // nothing was open
  EXPECT_TRUE(hasLine(log.texts("Signotec"), "STDisplayErase falló tras reintento (código -1)"));
}

// Feeds raw payloads to the adapter's callback. Event 4 is pen data, four 32-bit integers for x,
// y, pressure and time; event 1 carries a hot spot id; event 0 reports the pad's removal. Payloads
// that are too short and events of other kinds must reach no callback.
TEST_F(SignotecAdapter, LibraryEventsAndMalformedOnes) {
  auto a = opened();
  struct Pen {
    int32_t x, y, p;
    bool down;
    int64_t t;
  };
  std::vector<Pen> pens;
  std::vector<std::string> buttons;
  int removed = 0;
  a->setPenCallback([&](int32_t x, int32_t y, int32_t p, bool d, int64_t t) { pens.push_back({x, y, p, d, t}); });
  a->setButtonCallback([&](const std::string& n) { buttons.push_back(n); });
  a->setRemovedCallback([&] { ++removed; });
  ASSERT_TRUE(show(*a, threePages, "", {}, {{0, 0, 10, 10, 0}}));
  a->startSignature();
  // Drops the "firma" from starting the signature, leaving only what the raw events cause.
  buttons.clear();

  // Packs the integers in the machine's own byte order, with no padding between them.
  auto ints = [](std::initializer_list<int32_t> v) {
    std::vector<uint8_t> out(v.size() * 4);
    std::memcpy(out.data(), std::data(v), out.size());
    return out;
  };
  lib->rawEvent(4, ints({10, 20, 300, 5}));
  lib->rawEvent(4, ints({11, 21, 0, -5}));  // pen up, a time below zero
  lib->rawEvent(4, ints({1, 2, 3}));        // too short: ignored
  lib->rawEvent(1, {0x01, 0x00});           // too short: ignored
  lib->rawEvent(1, ints({9999}));           // no such hot spot
  lib->rawEvent(3, ints({1, 2, 3, 4}));     // not an event of ours
  // The real id is read from the adapter, since the library hands ids out. The button is
  // registered although the document has no overlay picture, and its type 0 means "ok".
  lib->rawEvent(1, ints({a->hotSpots().at(0).id}));
  lib->rawEvent(0, {});
  // The callbacks fill plain vectors on the library's thread, so they may be read here only once
  // the events are done.
  lib->waitForEvents();
  ASSERT_EQ(pens.size(), 2u);
  EXPECT_EQ(pens[0].x, 10);
  EXPECT_EQ(pens[0].y, 20);
  EXPECT_EQ(pens[0].p, 300);
  EXPECT_TRUE(pens[0].down);
  EXPECT_EQ(pens[0].t, 5);
  // Down or up is derived from the pressure: 300 means down and 0 means up.
  EXPECT_FALSE(pens[1].down);
  EXPECT_EQ(pens[1].t, -5);
  EXPECT_EQ(buttons, std::vector<std::string>{"ok"});
  EXPECT_EQ(removed, 1);
}

TEST_F(SignotecAdapter, SignButtonOnTheBarStartsASignature) {
  auto a = opened();
  std::vector<std::string> buttons;
  a->setButtonCallback([&](const std::string& n) { buttons.push_back(n); });
  ASSERT_TRUE(show(*a, threePages, pngBase64(200, 100), {20, 30, 150, 50}, {{10, 60, 40, 30, 0}}));
  // The point lies inside the first bar button, which covers x from 5 to 115 and y from 685 to
  // 795.
  ASSERT_TRUE(lib->pressAt(10, 690));  // "Ofirma"
  lib->waitForEvents();
  EXPECT_EQ(buttons, std::vector<std::string>{"firma"});
  EXPECT_TRUE(a->sessionActive());
  // The overlay's single button has replaced the nine of the bar.
  EXPECT_EQ(lib->hotSpots().size(), 1u);
  // After the session the bar stays dead until the next document.
  ASSERT_TRUE(a->cancel());
  EXPECT_TRUE(lib->hotSpots().empty());
}

// The adapter's callbacks may use objects their owner frees right after the adapter, so its
// destructor must not return while one is running. The callback is held inside the removal event
// while another thread destroys the adapter.
TEST_F(SignotecAdapter, DestructionWaitsForTheEventInFlight) {
  auto a = opened();
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  a->setRemovedCallback([&] {
    std::unique_lock lock(m);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  lib->rawEvent(0, {});
  {
    std::unique_lock lock(m);
    // The destroyer must start only after the callback has been entered, or there would be no
    // event in flight to wait for.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
  }
  std::atomic<bool> gone{false};
  std::thread destroyer([&] {
    a.reset();
    gone = true;
  });
  // Gives the destructor time to return early if it doesn't wait. A slow machine can hide such an
  // error here but can't cause a false failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(gone.load());
  {
    std::lock_guard lock(m);
    // Set under the lock the callback waits with, so the wake-up can't fall between its check and
    // its wait.
    release = true;
  }
  cv.notify_all();
  destroyer.join();
  EXPECT_TRUE(gone.load());
  EXPECT_FALSE(lib->callbackSet());
  lib->rawEvent(0, {});  // nobody receives it
  lib->waitForEvents();
}

TEST(SignotecImages, ButtonBitmapsAndOverlays) {
  const std::vector<uint8_t> png = [] {
    platform::Image img;
    img.width = 4;
    img.height = 2;
    img.pixels.assign(8, 0x80FF0000);  // half-transparent red
    return platform::encodePng(img);
  }();
  // The 4 x 2 picture is stretched to the size asked for, and the caller owns the bitmap and has
  // to delete it.
  win::HBITMAP b = bitmapFromImageBytes(png.data(), png.size(), 40, 20);
  ASSERT_NE(b, nullptr);
  win::BITMAP info;
  ASSERT_NE(win::GetObject(b, sizeof info, &info), 0);
  EXPECT_EQ(info.bmWidth, 40);
  EXPECT_EQ(info.bmHeight, 20);
  win::DeleteObject(b);

  // The overlay is laid over white.
  b = base64ImageToBitmap(base64Encode(png.data(), png.size()));
  ASSERT_NE(b, nullptr);
  // A COLORREF keeps red in its lowest byte and green in the next. Alpha 0x80 leaves 127/255 of
  // the white, so green is about 127 while red stays at 255; the tolerances allow for rounding.
  const win::COLORREF c = win::BitmapPixel(b, 1, 1);
  EXPECT_NEAR(static_cast<int>(c & 0xFF), 255, 2);         // red
  EXPECT_NEAR(static_cast<int>((c >> 8) & 0xFF), 127, 3);  // green over white
  win::DeleteObject(b);

  EXPECT_EQ(base64ImageToBitmap(""), nullptr);
  EXPECT_EQ(base64ImageToBitmap("!!!"), nullptr);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(bitmapFromImageBytes(nullptr, 0, 10, 10), nullptr);
  // Ten bytes hold the eight byte PNG signature and little more, so the data looks like a PNG at
  // first but can't be decoded.
  EXPECT_EQ(bitmapFromImageBytes(png.data(), 10, 10, 10), nullptr);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ERROR: Datos de imagen inválidos"), std::string::npos);
  EXPECT_NE(err.find("ERROR: No se pudo cargar imagen desde datos embebidos"), std::string::npos);
}

}  // namespace
