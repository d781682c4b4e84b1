/*
 * Drives a Tablet against a simulated pad and compares the reports the pad received, in order,
 * with the expected ones. The first two tests call the status table and the pixel encoders
 * directly. The others use a fixture that adds a pad, connects to it and empties its transfer log,
 * so a test sees just its own traffic. Where a test changes the pad's status, it calls getStatus
 * before the command, since the status decides what must be sent first.
 */
#include <gtest/gtest.h>

#include "stu_test_util.h"

using namespace WacomGSS::STU;
using stutest::SetReport;

namespace {

TEST(StuPermissions, TableAnswers) {
  struct Case {
    uint8_t status, id;
    OpDirection dir;
    bool allowed;
  } cases[] = {
      {0, 0x20, OpDirection::Set, true},  {1, 0x20, OpDirection::Set, false}, {1, 0x26, OpDirection::Set, true},
      {0, 0x26, OpDirection::Set, false}, {2, 0x16, OpDirection::Set, true},  {0, 0x16, OpDirection::Set, false},
      {5, 0x2F, OpDirection::Set, true},  {4, 0x2F, OpDirection::Set, false}, {3, 0x03, OpDirection::Get, true},
      {2, 0x96, OpDirection::Get, true},  {1, 0x96, OpDirection::Get, false}, {0xFF, 0x03, OpDirection::Get, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(statusAllows(c.status, c.id, c.dir), c.allowed) << int(c.status) << " " << int(c.id);
  // A pair the table cannot answer throws instead of returning false: 0x16 is answered above for
  // Set, but not for Get. Status 6 throws too, while 0xFF answers false.
  EXPECT_THROW(statusAllows(0, 0x16, OpDirection::Get), std::logic_error);
  EXPECT_THROW(statusAllows(6, 0x03, OpDirection::Get), std::logic_error);
}

TEST(StuEncoding, SizesColoursAndMonochromeBits) {
  PixelImage img{10, 2, std::vector<uint8_t>(10 * 2 * 4, 0xFF)};
  // Ten one-bit pixels round up to two bytes a row, so two rows take 4 bytes. Modes 2 and 4 use
  // two and three bytes a pixel, giving 40 and 60 for 20 pixels.
  EXPECT_EQ(encodePixels(img, 0).size(), 4u);
  EXPECT_EQ(encodePixels(img, 2).size(), 40u);
  EXPECT_EQ(encodePixels(img, 4).size(), 60u);
  EXPECT_THROW(encodePixels(img, 3), std::out_of_range);
  // White everywhere sets every pixel bit; the padding bits of a row stay 0.
  EXPECT_EQ(encodePixels(img, 16), (std::vector<uint8_t>{0xFF, 0xC0, 0xFF, 0xC0}));

  PixelImage red{1, 1, {0x00, 0x00, 0xFF, 0xFF}};  // B, G, R, A
  // Mode 18 writes the 565 value high byte first; mode 20 keeps the B, G, R order and drops alpha.
  EXPECT_EQ(encodePixels(red, 18), (std::vector<uint8_t>{0xF8, 0x00}));
  EXPECT_EQ(encodePixels(red, 20), (std::vector<uint8_t>{0x00, 0x00, 0xFF}));

  struct {
    uint32_t rgb;
    uint16_t rgb565;
  } colours[] = {{0xFF0000, 0xF800}, {0x00FF00, 0x07E0}, {0x0000FF, 0x001F}, {0xFFFFFF, 0xFFFF}};
  for (const auto& c : colours) EXPECT_EQ(toRgb565(c.rgb), c.rgb565);
}

class Protocol : public ::testing::Test {
 protected:
  // Connects to the last listed port, which must be the pad just added: a test may call this
  // repeatedly, and earlier pads may still be listed.
  std::unique_ptr<Tablet> open(stusim::PadSpec spec) {
    pad = ports->add(std::move(spec));
    auto t = std::make_unique<Tablet>(stutest::connectPad(*ports, ports->listHid().size() - 1));
    pad->clearTransfers();
    return t;
  }
  stusim::ScopedSimPorts ports;
  std::shared_ptr<stusim::SimPad> pad;
};

TEST_F(Protocol, ImageChunksFollowTheDataReportLength) {
  // A report carries three image bytes fewer than its length, so 600 bytes go out as 253, 253 and
  // 94. A remainder that fits a 256-byte report uses one: 5300 leaves 186, sent in 256, while 2857
  // leaves 300 and stays at 2560. A declared length of 0 falls back to 256.
  struct Case {
    uint16_t declared;
    size_t imageBytes;
    std::vector<size_t> reportSizes;
    std::vector<size_t> chunks;
  } cases[] = {
      {256, 600, {256, 256, 256}, {253, 253, 94}},
      {2560, 5300, {2560, 2560, 256}, {2557, 2557, 186}},
      {2560, 2857, {2560, 2560}, {2557, 300}},
      {0, 300, {256, 256}, {253, 47}},
  };
  for (const Case& c : cases) {
    stusim::PadSpec spec = stusim::stu540();
    spec.dataReportLength = c.declared;
    auto tablet = open(spec);
    std::vector<uint8_t> image(c.imageBytes);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7);
    tablet->writeImage(4, image);
    std::vector<SetReport> expected = {{0x25, 2, 4}};
    // The compared byte is the low byte of the chunk size. 253 and 2557 both give 0xFD, so the
    // report length tells them apart.
    for (size_t k = 0; k < c.chunks.size(); ++k)
      expected.push_back({0x26, c.reportSizes[k], static_cast<uint8_t>(c.chunks[k] & 0xFF)});
    expected.push_back({0x27, 2, 0});
    EXPECT_EQ(stutest::setReports(pad->transfers()), expected) << c.declared << " " << c.imageBytes;
    ASSERT_EQ(pad->uploads().size(), 1u);
    EXPECT_EQ(pad->uploads()[0].data, image);
  }
}

TEST_F(Protocol, BulkModeSendsOneWrite) {
  stusim::PadSpec spec = stusim::stu540();
  spec.bulkInterface = true;
  auto tablet = open(spec);
  ASSERT_TRUE(tablet->supportsWrite());
  const std::vector<uint8_t> image(800 * 480 * 3, 0x5A);
  tablet->writeImage(0x14, image);
  // The image takes no 0x26 reports here; set reports carry just the start, with its mode, and the
  // end.
  EXPECT_EQ(stutest::setReports(pad->transfers()), (std::vector<SetReport>{{0x25, 2, 0x14}, {0x27, 2, 0}}));
  ASSERT_EQ(pad->uploads().size(), 1u);
  EXPECT_TRUE(pad->uploads()[0].viaBulk);
  EXPECT_EQ(pad->uploads()[0].data.size(), image.size());
  size_t bulkWrites = 0;
  for (const auto& t : pad->transfers()) bulkWrites += t.kind == stusim::Transfer::Bulk;
  EXPECT_EQ(bulkWrites, 1u);
}

TEST_F(Protocol, OpenTransferIsAbandonedBeforeClearing) {
  auto tablet = open(stusim::stu540());
  pad->setStatus(1);
  tablet->getStatus();
  // Status 1 refuses 0x20, so the transfer is first ended with value 1, where a finished image
  // sends 0. The hook then moves the pad to status 0, which allows the clear.
  pad->onSet(0x27, [](stusim::SimPad& p) { p.setStatus(0); });
  tablet->clearScreen();
  EXPECT_EQ(stutest::setReports(pad->transfers()), (std::vector<SetReport>{{0x27, 2, 1}, {0x20, 2, 0}}));
  EXPECT_EQ(pad->clears(), 1u);
}

TEST_F(Protocol, CaptureIsEndedForACommandAndItsRestartFails) {
  auto tablet = open(stusim::stu540());
  pad->setStatus(2);
  tablet->getStatus();
  // The exception comes from the restart, after 0x16 with 0 and the clear have both gone out. FAIL
  // returns from the test without throwing, so the catch cannot hide it.
  try {
    tablet->clearScreen();
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "cannot startCapture without an EncryptionHandler");
  }
  EXPECT_EQ(stutest::setReports(pad->transfers()), (std::vector<SetReport>{{0x16, 2, 0}, {0x20, 2, 0}}));
}

TEST_F(Protocol, StuckPadTimesOutAfterTwentySixReads) {
  auto tablet = open(stusim::stu540());
  pad->stickStatus(0xFF);
  tablet->getStatus();
  // Drops the getStatus read from the log, so it is not among the 26 counted below.
  pad->clearTransfers();
  EXPECT_THROW(tablet->clearScreen(), WacomGSS::STU::Interface::timeout_error);
  EXPECT_EQ(pad->readsOf(0x03, stusim::Transfer::Get), 26u);
  EXPECT_TRUE(stutest::setReports(pad->transfers()).empty());
}

TEST_F(Protocol, FailedCommandThrowsAndTheNextOneRuns) {
  auto tablet = open(stusim::stu540());
  pad->failResultOf(0x21);
  try {
    tablet->setInkingMode(1);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "API failed");
  }
  EXPECT_NO_THROW(tablet->setInkingMode(1));
  EXPECT_EQ(pad->inking(), 1);
}

