/*
 * Checks the layers below the wrapper: the parser that turns a HID report descriptor into report
 * lengths, the queue that hands a reader its reports or an exception, and the UsbInterface that
 * splits a pad's input into reports and copies them to the open queues. Transport tests add a
 * simulated pad, then connect through connectPad, which records a failure itself if connecting
 * goes wrong. Queues must be open before the input is fed, and waitInputTaken holds the test until
 * the reader has taken it.
 */
#include <gtest/gtest.h>

#include <thread>

#include "host/platform/device_io/hid_descriptor.h"
#include "stu_test_util.h"

using namespace WacomGSS;
using namespace WacomGSS::STU;
using namespace std::chrono_literals;

namespace {

TEST(HidDescriptor, ReportLengthsPerIdAndKind) {
  // Input id 1: 6 bytes; feature id 3: 4 bytes + 8 bits in a second item;
  // a pushed report size does not leak past its pop; a truncated item at
  // the end is ignored.
  const std::vector<uint8_t> d = {
      0x06, 0x00, 0xFF, 0xA1, 0x01,              // usage page, collection
      0x85, 0x01, 0x75, 0x08, 0x95, 0x06, 0x81, 0x02,  // id 1, 6 x 8 bits, input
      0x85, 0x03, 0x95, 0x04, 0xB1, 0x02,        // id 3, 4 x 8 bits, feature
      0xA4, 0x75, 0x01, 0x95, 0x08, 0xB1, 0x02, 0xB4,  // push, 8 x 1 bit, feature, pop
      0x85, 0x26, 0x96, 0xFF, 0x00, 0xB1, 0x02,  // id 0x26, 255 bytes (two-byte count)
      0xC0, 0x85};
  const tavora::platform::HidReportLengths l = tavora::platform::parseHidReportLengths(d);
  // Lengths include the leading id byte: 6 data bytes give 7. Feature id 3 adds its items
  // together, 32 bits plus 8 bits is 5 bytes, so 6 with the id.
  EXPECT_EQ(l.input[0x01], 7);
  EXPECT_EQ(l.feature[0x01], 0);
  EXPECT_EQ(l.feature[0x03], 6);
  // The pop restored the 8-bit report size, so 255 fields make 255 bytes plus the id. With the
  // pushed size of 1 bit still in force the result would be far smaller.
  EXPECT_EQ(l.feature[0x26], 256);
  EXPECT_EQ(l.input[0x03], 0);
}

TEST(ReportQueue, ExceptionWinsOnceThenReportsFlow) {
  concurrent_queue_with_exception q;
  q.push({0x01});
  // Set after the report was pushed, yet thrown first. The throw uses up the exception but leaves
  // the report queued for the next pop.
  q.setException(std::make_exception_ptr(Interface::device_removed_error()));
  Report r;
  EXPECT_THROW(q.tryPopUntil(std::chrono::steady_clock::now() + 10ms, r), Interface::device_removed_error);
  ASSERT_TRUE(q.tryPopUntil(std::chrono::steady_clock::now() + 10ms, r));
  EXPECT_EQ(r, Report{0x01});
  EXPECT_FALSE(q.tryPopUntil(std::chrono::steady_clock::now() + 10ms, r));
}

class Transport : public ::testing::Test {
 protected:
  stusim::ScopedSimPorts ports;
};

TEST_F(Transport, ReadSplitAtStrideIntoEveryOpenQueue) {
  auto pad = ports->add(stusim::stu540());
  auto intf = stutest::connectPad(*ports);
  // Lost: no queue open yet.
  pad->pen(1, 1, 1, true);
  // Makes sure the sample is gone before the queues open; otherwise it could turn up in them.
  ASSERT_TRUE(pad->waitInputTaken(30s));
  auto a = intf->openQueue();
  auto b = intf->openQueue();
  // The largest input report is 11 bytes: three reports packed at that
  // stride, then a read that starts with an id without input report.
  std::vector<uint8_t> packed(33, 0);
  // The three reports are 7, 9 and 11 bytes long, so the first two leave zero padding in their
  // 11-byte slots.
  const std::vector<uint8_t> r1 = {0x01, 0x80, 0x10, 0, 1, 0, 2};
  const std::vector<uint8_t> r2 = {0x30, 0x80, 0x10, 0, 3, 0, 4, 0, 9};
  const std::vector<uint8_t> r3 = {0x34, 0x80, 0x10, 0, 5, 0, 6, 0, 7, 0, 8};
  std::copy(r1.begin(), r1.end(), packed.begin());
  std::copy(r2.begin(), r2.end(), packed.begin() + 11);
  std::copy(r3.begin(), r3.end(), packed.begin() + 22);
  pad->queueInput(packed);
  pad->queueInput({0x02, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01});
  ASSERT_TRUE(pad->waitInputTaken(30s));
  for (auto* reg : {&a, &b}) {
    std::vector<Report> got;
    Report r;
    while (reg->queue().tryPopUntil(std::chrono::steady_clock::now(), r)) got.push_back(r);
    // Each report is cut back to its own length, without padding, and both queues get the full set
    // in order. The read starting with 0x02 adds nothing.
    EXPECT_EQ(got, (std::vector<Report>{r1, r2, r3}));
  }
}

TEST_F(Transport, UnplugReachesEveryQueueOnceAndFeatureCallsFail) {
  auto pad = ports->add(stusim::stu540());
  auto intf = stutest::connectPad(*ports);
  auto a = intf->openQueue();
  auto b = intf->openQueue();
  pad->unplug();
  Report r;
  for (auto* reg : {&a, &b}) {
    EXPECT_THROW(reg->queue().tryPopUntil(std::chrono::steady_clock::now() + 2s, r), Interface::device_removed_error);
    // The first pop consumed this queue's exception, so the second simply times out.
    EXPECT_FALSE(reg->queue().tryPopUntil(std::chrono::steady_clock::now() + 50ms, r));
  }
  uint8_t status[5] = {0x03};
  EXPECT_THROW(intf->get(status, sizeof status), Interface::device_removed_error);
  EXPECT_TRUE(intf->isConnected());  // in name, until its owner disconnects
  intf->disconnect();
  EXPECT_FALSE(intf->isConnected());
  // The error now names the missing connection instead of the removed device.
  EXPECT_THROW(intf->get(status, sizeof status), Interface::not_connected_error);
}

TEST_F(Transport, DisconnectStopsTheReaderAndEmptiesQueues) {
  auto pad = ports->add(stusim::stu540());
  auto intf = stutest::connectPad(*ports);
  auto q = intf->openQueue();
  pad->pen(1, 2, 3, true);
  ASSERT_TRUE(pad->waitInputTaken(30s));
  const auto start = std::chrono::steady_clock::now();
  intf->disconnect();
  // The reader may be waiting for input that never comes, so disconnect has to end that wait
  // rather than sit it out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  Report r;
  EXPECT_FALSE(q.queue().tryPopUntil(std::chrono::steady_clock::now() + 10ms, r));
}

TEST_F(Transport, ConnectFailuresAndBulkPathRules) {
  UsbInterface missing;
  // A failed open comes back as an error code, not as an exception.
  EXPECT_EQ(missing.connect(false, "sim-hid:99", ""), std::error_code(ENOENT, std::generic_category()));
  EXPECT_FALSE(missing.isConnected());
  // Length 0 does nothing, even when not connected.
  EXPECT_NO_THROW(missing.write(nullptr, 0));
  uint8_t one = 1;
  EXPECT_THROW(missing.write(&one, 1), Interface::not_connected_error);

  stusim::PadSpec bulk = stusim::stu540();
  bulk.bulkInterface = true;
  ports->add(bulk);
  stusim::PadSpec inFirst = bulk;
  // Bit 7 of a USB endpoint address marks an IN endpoint. Here 0x81 comes first, and the pad gets
  // no write support although the OUT endpoint 0x02 follows it.
  inFirst.bulkEndpoints = {{0x81, true}, {0x02, true}};
  ports->add(inFirst);

  // Each temporary transport is destroyed at the end of its statement, so the next line opens the
  // pad afresh.
  EXPECT_TRUE(stutest::connectPad(*ports, 0)->supportsWrite());
  EXPECT_FALSE(stutest::connectPad(*ports, 0, false)->supportsWrite());
  auto noBulk = stutest::connectPad(*ports, 1);
  EXPECT_FALSE(noBulk->supportsWrite());
  EXPECT_THROW(noBulk->write(&one, 1), Interface::write_not_supported_error);
  EXPECT_EQ(noBulk->getProductId(), 0xA8);
}

TEST_F(Transport, BulkWriteErrorsResetTheFoundPipe) {
  stusim::PadSpec spec = stusim::stu540();
  spec.bulkInterface = true;
  // The pipe to write to, and to reset after an error, is 0x05, not the first one listed.
  spec.bulkEndpoints = {{0x83, false}, {0x05, true}};
  auto pad = ports->add(spec);
  auto intf = stutest::connectPad(*ports);
  ASSERT_TRUE(intf->supportsWrite());
  const std::vector<uint8_t> data(100, 7);

  pad->failNextTransfer(stusim::Transfer::Bulk, 0, EIO);
  EXPECT_THROW(intf->write(data.data(), data.size()), std::system_error);
  EXPECT_EQ(pad->resetPipes(), std::vector<uint8_t>{0x05});

  pad->shortBulkWrites(true);
  EXPECT_THROW(intf->write(data.data(), data.size()), Interface::io_error);

  pad->shortBulkWrites(false);
  pad->failNextTransfer(stusim::Transfer::Bulk, 0, EPIPE);
  EXPECT_THROW(intf->write(data.data(), data.size()), Interface::device_removed_error);
  // Still the single reset from the EIO case: neither the short write nor the removal caused
  // another.
  EXPECT_EQ(pad->resetPipes().size(), 1u);
}

TEST_F(Transport, FeatureErrorsCarryTheirNameOrMeanRemoval) {
  auto pad = ports->add(stusim::stu540());
  auto intf = stutest::connectPad(*ports);
  uint8_t buf[5] = {0x03};
  pad->failNextTransfer(stusim::Transfer::Get, 0x03, EIO);
  try {
    intf->get(buf, sizeof buf);
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("HidD_GetFeature"), std::string::npos);
  }
  pad->failNextTransfer(stusim::Transfer::Set, 0x20, ESHUTDOWN);
  const uint8_t clear[2] = {0x20, 0};
  EXPECT_THROW(intf->set(clear, sizeof clear), Interface::device_removed_error);
  // The injected failure applied to one transfer only, and the removal error did not close the
  // transport, so the same call now succeeds.
  EXPECT_NO_THROW(intf->set(clear, sizeof clear));
}

}  // namespace
