/*
 * Pins, byte by byte, the binary record that iso19794_7_record builds from pen-data text lines,
 * and the inputs it refuses. text_lines() assembles the input; prefix() and tail() build the bytes
 * expected before and after the points, and the layout tests put the point count and points
 * between them by hand. Two outcomes are kept apart: a sample line that cannot be read is dropped
 * silently, while a readable number too large for its field fails the whole record. The last test
 * covers the integer parser on which that distinction rests.
 */
#include <iterator>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "biometric/iso.h"

namespace vpc {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::vector<std::string> text_lines(const std::string& values, std::vector<std::string> samples) {
  std::vector<std::string> lines = {"MAX_X;MAX_Y;MAX_PRESS;LCD_WIDTH;LCD_HEIGHT;LX;RX;TY;BY;TIME_START", values,
                                    "X;Y;PRESS;SW;TIME"};
  lines.insert(lines.end(), samples.begin(), samples.end());
  return lines;
}

// Builds the 32 bytes before the point count: 10 of head, four channels of 5, and 2 closing bytes.
// Each channel ends in its maximum, high byte first, so 640 becomes 02 80. The fourth maximum is
// fixed at 0xFFFF and does not come from the values line.
Bytes prefix(std::uint32_t mx, std::uint32_t my, std::uint32_t mp) {
  const std::uint8_t head[] = {'S', 'D', 'I', 0, ' ', '1', '0', 0, 0xC0, 0xC0};
  Bytes b;
  b.reserve(sizeof head + 4 * 5 + 2);
  b.insert(b.end(), std::begin(head), std::end(head));
  for (std::uint32_t m : {mx, my, mp, 0xFFFFu}) {
    const std::uint8_t channel[] = {0x60, 0, 0, static_cast<std::uint8_t>(m >> 8), static_cast<std::uint8_t>(m)};
    b.insert(b.end(), std::begin(channel), std::end(channel));
  }
  b.push_back(0x00);
  b.push_back(0x01);
  return b;
}

// The values line is stored verbatim behind a two-byte length, high byte first: "abc;;7" gives 00
// 06 and then its six characters. The length field is what limits the line to 65535 bytes.
Bytes tail(const std::string& values) {
  Bytes b;
  b.reserve(values.size() + 2);
  b.push_back(static_cast<std::uint8_t>(values.size() >> 8));
  b.push_back(static_cast<std::uint8_t>(values.size()));
  b.insert(b.end(), values.begin(), values.end());
  return b;
}

TEST(IsoRecord, ChannelDescriptionsPointsAndValuesLine) {
  const std::string values = "640;480;512;640;480;0;640;0;480;x;y;;;";
  auto rec = iso19794_7_record(text_lines(values, {"10;20;256;1;0", "-1;0;0;1;5", "0;-32768;65535;1;65535"}));
  ASSERT_TRUE(rec.ok()) << rec.error().detail;
  Bytes expected = prefix(640, 480, 512);
  // Channel descriptions as given for 640 x 480 x 512.
  const Bytes ch = {0x60, 0, 0, 0x02, 0x80, 0x60, 0, 0, 0x01, 0xE0, 0x60, 0, 0, 0x02, 0x00, 0x60, 0, 0, 0xFF, 0xFF};
  // Offset 10 skips the head. Comparing with literal bytes here keeps the channel layout from
  // being vouched for by prefix() alone.
  ASSERT_TRUE(std::equal(ch.begin(), ch.end(), rec->begin() + 10));
  // "-1" in a field reads like a failure, so that line is left out.
  expected.insert(expected.end(), {0x00, 0x00, 0x02});
  // X and Y are stored with 32768 added, so 10 becomes 80 0A and 20 becomes 80 14. PRESS 256 and
  // TIME 0 follow unshifted, and SW is not stored, which makes eight bytes per point.
  expected.insert(expected.end(), {0x80, 0x0A, 0x80, 0x14, 0x01, 0x00, 0x00, 0x00});
  // The ends of the ranges: Y -32768 maps to 00 00, while PRESS and TIME reach FF FF.
  expected.insert(expected.end(), {0x80, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});
  Bytes t = tail(values);
  expected.insert(expected.end(), t.begin(), t.end());
  EXPECT_EQ(*rec, expected);
}

TEST(IsoRecord, UnreadableLinesAreLeftOutAndHeaderDefaultsToZero) {
  const std::vector<std::string> skipped = {
      "1;2;3;1;4;5",  // six pieces
      "1;;3;1;4",     // empty piece
      "12.5;2;3;1;4", // not an integer
      "1;2;3;1;4\r",  // carriage return spoils TIME
      "1;2;3;1",      // four pieces
      "+;2;3;1;4",    // lone sign
      "1;2;3;x;4",    // SW is not read: this one is kept
      "1;2;3;1;99999999999",  // beyond 32 bits: unreadable, not out of range
  };
  auto rec = iso19794_7_record(text_lines("abc;;7", skipped));
  ASSERT_TRUE(rec.ok()) << rec.error().detail;
  // "abc" and the empty piece both read as 0, and the 7 after them still lands in the pressure
  // maximum, so an unreadable piece does not shift the others.
  Bytes expected = prefix(0, 0, 7);
  // A count of one, then the single kept line "1;2;3;x;4": X 80 01, Y 80 02, PRESS 00 03, TIME 00
  // 04.
  expected.insert(expected.end(), {0x00, 0x00, 0x01, 0x80, 0x01, 0x80, 0x02, 0x00, 0x03, 0x00, 0x04});
  Bytes t = tail("abc;;7");
  expected.insert(expected.end(), t.begin(), t.end());
  EXPECT_EQ(*rec, expected);
}

TEST(IsoRecord, NoSampleLines) {
  auto rec = iso19794_7_record(text_lines("5;6;512", {}));
  ASSERT_TRUE(rec.ok());
  Bytes expected = prefix(5, 6, 512);
  expected.insert(expected.end(), {0x00, 0x00, 0x00});
  Bytes t = tail("5;6;512");
  expected.insert(expected.end(), t.begin(), t.end());
  EXPECT_EQ(*rec, expected);
}

// X and Y must lie in -32768..32767, PRESS, TIME and the maxima in 0..65535. The negative TIME
// case uses -3 because -1 would drop the line instead of being refused. The run of 65536 sevens is
// one byte too long for the length field.
TEST(IsoRecord, ValuesBeyondSixteenBitsAreRefusedNotTruncated) {
  struct Case {
    std::string values;
    std::vector<std::string> samples;
    const char* needle;
  } cases[] = {
      {"640;480;512", {"32768;0;0;1;0"}, "X of sample line 1 is 32768"},
      {"640;480;512", {"-32769;0;0;1;0"}, "X of sample line 1 is -32769"},
      {"640;480;512", {"0;0;0;1;0", "0;40000;0;1;0"}, "Y of sample line 2 is 40000"},
      {"640;480;512", {"0;0;65536;1;0"}, "PRESS of sample line 1 is 65536"},
      {"640;480;512", {"0;0;0;1;65536"}, "TIME of sample line 1 is 65536"},
      {"640;480;512", {"0;0;0;1;-3"}, "TIME of sample line 1 is -3"},
      {"70000;480;512", {}, "MAX_X 70000"},
      {"640;-2;512", {}, "MAX_Y -2"},
      {std::string(65536, '7'), {}, "values line length, 65536"},
  };
  for (const auto& tc : cases) {
    auto rec = iso19794_7_record(text_lines(tc.values, tc.samples));
    ASSERT_FALSE(rec.ok()) << tc.needle;
    EXPECT_EQ(rec.error().kind, ErrorKind::Cms);
    EXPECT_NE(rec.error().detail.find(tc.needle), std::string::npos) << rec.error().detail;
  }
}

// 65535 points is the most a record takes. One more is refused even though the count occupies
// three bytes.
TEST(IsoRecord, PointCountLimit) {
  std::vector<std::string> samples(65535, "0;0;0;1;0");
  auto ok = iso19794_7_record(text_lines("1;1;1", samples));
  ASSERT_TRUE(ok.ok());
  // The count starts at offset 32, after the 32 prefix bytes, so 33 and 34 are its two low bytes.
  EXPECT_EQ((*ok)[33], 0xFF);
  EXPECT_EQ((*ok)[34], 0xFF);
  samples.push_back("0;0;0;1;0");
  auto refused = iso19794_7_record(text_lines("1;1;1", samples));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().detail.find("65536"), std::string::npos);
}

// The whole field must be an optional sign and decimal digits within 32 bits. Spaces, fractions
// and hex prefixes give no value, and leading zeros do not switch to octal: "00012" is 12.
TEST(IsoRecord, ParseI32Field) {
  struct Case {
    const char* in;
    std::optional<std::int32_t> out;
  } cases[] = {
      {"0", 0},          {"+7", 7},          {"-7", -7},     {"2147483647", 2147483647},
      {"-2147483648", std::numeric_limits<std::int32_t>::min()}, {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt}, {"", std::nullopt}, {"-", std::nullopt}, {" 1", std::nullopt},
      {"1.0", std::nullopt}, {"0x10", std::nullopt}, {"00012", 12},
  };
  for (const auto& tc : cases) EXPECT_EQ(parse_i32_field(tc.in), tc.out) << tc.in;
}

}  // namespace
}  // namespace vpc
