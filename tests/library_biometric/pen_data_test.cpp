/*
 * Pins the exact text of the pen-data format and the number, date and base64 helpers it is built
 * from. write_biodata_csv turns a BioCaptured into a column line, a values line, a sample column
 * line and one line per sample, with no line feed at the end; encode_biodata_csv is the base64 of
 * that text. The expected strings are mostly literals, because other code splits this text by line
 * and semicolon and a changed digit or separator would alter what gets signed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/base64.h"
#include "biometric/pen_data.h"

namespace vpc {
namespace {

std::string b64(const std::string& s) { return base64_encode(s); }

// Mirrors the column order: the maxima are repeated as LCD size and as RX and BY, LX and TY are 0,
// and the pressure maximum is 512. Hardware, software and extra are base64, whose alphabet has no
// semicolon or line feed, so "STU-540;v1\n" cannot break the line apart.
std::string header_values(const std::string& mx, const std::string& my, const std::string& t0,
                          const std::string& t1, const std::string& hw, const std::string& sw,
                          const std::string& extra) {
  return mx + ";" + my + ";512;" + mx + ";" + my + ";0;" + mx + ";0;" + my + ";" + t0 + ";" + t1 + ";" + b64(hw) +
         ";" + b64(sw) + ";" + b64(extra);
}

// With no samples both times fall back to the epoch, and with no position set the extra field
// still carries a GPS element full of zeros.
TEST(PenDataText, NoSamplesGivesTheThreeHeaderLinesWithoutFinalLineFeed) {
  BioCaptured c;
  c.max_x = 640;
  c.max_y = 480;
  const std::string expected =
      "MAX_X;MAX_Y;MAX_PRESS;LCD_WIDTH;LCD_HEIGHT;LX;RX;TY;BY;TIME_START;TIME_END;HARDWARE;SOFTWARE;EXTRA\n" +
      header_values("640", "480", "01/01/1970@00:00:00", "01/01/1970@00:00:00", "", "",
                    "<GPS>0.0;0.0;0.0;0.0;0</GPS>") +
      "\nX;Y;PRESS;SW;TIME";
  EXPECT_EQ(write_biodata_csv(c), expected);
  EXPECT_EQ(encode_biodata_csv(c), b64(expected));
}

TEST(PenDataText, SamplesHeaderAndLines) {
  BioCaptured c;
  c.max_x = 9600;
  c.max_y = 6000;
  c.hardware = "STU-540;v1\n";
  c.software = "pad|x";
  c.gps = BioGps{40.0, 40.25, -3.0, 0.5f, 123};
  const std::int64_t t0 = 1709647629000;  // 05/03/2024 14:07:09
  // The times are deliberately out of order. TIME is the offset from the first sample, not from
  // the earliest, so t0 - 3 is written as -3. The last sample at +1500 ms gives an end time of
  // 14:07:10, the half second being cut off.
  c.samples = {
      {t0, 10, 20, 0.5f},
      {t0 + 7, 11, 21, 1.2f},
      {t0 - 3, -5, 0, -0.1f},
      {t0 + 1500, 12, 22, std::numeric_limits<float>::quiet_NaN()},
  };
  const std::string expected =
      std::string(kBioHeaderColumns) + "\n" +
      header_values("9600", "6000", "05/03/2024@14:07:09", "05/03/2024@14:07:10", "STU-540;v1\n", "pad|x",
                    "<GPS>40.0;40.25;-3.0;0.5;123</GPS>") +
      "\nX;Y;PRESS;SW;TIME\n"
      "10;20;256;1;0\n"
      "11;21;512;1;7\n"
      "-5;0;0;1;-3\n"
      "12;22;0;1;1500";
  EXPECT_EQ(write_biodata_csv(c), expected);
}

// Pressure is multiplied by 512, rounded and held within 0..512, with NaN written as 0. For
// example 0.998046875 gives exactly 511, while 0.9990234375 gives 511.5 and rounds up to 512.
TEST(PenDataText, PressureScaling) {
  struct Case {
    float pressure;
    const char* press;
  } cases[] = {
      {0.5f, "256"},
      {1.2f, "512"},
      {-0.1f, "0"},
      {std::numeric_limits<float>::quiet_NaN(), "0"},
      {std::numeric_limits<float>::infinity(), "512"},
      {-std::numeric_limits<float>::infinity(), "0"},
      {1.0f / 1024.0f, "1"},   // 0.5 rounds away from zero
      {0.0009765f, "0"},       // just under a half
      {0.9990234375f, "512"},  // 511.5
      {0.998046875f, "511"},
  };
  for (const auto& tc : cases) {
    BioCaptured c;
    c.samples = {{0, 1, 2, tc.pressure}};
    const std::string text = write_biodata_csv(c);
    // The text has no final line feed, so what follows the last one is the sample line.
    const std::string last = text.substr(text.rfind('\n') + 1);
    EXPECT_EQ(last, std::string("1;2;") + tc.press + ";1;0") << "pressure " << tc.pressure;
  }
}

// The first sample is the base, so the offset is -2^63 - (2^63 - 1) = -(2^64 - 1). No 64-bit
// integer holds that, signed or unsigned, so a plain subtraction would overflow.
TEST(PenDataText, TimeOffsetsAtExtremesDoNotOverflow) {
  BioCaptured c;
  c.samples = {{std::numeric_limits<std::int64_t>::max(), 0, 0, 0.f},
               {std::numeric_limits<std::int64_t>::min(), 0, 0, 0.f}};
  const std::string text = write_biodata_csv(c);
  EXPECT_EQ(text.substr(text.rfind('\n') + 1), "0;0;0;1;-18446744073709551615");
}

// Seconds are rounded down, not toward zero: -1 ms belongs to 23:59:59 of the day before, whereas
// truncation would give midnight. Dates are day first, in UTC, with the year padded to four
// digits.
TEST(PenDataText, DateForm) {
  struct Case {
    std::int64_t ms;
    const char* text;
  } cases[] = {
      {0, "01/01/1970@00:00:00"},
      {999, "01/01/1970@00:00:00"},
      {-1, "31/12/1969@23:59:59"},
      {-1000, "31/12/1969@23:59:59"},
      {-1001, "31/12/1969@23:59:58"},
      {1709647629123, "05/03/2024@14:07:09"},
      {951782400000, "29/02/2000@00:00:00"},
      {253402300799000, "31/12/9999@23:59:59"},
      {-62135596800000, "01/01/0001@00:00:00"},
  };
  for (const auto& tc : cases) EXPECT_EQ(format_biodata_time(tc.ms), tc.text) << tc.ms;
}

// Numbers use the shortest digits that read back to the same value, without an exponent and with
// at least one decimal, so 40 becomes "40.0".
TEST(PenDataText, GpsNumberForms) {
  struct Case {
    double v;
    const char* text;
  } doubles[] = {
      {40, "40.0"},        {40.25, "40.25"}, {-3, "-3.0"}, {0, "0.0"}, {40.4168, "40.4168"},
      {0.0000001, "0.0000001"}, {1e20, "100000000000000000000.0"}, {0.1, "0.1"},
  };
  for (const auto& tc : doubles) EXPECT_EQ(format_gps_float(tc.v), tc.text) << tc.v;
  // A 32-bit value is written in the shortest form of its own width.
  EXPECT_EQ(format_gps_float(0.1f), "0.1");
  EXPECT_EQ(format_gps_float(3.0f), "3.0");
  // An exponent must not appear for small 32-bit values either. Widening 0.1f to double before
  // formatting would print the extra digits of its double value.
  EXPECT_EQ(format_gps_float(1.5e-7f), "0.00000015");
}

// Padding is mandatory and may stand only at the end, and the bits it leaves unused must be zero:
// "TQ==" passes, but "TR==" sets one of those bits and fails. Line feeds and the URL alphabet's
// "-" are refused too, so a byte string has a single accepted spelling.
TEST(Base64Strict, Decoding) {
  struct Case {
    const char* in;
    bool ok;
    const char* out;
  } cases[] = {
      {"", true, ""},           {"TWFu", true, "Man"},   {"TWE=", true, "Ma"},     {"TQ==", true, "M"},
      {"TWE", false, ""},       {"TQ", false, ""},       {"TR==", false, ""},      {"TWF=", false, ""},
      {"T===", false, ""},      {"TQ==TWFu", false, ""}, {"TW\nu", false, ""},    {"TW-u", false, ""},
      {"=WFu", false, ""},      {"TQ=a", false, ""},
  };
  for (const auto& tc : cases) {
    const Base64Decoded d = base64_decode_strict(tc.in);
    EXPECT_EQ(d.ok, tc.ok) << tc.in;
    if (tc.ok) EXPECT_EQ(std::string(d.bytes.begin(), d.bytes.end()), tc.out) << tc.in;
    else EXPECT_FALSE(d.fault.empty()) << tc.in;
  }
  // The length is given explicitly because the last byte is zero and would otherwise end the
  // string early.
  EXPECT_EQ(base64_encode(std::string("\xff\xfe\x00", 3)), "//4A");
}

}  // namespace
}  // namespace vpc