TEST_F(Protocol, QueriesDecodeTheirReports) {
  auto tablet = open(stusim::stu540());
  const auto info = tablet->getInformation();
  EXPECT_STREQ(info.modelName, "STU-540");
  EXPECT_EQ(info.firmwareMajorVersion, 1);
  const auto cap = tablet->getCapability();
  EXPECT_EQ(cap.screenWidth, 800);
  EXPECT_EQ(cap.screenHeight, 480);
  EXPECT_EQ(cap.tabletMaxX, 9600);
  EXPECT_EQ(cap.encodingFlag, 0x0E);
  EXPECT_EQ(tablet->getUid(), 12345u);
  EXPECT_EQ(tablet->getUid2(), "5400001234");
  tablet->setHandwritingThicknessColor(0xFF0000, 3);
  EXPECT_EQ(pad->penColour565(), 0xF800);
  EXPECT_EQ(pad->penWidth(), 3);
  tablet->setHandwritingDisplayArea({10, 20, 110, 70});
  EXPECT_EQ(pad->handwritingArea(), (std::array<uint16_t, 4>{10, 20, 110, 70}));
}

TEST_F(Protocol, UnsupportedReportsAndUnknownLengths) {
  auto tablet = open(stusim::stu430());
  EXPECT_FALSE(tablet->isSupported(0x96));
  EXPECT_THROW(tablet->getRomImageHash(), Tablet::not_supported_error);
  EXPECT_THROW(tablet->setHandwritingThicknessColor(0, 1), Tablet::not_supported_error);
  // Without a connected interface nothing is known, so everything counts
  // as supported.
  Tablet bare(std::make_unique<UsbInterface>());
  EXPECT_TRUE(bare.isSupported(0x96));
  EXPECT_TRUE(bare.isSupported(0x00));
  // A null interface is accepted at construction; the error comes with the command.
  Tablet none(nullptr);
  EXPECT_FALSE(none.isConnected());
  EXPECT_THROW(none.clearScreen(), std::logic_error);
}

}  // namespace
