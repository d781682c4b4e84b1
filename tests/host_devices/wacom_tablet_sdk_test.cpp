/*
 * Checks WacomTabletSDK against simulated pads: which USB products it lists, which pad it connects
 * to, what its settings and image calls send, and how pen samples are filtered before the callback
 * gets them. Tests add a pad first and then connect, mostly through connected(), or by hand where
 * a callback must be in place beforehand. The state the pad records shows what reached it, and
 * captured log lines show which branch the wrapper took. Those lines are compared as text, so
 * rewording a message breaks a test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "host/devices/stu/stu_enumeration.h"
#include "host/devices/stu/wacom_tablet_sdk.h"
#include "host/platform/media/image_codec.h"
#include "host_signing/log_capture.h"
#include "stu_test_util.h"

using namespace tavora;
using namespace std::chrono_literals;
using hostsigningtest::LogCapture;

namespace {

// Matches a whole log line, not a part of one.
bool hasLine(const std::vector<std::string>& lines, const std::string& text) {
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}
// rfind with position 0 can only match at the start, which makes it a starts-with test. It serves
// lines that end in varying text, such as a hash.
bool hasPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

class Wrapper : public ::testing::Test {
 protected:
  // Uses EXPECT because GoogleTest's ASSERT macros need a void function. A wrapper that failed to
  // connect is therefore still returned, and the test goes on with it.
  std::unique_ptr<WacomTabletSDK> connected(const std::string& id = "auto") {
    auto sdk = std::make_unique<WacomTabletSDK>(id);
    EXPECT_TRUE(sdk->connect());
    return sdk;
  }
  stusim::ScopedSimPorts ports;
};

TEST_F(Wrapper, EnumerationListsStuProductsWithTheirBulkPaths) {
  // 0xA0 and 0xB0 lie just outside the listed products, 0xA1 and 0xAF are the outermost ones
  // listed, and 0xA7 is listed without a known model name.
  struct Case {
    uint16_t product;
    bool listed;
  } products[] = {{0xA0, false}, {0xA1, true}, {0xA7, true}, {0xAF, true}, {0xB0, false}};
  for (const auto& p : products) {
    stusim::PadSpec s = stusim::stu540();
    s.productId = p.product;
    ports->add(s);
  }
  stusim::PadSpec withBulk = stusim::stu540();
  withBulk.bulkInterface = true;
  ports->add(withBulk);
  stusim::PadSpec last = withBulk;
  last.hidIsLastInterface = true;  // listed without a bulk path; the walk goes on
  ports->add(last);
  stusim::PadSpec single = withBulk;
  single.composite = false;
  ports->add(single);
  ports->add(stusim::stu430());

  const auto pads = WacomGSS::STU::getUsbDevices();
  // Three of the five products pass, followed by the two composite pads with a bulk interface, the
  // non-composite one and the STU-430. Indexes 3 to 6 below follow that order.
  ASSERT_EQ(pads.size(), 7u);
  EXPECT_EQ(pads[0].idProduct, 0xA1);
  EXPECT_EQ(pads[2].idProduct, 0xAF);
  EXPECT_TRUE(pads[0].bulkFileName.empty());
  // Only the composite pad whose HID interface is followed by another one gets a bulk path; index
  // 4 has none after it and index 5 is not composite.
  EXPECT_FALSE(pads[3].bulkFileName.empty());
  EXPECT_TRUE(pads[4].bulkFileName.empty());
  EXPECT_TRUE(pads[5].bulkFileName.empty());

  const auto entries = WacomTabletSDK::listDevices();
  ASSERT_EQ(entries.size(), 7u);
  // The id is vendor, product and release as four hex digits each, the same form connect accepts
  // to name a pad.
  EXPECT_EQ(entries[0].id, "056a:00a1:0100");
  EXPECT_EQ(entries[0].model, "STU-500");
  // A listed product without a known model is named by its product id in hex.
  EXPECT_EQ(entries[1].model, "STU-Unknown(0x00a7)");
  EXPECT_EQ(entries[1].name, entries[1].model);
  EXPECT_EQ(entries[6].model, "STU-430");
}

TEST_F(Wrapper, ConnectPicksTheNamedOrTheLastPad) {
  LogCapture log("DEBUG");
  {
    WacomTabletSDK none("auto");
    EXPECT_FALSE(none.connect());
    EXPECT_TRUE(hasLine(log.texts("Wacom"), "No se encontraron dispositivos USB"));
    EXPECT_TRUE(WacomTabletSDK::listDevices().empty());
  }
  auto first = ports->add(stusim::stu430());
  auto second = ports->add(stusim::stu540());
  {
    auto sdk = connected("056a:00a4:0100");
    EXPECT_EQ(sdk->getModelName(), "STU-430");
  }
  {
    auto sdk = connected("auto");
    // With two pads attached, "auto" takes the one added last.
    EXPECT_EQ(sdk->getModelName(), "STU-540");
    const auto lines = log.texts("Wacom");
    EXPECT_TRUE(hasLine(lines, "Encontrados 2 dispositivos USB"));
    EXPECT_TRUE(hasLine(lines, "Dispositivo encontrado - Vendor: 0x56a, Product: 0xa8"));
    EXPECT_TRUE(hasLine(lines, "Información de la tableta - Modelo: STU-540"));
  }
  // An id that matches no pad fails even though two others are attached; there is no fallback to
  // "auto".
  WacomTabletSDK gone("056a:00a9:0100");
  EXPECT_FALSE(gone.connect());
  EXPECT_TRUE(hasLine(log.texts("Wacom"), "No se encontró el dispositivo especificado"));
  EXPECT_FALSE(gone.isConnected());
  gone.disconnect();  // never connected: nothing but the flag
}

TEST_F(Wrapper, QueriesAndTheirFailureValues) {
  LogCapture log("DEBUG");
  // Never connected, so each query returns its own failure value instead of throwing: an empty
  // string, zeros, "Desconocido" or false.
  WacomTabletSDK idle("auto");
  EXPECT_EQ(idle.getSerialNumber(), "");
  EXPECT_EQ(idle.getCapabilities().screenWidth, 0);
  EXPECT_EQ(idle.getModelName(), "Desconocido");
  EXPECT_FALSE(idle.supportsRomImages());
  EXPECT_EQ(idle.computeEncodingMode(), 0);
  EXPECT_TRUE(hasLine(log.texts("Wacom"), "Tableta no conectada"));

  stusim::PadSpec uidOnly = stusim::stu540();
  // With uid2 empty the serial number comes out as 12345, where the unchanged STU-540 reports
  // 5400001234.
  uidOnly.uid2 = "";
  ports->add(uidOnly);
  {
    auto sdk = connected();
    const StuInformation info = sdk->getInformation();
    EXPECT_EQ(info.modelName, "STU-540");
    EXPECT_EQ(info.serialNumber, "12345");
    EXPECT_EQ(info.firmwareVersion, "1.2");
    const StuCapabilities cap = sdk->getCapabilities();
    EXPECT_EQ(cap.screenWidth, 800);
    EXPECT_EQ(cap.tabletMaxPressure, 1023);
    EXPECT_TRUE(cap.supportsColor);
    EXPECT_TRUE(sdk->supportsRomImages());
  }
  // Leaves the next pad as the only one for "auto" to find.
  ports->remove(ports->pads()[0]);
  stusim::PadSpec noUid = stusim::stu300();
  // Without this feature report a connected pad gives the serial "UNKNOWN", which differs from the
  // empty string of an unconnected wrapper.
  noUid.missingFeatures.insert(0x0A);
  ports->add(noUid);
  auto sdk = connected();
  EXPECT_EQ(sdk->getSerialNumber(), "UNKNOWN");
  EXPECT_FALSE(sdk->supportsRomImages());
}

TEST_F(Wrapper, EncodingAndPenDataModeByFlagsAndProduct) {
  // Flags decide the encoding first: 0x0C gives 0x04, or 0x14 once a bulk interface is there, and
  // 0x06 gives 0x02. Flag 0x02 alone gives 0x00 even with bulk. With flags 0x00 the product
  // decides: 0xA5 and 0xA9 get the 0x04 encoding, 0xA4 and 0xA6 get none. The pen data mode
  // follows the product: 1 for 0xA3, 0 for 0xA9 and 3 for the others here.
  struct Case {
    uint16_t product;
    uint8_t flags;
    bool bulk;
    uint8_t encoding;
    uint8_t optionMode;
  } cases[] = {
      {0xA8, 0x0C, false, 0x04, 3}, {0xA8, 0x0C, true, 0x14, 3}, {0xA3, 0x01, false, 0x02, 1},
      {0xA5, 0x00, true, 0x14, 3},  {0xA9, 0x00, false, 0x04, 0}, {0xA4, 0x00, true, 0x00, 3},
      {0xA8, 0x06, false, 0x02, 3}, {0xA8, 0x02, true, 0x00, 3},  {0xA6, 0x00, false, 0x00, 3},
  };
  for (const Case& c : cases) {
    for (auto& p : ports->pads()) ports->remove(p);
    stusim::PadSpec s = stusim::stu540();
    s.productId = c.product;
    s.encodingFlag = c.flags;
    s.bulkInterface = c.bulk;
    auto pad = ports->add(s);
    auto sdk = connected();
    EXPECT_EQ(sdk->computeEncodingMode(), c.encoding) << std::hex << c.product << " " << int(c.flags);
    // Nothing between connecting and this line sets the mode, so connect itself must have done it.
    EXPECT_EQ(pad->penDataOptionMode(), c.optionMode) << std::hex << c.product;
  }
}

TEST_F(Wrapper, PenColourWidthAndHandwritingArea) {
  LogCapture log("DEBUG");
  auto pad = ports->add(stusim::stu540());
  auto sdk = connected();
  // The expected colours are RGB565: 0xFF0000 becomes 0xF800 and 0x00FF00 becomes 0x07E0. The last
  // three rows have a refused width, so the pad must still show the green of the second row;
  // colour and width are accepted or refused together.
  struct Case {
    int32_t width;
    uint32_t colour;
    bool ok;
    uint16_t rgb565;
  } cases[] = {{1, 0xFF0000, true, 0xF800}, {100, 0x00FF00, true, 0x07E0}, {0, 0x0000FF, false, 0x07E0},
               {101, 0x0000FF, false, 0x07E0}, {70000, 0x0000FF, false, 0x07E0}};
  for (const Case& c : cases) {
    EXPECT_EQ(sdk->setPenColorAndWidth(c.width, c.colour), c.ok) << c.width;
    EXPECT_EQ(pad->penColour565(), c.rgb565) << c.width;
  }
  // The last accepted width, from the second row.
  EXPECT_EQ(pad->penWidth(), 100);
  EXPECT_TRUE(hasLine(log.texts("Wacom"), "Grosor de lápiz inválido (debe estar entre 1 y 100): 70000"));

  EXPECT_TRUE(sdk->setHandwritingDisplayArea(10, 20, 100, 50));
  // The pad receives two corners, not a size: 10 + 100 is 110 and 20 + 50 is 70.
  EXPECT_EQ(pad->handwritingArea(), (std::array<uint16_t, 4>{10, 20, 110, 70}));
  // The right edge would be 70010, beyond what the pad's 16-bit coordinates can hold. It has to be
  // refused, as cutting it to 16 bits would set a wrong area without an error.
  EXPECT_FALSE(sdk->setHandwritingDisplayArea(10, 20, 70000, 50));
  EXPECT_FALSE(sdk->setHandwritingDisplayArea(-1, 0, 10, 10));
  // Neither refused call changed the area set before.
  EXPECT_EQ(pad->handwritingArea(), (std::array<uint16_t, 4>{10, 20, 110, 70}));
  EXPECT_TRUE(hasPrefix(log.texts("Wacom"), "Error al configurar área de escritura: "));

  EXPECT_TRUE(sdk->setInkingMode(true));
  EXPECT_EQ(pad->inking(), 1);
  EXPECT_TRUE(sdk->clearScreen());
  EXPECT_EQ(pad->clears(), 1u);
  sdk->disconnect();
  EXPECT_EQ(pad->inking(), 0);  // inking goes off with the connection
  EXPECT_FALSE(sdk->isConnected());
}

TEST_F(Wrapper, PenColourOnAModelWithoutItWritesNothing) {
  LogCapture log("DEBUG");
  auto pad = ports->add(stusim::stu430());
  auto sdk = connected();
  // Drops what connecting sent, so the check below concerns only the colour call.
  pad->clearTransfers();
  EXPECT_FALSE(sdk->setPenColorAndWidth(5, 0xFF0000));
  EXPECT_EQ(pad->readsOf(0x28, stusim::Transfer::Set), 0u);
  EXPECT_TRUE(hasLine(log.texts("Wacom"), "La tableta no soporta configuración de color y grosor del lápiz"));
}

// --- pen data filter --------------------------------------------------------------

struct Sample {
  uint16_t x, y, pressure;
  bool down;
};
// What the callback received, with the stroke number and start mark added by the filter. The
// defaulted comparison lets whole result lists be checked at once.
struct Delivered {
  uint16_t x, y, pressure;
  bool down;
  uint32_t stroke;
  bool newStroke;
  bool operator==(const Delivered&) const = default;
};

// Runs samples through a new filter and returns what the callback got. The wrapper is never
// connected, so no pad or reader thread takes part and the results are complete when the loop
// ends. A new handler per call starts the stroke count at 0 again.
std::vector<Delivered> runFilter(const std::vector<Sample>& samples) {
  WacomTabletSDK sdk("auto");
  std::vector<Delivered> out;
  sdk.setPenDataCallback([&](const PenData* p) {
    out.push_back({p->x, p->y, p->pressure, p->down, p->strokeNumber, p->newStroke});
  });
  PenDataReportHandler h(&sdk);
  // Stroke number and start mark go in as 0 and false; the filter must fill them in itself.
  for (const Sample& s : samples) h.filterPenSample({s.x, s.y, s.pressure, s.down, 0, 0, false});
  return out;
}

TEST(StuPenFilter, StrokesPenUpsAndLimits) {
  // The jump is measured from the previous sample, not from the start of the stroke: 1000 to 1500
  // is 500 and stays in stroke 1, 1500 to 2001 is 501 and starts stroke 2. A lifted pen also
  // starts a new stroke at its next touch. A pressed sample with zero pressure does not: after 300
  // it is delivered once as up, the next zero sample as down, and the touch at x 400 still belongs
  // to stroke 1.
  struct Case {
    const char* name;
    std::vector<Sample> in;
    std::vector<Delivered> out;
  } cases[] = {
      {"first touch starts stroke 1", {{100, 100, 120, true}}, {{100, 100, 120, true, 1, true}}},
      {"hover before any stroke is delivered",
       {{5, 5, 0, false}, {6, 6, 0, false}},
       {{5, 5, 0, false, 0, false}, {6, 6, 0, false, 0, false}}},
      {"lifted pen: first up delivered, the rest dropped until a touch",
       {{100, 100, 50, true}, {101, 101, 0, false}, {102, 102, 0, false}, {200, 200, 60, true}},
       {{100, 100, 50, true, 1, true}, {101, 101, 0, false, 1, false}, {200, 200, 60, true, 2, true}}},
      {"zero pressure after a pressed sample counts as up",
       {{100, 100, 300, true}, {100, 101, 0, true}, {100, 102, 0, true}, {400, 102, 10, true}},
       {{100, 100, 300, true, 1, true},
        {100, 101, 0, false, 1, false},
        {100, 102, 0, true, 1, false},
        {400, 102, 10, true, 1, false}}},
      {"a jump of 501 starts a stroke, 500 does not",
       {{1000, 1000, 10, true}, {1500, 1000, 10, true}, {2001, 1000, 10, true}},
       {{1000, 1000, 10, true, 1, true}, {1500, 1000, 10, true, 1, false}, {2001, 1000, 10, true, 2, true}}},
      {"no jump test while the last x is 0",
       {{0, 1000, 10, true}, {900, 1000, 10, true}},
       {{0, 1000, 10, true, 1, true}, {900, 1000, 10, true, 1, false}}},
      {"above 30000 dropped, 30000 passes",
       {{10, 30001, 10, true}, {10, 30000, 10, true}},
       {{10, 30000, 10, true, 2, true}}},  // the dropped sample still counted its stroke
  };
  // In the last case the sample at 30001 is dropped but has already taken stroke 1. The next one,
  // a single unit away, is treated as a first touch again and so starts stroke 2.
  for (const Case& c : cases) EXPECT_EQ(runFilter(c.in), c.out) << c.name;
}

TEST_F(Wrapper, PenReportsReachTheCallbackUntilThePadGoes) {
  LogCapture log("DEBUG");
  auto pad = ports->add(stusim::stu540());
  // Built by hand rather than through connected(), since the callback has to be set before
  // connect.
  WacomTabletSDK sdk("auto");
  // Guards the list, which the callback fills from the wrapper's thread while the test polls it.
  std::mutex m;
  std::vector<PenData> got;
  bool throwOnce = true;
  sdk.setPenDataCallback([&](const PenData* p) {
    std::lock_guard lock(m);
    // Throws before the sample is stored, so x 13 never appears in the list. The lock guard
    // releases the mutex as the exception leaves, so later samples and the polling loop are not
    // blocked.
    if (p->x == 13 && throwOnce) {
      throwOnce = false;
      throw std::runtime_error("callback failed");
    }
    got.push_back(*p);
  });
  ASSERT_TRUE(sdk.connect());
  ASSERT_EQ(pad->penDataOptionMode(), 3);
  pad->pen(13, 1, 10, true, 1);  // thrown by the callback: logged, the thread goes on
  pad->pen(100, 200, 300, true, 77);
  pad->pen(101, 201, 0, false, 78);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    {
      // Held only for the check. If the lock were kept during the sleep, the callback could not
      // add samples in that time.
      std::lock_guard lock(m);
      if (got.size() >= 2 || std::chrono::steady_clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard lock(m);
    // The loop also ends at its deadline, so this must stop the test before elements that may be
    // missing are read.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].x, 100);
    // The last argument of pen() arrives as the option field.
    EXPECT_EQ(got[0].option, 77);
    EXPECT_TRUE(got[0].down);
    EXPECT_FALSE(got[1].down);
  }
  EXPECT_TRUE(hasLine(log.texts("Wacom"), "Error en procesamiento de eventos: callback failed"));
  pad->unplug();
  // The loss is noticed asynchronously; this waits up to about three seconds for the flag to drop.
  for (int i = 0; i < 300 && sdk.isConnected(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(sdk.isConnected());
  EXPECT_TRUE(hasLine(log.texts("Wacom"), "Dispositivo desconectado"));
  // The wrapper was declared before the mutex and the list and is destroyed after them, so the
  // connection is ended here while both still exist.
  sdk.disconnect();
}

}  // namespace

namespace {

// A 3 by 2 image of one colour, encoded as PNG. Its size differs from the areas written below, so
// the wrapper must scale it.
std::vector<uint8_t> png(uint32_t argb) {
  tavora::platform::Image img;
  img.width = 3;
  img.height = 2;
  img.pixels.assign(6, argb);
  return tavora::platform::encodePng(img);
}

TEST_F(Wrapper, ImagesAreEncodedForTheirAreaAndTheRomSlotIsReused) {
  LogCapture log("DEBUG");
  auto pad = ports->add(stusim::stu540());
  auto sdk = connected();
  const auto red = png(0xFFFF0000), blue = png(0xFF0000FF);

  // The last two arguments are distances to the far corner, which is itself part of the area: 10 +
  // 99 is 109 and 20 + 49 is 69. Columns 10 to 109 are 100 pixels and rows 20 to 69 are 50.
  ASSERT_TRUE(sdk->writeImageArea(red.data(), red.size(), 10, 20, 99, 49));
  auto up = pad->uploads();
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].startReport, 0x24);
  EXPECT_EQ(up[0].mode, 0x04);
  EXPECT_EQ(up[0].area, (std::array<uint16_t, 4>{10, 20, 109, 69}));
  // Three bytes for each pixel, 15000 in all.
  EXPECT_EQ(up[0].data.size(), 100u * 50u * 3u);
  EXPECT_EQ(up[0].data[2], 0xFF);  // B, G, R: red
  EXPECT_EQ(up[0].data[0], 0x00);

  // Beyond the screen: refused before anything is sized or sent.
  EXPECT_FALSE(sdk->writeImageArea(red.data(), red.size(), 700, 0, 100, 10));
  EXPECT_FALSE(sdk->writeImageArea(red.data(), red.size(), 0, 0, 2000000000, 2000000000));
  const std::vector<uint8_t> junk = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
  EXPECT_FALSE(sdk->writeImage(junk.data(), junk.size()));
  // Still only the first upload, so none of the three refused calls sent an image.
  EXPECT_EQ(pad->uploads().size(), 1u);
  EXPECT_TRUE(hasPrefix(log.texts("Wacom"), "Error al escribir imagen: "));

  // The first call finds no stored image and uploads, the second finds the same red image and only
  // shows it, and the third finds a different one and uploads again. That makes two ROM uploads
  // but three displays.
  ASSERT_TRUE(sdk->writeImageRom(red.data(), red.size()));
  ASSERT_TRUE(sdk->writeImageRom(red.data(), red.size()));
  ASSERT_TRUE(sdk->writeImageRom(blue.data(), blue.size()));
  up = pad->uploads();
  ASSERT_EQ(up.size(), 3u) << "the second red image came from the slot";
  // ROM uploads begin with report 0x94, the area upload above with 0x24.
  EXPECT_EQ(up[1].startReport, 0x94);
  EXPECT_EQ(up[2].startReport, 0x94);
  EXPECT_EQ(pad->romDisplays(), 3u);
  const auto lines = log.texts("Wacom");
  EXPECT_TRUE(hasLine(lines, "No hay imagen en ROM, escribiendo nueva imagen..."));
  EXPECT_TRUE(hasLine(lines, "Imagen ya existe en ROM, usando imagen existente"));
  EXPECT_TRUE(hasPrefix(lines, "Imagen en ROM es diferente, actualizando... hash en ROM: "));
  EXPECT_EQ(pad->inking(), 0);
}

TEST_F(Wrapper, PadsWithoutRomImagesFallBackToAPlainUpload) {
  stusim::PadSpec noRomStart = stusim::stu540();
  // A pad of a model that otherwise supports ROM images, but without the report that starts such
  // an upload.
  noRomStart.missingFeatures = {0x94};
  // Covers both ways of lacking ROM support, by model and by missing report. The log capture is
  // created anew for each pad, so the fallback message must come from that pad.
  for (const stusim::PadSpec& spec : {stusim::stu430(), noRomStart}) {
    LogCapture log("DEBUG");
    for (auto& p : ports->pads()) ports->remove(p);
    auto pad = ports->add(spec);
    auto sdk = connected();
    const auto img = png(0xFF808080);
    ASSERT_TRUE(sdk->writeImageRom(img.data(), img.size())) << spec.modelName;
    ASSERT_EQ(pad->uploads().size(), 1u);
    // The fallback starts with report 0x25, neither the area start 0x24 nor the ROM start 0x94.
    EXPECT_EQ(pad->uploads()[0].startReport, 0x25);
    EXPECT_TRUE(hasLine(log.texts("Wacom"),
                        "Tableta " + spec.modelName + " no soporta imágenes ROM, usando writeImage normal como fallback"));
  }
}

}  // namespace
