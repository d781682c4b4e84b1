/*
 * Feeds raw bytes to handleReport and checks which callbacks run, in what order and with what
 * values. One buffer can hold several reports: the handler moves on by the length of each one and
 * stops at an unknown id or a report that is cut short. Recorder turns each callback into a
 * string, so a whole buffer is checked with one comparison.
 */
#include <gtest/gtest.h>

#include "host/devices/stu/stu_report_handler.h"

using namespace WacomGSS::STU;

namespace {

struct Recorder : ProtocolHelper::ReportHandler {
  std::vector<std::string> calls;
  Protocol::PenData last;
  Protocol::EventData1 event1;
  void onPenData(const Protocol::PenData& d) override {
    calls.push_back("pen");
    last = d;
  }
  void onPenDataOption(const Protocol::PenDataOption& d) override {
    calls.push_back("option:" + std::to_string(d.option));
  }
  void onPenDataTimeCountSequence(const Protocol::PenDataTimeCountSequence& d) override {
    calls.push_back("time:" + std::to_string(d.timeCount) + "/" + std::to_string(d.sequence));
  }
  void onEventData1(const Protocol::EventData1& d) override {
    calls.push_back("event1");
    event1 = d;
  }
  void onEventData3(const Protocol::EventData3&) override { calls.push_back("event3"); }
  void onEventData4(const Protocol::EventData4& d) override { calls.push_back("event4:" + std::to_string(d.value)); }
  void onEventDataEncrypted4(const Protocol::EventData4&, uint32_t sid) override {
    calls.push_back("enc4:" + std::to_string(sid));
  }
  // Records x of the second sample, which comes out right just when the first one was skipped by
  // its full six bytes.
  void onPenDataEncrypted(const Protocol::PenDataEncrypted& d) override {
    calls.push_back("encpen:" + std::to_string(d.sessionId) + ":" + std::to_string(d.pen[1].x));
  }
};

TEST(StuReportHandler, DecodesEachReportInTurn) {
  // Two-byte numbers are read high byte first: 0x01, 0x02 gives option 258. The 0x99 report picks
  // its callback by its second byte, and value 2 calls none. The 0x9A report is 17 bytes long, so
  // the 0x99 after it is found at offset 17.
  struct Case {
    std::vector<uint8_t> bytes;
    std::vector<std::string> calls;
  } cases[] = {
      {{0x01, 0x9A, 0xBC, 0x12, 0x34, 0x56, 0x78, 0x01, 0x80, 0, 0, 1, 0, 2}, {"pen", "pen"}},
      {{0x30, 0x80, 0, 0, 1, 0, 2, 0x01}, {}},  // one byte short
      {{0x30, 0x80, 0, 0, 1, 0, 2, 0x01, 0x02}, {"option:258"}},
      {{0x34, 0x80, 0, 0, 1, 0, 2, 0x00, 0x07, 0x00, 0x09}, {"time:7/9"}},
      {{0x02, 0x01, 0x9A, 0xBC, 0x12, 0x34, 0x56, 0x78}, {}},  // unknown id ends the buffer
      {{0x01, 0x80, 0, 0, 1, 0, 2, 0x02, 0x01, 0x80, 0, 0, 1, 0, 2}, {"pen"}},
      {{0x99, 2, 0, 0, 0, 0, 0, 0, 0, 0}, {}},
      {{0x99, 4, 5, 0, 0, 0, 0, 0, 0, 0}, {"event4:5"}},
      {{0x99, 3, 1, 2, 0, 0, 0, 0, 0, 0}, {"event3"}},
      // Encrypted reports keep their lengths, so what follows them is read.
      {{0x9A, 0, 0, 0, 7, 4, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99, 4, 1, 0, 0, 0, 0, 0, 0, 0},
       {"enc4:7", "event4:1"}},
      {{0x10, 0, 0, 0, 3, 0x80, 0, 0, 1, 0, 1, 0x80, 0, 0x01, 0x00, 0, 2}, {"encpen:3:256"}},
  };
  for (const Case& c : cases) {
    Recorder r;
    r.handleReport(c.bytes);
    EXPECT_EQ(r.calls, c.calls) << int(c.bytes[0]);
  }
}

TEST(StuReportHandler, PenFieldsAndEventNibbles) {
  Recorder r;
  // The high nibble of 0x9A, binary 1001, gives flag 1 and switch 1; the low nibble A joins 0xBC
  // to make pressure 0xABC.
  r.handleReport({0x01, 0x9A, 0xBC, 0x12, 0x34, 0x56, 0x78});
  EXPECT_EQ(r.last.penFlag, 1);
  EXPECT_EQ(r.last.penSwitch, 1);
  EXPECT_EQ(r.last.pressure, 0xABC);
  EXPECT_EQ(r.last.x, 0x1234);
  EXPECT_EQ(r.last.y, 0x5678);
  // 0x42 is kept whole, then seven bytes are split into nibbles, high one first. That makes 14, of
  // which 13 are stored, so the final E is left out.
  r.handleReport({0x99, 1, 0x42, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE});
  EXPECT_EQ(r.event1.first, 0x42);
  EXPECT_EQ(r.event1.values, (std::array<uint8_t, 13>{1, 2, 3, 4, 5, 6, 7, 8, 9, 0xA, 0xB, 0xC, 0xD}));
}

}  // namespace
