/*
 * Drives a StuTabletDevice against a simulated pad and checks the points it keeps, the events it
 * sends its sink, and the answers it gives with no pad or no wrapper. A test with a pad adds it to
 * the fixture's ports before connecting, then feeds samples through the pad. Samples reach the
 * sink asynchronously, so tests wait on its count of pen events before reading points or taking
 * the next step. The sink is set before connect, since the connection event is itself checked.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "host/devices/stu/wacom_tablet_sdk.h"
#include "host/devices/stu_tablet_device.h"
#include "stu_test_util.h"

using namespace tavora;
using namespace std::chrono_literals;

namespace {

class RecordingSink : public IDeviceEventSink {
 public:
  explicit RecordingSink(ITabletDevice* device = nullptr) : device_(device) {}
  void onEvent(const DeviceEvent& e) override {
    // A sink may call back into the device without blocking.
    if (device_ != nullptr) device_->getPoints();
    // Taken only after the device call, so the sink's mutex is never held while inside device
    // code.
    std::lock_guard lock(mutex_);
    events_.push_back(e);
  }
  // Returns a copy made under the lock, so a caller can loop over it while further events arrive.
  std::vector<DeviceEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<DeviceEventKind> kinds() {
    std::vector<DeviceEventKind> out;
    for (const auto& e : events()) out.push_back(e.kind);
    return out;
  }
  // Counts pen events since the sink was created, not since the last call, so a test passes
  // running totals: 1, then 3, then 4. It looks 500 times, 10 ms apart, and gives up after about
  // five seconds.
  bool waitFor(size_t penEvents) {
    for (int i = 0; i < 500; ++i) {
      size_t n = 0;
      for (const auto& e : events()) n += e.kind == DeviceEventKind::penData;
      if (n >= penEvents) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  // Not owned. Null means the sink only records and does not call back.
  ITabletDevice* device_;
  std::mutex mutex_;
  std::vector<DeviceEvent> events_;
};

class StuDevice : public ::testing::Test {
 protected:
  // A fixture member outlives the locals of the test body, so devices are destroyed before the
  // ports they use.
  stusim::ScopedSimPorts ports;
};

TEST_F(StuDevice, CaptureKeepsOnlyItsOwnSamples) {
  auto pad = ports->add(stusim::stu540());
  StuTabletDevice dev("056a:00a8:0100");
  RecordingSink sink(&dev);
  dev.setEventSink(&sink);
  ASSERT_TRUE(dev.connect());
  pad->pen(10, 10, 100, true, 1);  // before the capture: an event, not a point
  // Without this wait the first sample could arrive after startCapture and be kept as a point.
  ASSERT_TRUE(sink.waitFor(1));
  ASSERT_TRUE(dev.startCapture());
  EXPECT_EQ(pad->clears(), 1u);
  pad->pen(20, 30, 200, true, 2);
  pad->pen(21, 31, 0, false, 3);
  // One sample from before the capture plus two within it. Both must have arrived before the stop,
  // or points would be missing.
  ASSERT_TRUE(sink.waitFor(3));
  ASSERT_TRUE(dev.stopCapture());
  pad->pen(40, 40, 100, true, 4);
  ASSERT_TRUE(sink.waitFor(4));

  const auto points = dev.getPoints();
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].x, 20);
  EXPECT_EQ(points[0].y, 30);
  EXPECT_EQ(points[0].pressure, 200);
  EXPECT_EQ(points[0].timestamp, 2u);
  EXPECT_TRUE(points[0].isDown);
  EXPECT_FALSE(points[1].isDown);

  EXPECT_TRUE(dev.disconnect());
  const auto events = sink.events();
  using K = DeviceEventKind;
  EXPECT_EQ(sink.kinds(), (std::vector<K>{K::deviceConnected, K::penData, K::captureStarted, K::penData, K::penData,
                                          K::captureStopped, K::penData, K::deviceDisconnected}));
  EXPECT_EQ(events.front().deviceId, "056a:00a8:0100");
  // Index 5 is captureStopped: connected, pen, started, pen, pen, stopped.
  EXPECT_EQ(events[5].reason, "stopped");
  for (const auto& e : events) EXPECT_EQ(e.deviceType, "wacom");
}

TEST_F(StuDevice, ForwardsToTheWrapperAndReportsItsRecords) {
  auto pad = ports->add(stusim::stu540());
  // An empty id is replaced by a default, while "auto" below is reported unchanged.
  EXPECT_EQ(StuTabletDevice("").getDeviceInfo().id, "wacom-0");
  StuTabletDevice dev("auto");
  ASSERT_TRUE(dev.connect());
  const DeviceInfo info = dev.getDeviceInfo();
  EXPECT_EQ(info.id, "auto");
  EXPECT_EQ(info.deviceType, "wacom");
  EXPECT_EQ(info.width, 800);
  EXPECT_EQ(info.height, 480);
  EXPECT_TRUE(info.connected);
  EXPECT_EQ(info.information.modelName, "STU-540");
  EXPECT_EQ(info.information.serialNumber, "5400001234");
  EXPECT_EQ(info.information.firmwareVersion, "1.2");
  EXPECT_EQ(info.information.connectionType, "USB");
  EXPECT_EQ(info.capability.tabletMaxX, 9600);
  EXPECT_TRUE(info.capability.supportsColor);

  EXPECT_TRUE(dev.setHandwritingThicknessColor(4, 0x0000FF));
  // Blue 0xFF keeps its top five bits in RGB565: 0xFF >> 3 is 0x1F, in the lowest bits.
  EXPECT_EQ(pad->penColour565(), 0x001F);
  EXPECT_FALSE(dev.setHandwritingThicknessColor(0, 0x0000FF));
  EXPECT_TRUE(dev.setHandwritingDisplayArea({10, 20, 100, 50}));
  EXPECT_TRUE(dev.setInkingMode(true));
  EXPECT_TRUE(dev.supportsRomImages());
  // Not an image at all, or nothing after decoding: refused before the pad.
  pad->clearTransfers();
  EXPECT_FALSE(dev.writeImage({"", false, false}));
  EXPECT_FALSE(dev.writeImage({"!!!", false, false}));
  // The log was emptied just above, so an empty one shows that neither image caused a transfer.
  EXPECT_TRUE(pad->transfers().empty());
  EXPECT_FALSE(dev.confirmSignature());
  EXPECT_TRUE(dev.getSignatureImage().empty());
}

TEST_F(StuDevice, WithoutAPadOrAWrapper) {
  StuTabletDevice dev("056a:00a8:0100");
  RecordingSink sink;
  dev.setEventSink(&sink);
  EXPECT_FALSE(dev.connect());
  // Disconnecting succeeds and is announced even though connect failed, so a sink can get
  // deviceDisconnected with no deviceConnected before it.
  EXPECT_TRUE(dev.disconnect());
  EXPECT_EQ(sink.kinds(), std::vector<DeviceEventKind>{DeviceEventKind::deviceDisconnected});
  EXPECT_FALSE(dev.isConnected());

  // With a null wrapper the calls still answer with plain values. stopCapture stays true while
  // startCapture and disconnect turn false.
  StuTabletDevice bare("x", nullptr);
  EXPECT_FALSE(bare.connect());
  EXPECT_FALSE(bare.disconnect());
  EXPECT_FALSE(bare.startCapture());
  EXPECT_TRUE(bare.stopCapture());
  EXPECT_FALSE(bare.setHandwritingDisplayArea({0, 0, 1, 1}));
  EXPECT_EQ(bare.getInformation().connectionType, "USB");
  EXPECT_EQ(bare.width(), 0);
}

// The signer writes the moment the screen is cleared: the page hears of the
// capture first, and the sample is a point of it.
TEST_F(StuDevice, SampleWrittenAsTheScreenClearsFollowsTheAnnouncement) {
  auto pad = ports->add(stusim::stu540());
  StuTabletDevice dev("056a:00a8:0100");
  RecordingSink sink;
  dev.setEventSink(&sink);
  ASSERT_TRUE(dev.connect());
  // The hook runs when report 0x20, the screen clear, reaches the pad, so the sample is written
  // from inside startCapture.
  pad->onSet(0x20, [](stusim::SimPad& p) { p.pen(20, 30, 200, true, 2); });
  ASSERT_TRUE(dev.startCapture());
  ASSERT_TRUE(sink.waitFor(1));
  EXPECT_EQ(sink.kinds(), (std::vector<DeviceEventKind>{DeviceEventKind::deviceConnected, DeviceEventKind::captureStarted,
                                                        DeviceEventKind::penData}));
  ASSERT_EQ(dev.getPoints().size(), 1u);
  EXPECT_EQ(dev.getPoints()[0].x, 20);
  EXPECT_TRUE(dev.disconnect());
}

TEST_F(StuDevice, PadRemovedMidCaptureEndsQuietly) {
  auto pad = ports->add(stusim::stu540());
  StuTabletDevice dev("056a:00a8:0100");
  RecordingSink sink;
  dev.setEventSink(&sink);
  ASSERT_TRUE(dev.connect());
  ASSERT_TRUE(dev.startCapture());
  pad->pen(20, 30, 200, true, 2);
  ASSERT_TRUE(sink.waitFor(1));
  ports->remove(pad);
  // Removal is noticed asynchronously; this allows it about three seconds.
  for (int i = 0; i < 300 && dev.isConnected(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(dev.isConnected());
  EXPECT_FALSE(dev.clearScreen());
  // Points taken before the removal survive it.
  EXPECT_EQ(dev.getPoints().size(), 1u);
  EXPECT_TRUE(dev.stopCapture());
  EXPECT_TRUE(dev.disconnect());
  // A pad plugged in again connects afresh.
  ports->add(stusim::stu540());
  StuTabletDevice again("056a:00a8:0100");
  EXPECT_TRUE(again.connect());
  EXPECT_TRUE(again.isConnected());
}

}  // namespace
