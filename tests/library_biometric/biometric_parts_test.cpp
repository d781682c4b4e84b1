/*
 * Tests how pen data is split into a public and a private part. The public part is the compressed
 * header, readable by anyone; the private part is the whole text, or an ISO record, compressed and
 * enveloped for the recipient. Both are base64. The data comes either from captured samples or
 * from a ready base64 text, which must first pass checks on its lines. The helpers reverse the
 * steps, and the last tests cover the string encoding and the compression underneath.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"
#include "biometric/biometric_parts.h"
#include "biometric/iso.h"
#include "biometric/pen_data.h"
#include "recipient_keys.h"

namespace vpc {
namespace {

using biotest::Recipient;
using Bytes = std::vector<std::uint8_t>;

// Creating an RSA key is slow, so one recipient is made for the whole suite and shared through
// static pointers. Tests must treat it as read-only.
class BiometricPartsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir;
    rsa_ = new Recipient(biotest::make_recipient(*dir_, "authority", "rsa:2048"));
  }
  static void TearDownTestSuite() {
    delete rsa_;
    delete dir_;
  }
  static Bytes decode(const std::string& b64) {
    auto d = base64_decode_strict(b64);
    EXPECT_TRUE(d.ok) << d.fault;
    return d.bytes;
  }
  static std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }
  // Undoes the layers from the outside in: base64, then the envelope, then zlib.
  static Bytes open_private(const std::string& private_part) {
    auto res = biotest::openssl_decrypt(*dir_, *rsa_, decode(private_part));
    EXPECT_EQ(res.exitCode, 0) << res.err;
    return biotest::inflate(Bytes(res.out.begin(), res.out.end()));
  }
  // Fifty samples 5 ms apart, so times run from 0 to 245 ms and pressure from 0 to 0.49. The
  // software field already has its extended form, because biometric_from_samples takes it as it
  // is.
  static BioCaptured sample_input() {
    BioCaptured c;
    c.max_x = 640;
    c.max_y = 480;
    c.hardware = "pad";
    c.software = "capture 2|velmora-pades-core 0.1.13|SHA2-512 PDF: 00";
    for (int i = 0; i < 50; ++i) c.samples.push_back({1700000000000 + i * 5, 100 + i, 200 - i, 0.01f * i});
    c.recipient_certificate = rsa_->cert_der;
    return c;
  }
  static testsupport::TempDir* dir_;
  static Recipient* rsa_;
};
testsupport::TempDir* BiometricPartsTest::dir_ = nullptr;
Recipient* BiometricPartsTest::rsa_ = nullptr;

TEST_F(BiometricPartsTest, FromSamplesPublicIsHeaderAndPrivateIsTheWholeText) {
  const BioCaptured c = sample_input();
  const std::string csv = write_biodata_csv(c);
  auto parts = biometric_from_samples(c);
  ASSERT_TRUE(parts.ok()) << parts.error().detail;
  // The header ends before the line feed in front of the column names, so neither that line feed
  // nor the column line becomes public.
  const std::string header = csv.substr(0, csv.find("\nX;Y;PRESS"));
  EXPECT_EQ(text(biotest::inflate(decode(parts->public_part))), header);
  EXPECT_EQ(text(open_private(parts->private_part)), csv);
}

TEST_F(BiometricPartsTest, IsoOptionEnvelopesTheRecord) {
  BioCaptured c = sample_input();
  c.iso19794 = true;
  const std::string csv = write_biodata_csv(c);
  std::vector<std::string> lines;
  // Splits at line feeds and keeps the last piece, even an empty one. The break comes before s = p
  // + 1, which would otherwise wrap round to 0 and start again.
  for (std::size_t s = 0, p; ; s = p + 1) {
    p = csv.find('\n', s);
    lines.push_back(csv.substr(s, p == std::string::npos ? std::string::npos : p - s));
    if (p == std::string::npos) break;
  }
  auto record = iso19794_7_record(lines);
  ASSERT_TRUE(record.ok());
  auto parts = biometric_from_samples(c);
  ASSERT_TRUE(parts.ok()) << parts.error().detail;
  const Bytes opened = open_private(parts->private_part);
  EXPECT_EQ(opened, *record);
  ASSERT_GT(opened.size(), 35u);
  // The length 4 is given because the string constructor would stop at the zero byte, which is
  // part of the marker.
  EXPECT_EQ(text(Bytes(opened.begin(), opened.begin() + 4)), std::string("SDI\0", 4));
  // Fifty points, one for each sample; the size check above makes this index valid.
  EXPECT_EQ(opened[34], 50);  // point count
}

TEST_F(BiometricPartsTest, IsoRangeErrorFailsTheParts) {
  BioCaptured c = sample_input();
  c.iso19794 = true;
  // 70000 ms after the first sample is more than 16 bits can hold (65535), and the error has to
  // name the TIME column.
  c.samples.push_back({c.samples.front().time_ms + 70000, 1, 1, 0.5f});
  auto parts = biometric_from_samples(c);
  // A record that can't be built fails the whole call; there is no quiet return to the text form.
  ASSERT_FALSE(parts.ok());
  EXPECT_EQ(parts.error().kind, ErrorKind::Cms);
  EXPECT_NE(parts.error().detail.find("TIME"), std::string::npos);
}

TEST_F(BiometricPartsTest, NoSamplesPassesTheLineChecks) {
  // Without samples the text still has its header and column lines, which is enough for the
  // checks.
  BioCaptured c;
  c.recipient_certificate = rsa_->cert_der;
  auto parts = biometric_from_samples(c);
  ASSERT_TRUE(parts.ok()) << parts.error().detail;
  EXPECT_EQ(text(open_private(parts->private_part)), write_biodata_csv(c));
}

TEST_F(BiometricPartsTest, BioDataForms) {
  // The extra name at the end shows that the first line may go on after the required columns.
  const std::string h0 = "MAX_X;MAX_Y;MAX_PRESS;LCD_WIDTH;LCD_HEIGHT;LX;RX;TY;BY;anything";
  struct Case {
    std::string decoded;
    std::string public_text;
  } cases[] = {
      {h0 + "\n1;2\nX;Y;PRESS;SW;TIME\n", h0 + "\n1;2"},                 // final line feed dropped
      {h0 + "\r\n1;2\r\nX;Y;PRESS;SW;TIME", h0 + "\r\n1;2\r"},           // carriage returns kept
      {h0 + "\n\xe9;\xff\nX;Y;PRESS;SW;TIME", h0 + "\n\xc3\xa9;\xc3\xbf"},  // ISO 8859-1 read, UTF-8 written
  };
  for (const auto& tc : cases) {
    auto parts = build_biometric_parts(base64_encode(tc.decoded), false, rsa_->cert_der);
    ASSERT_TRUE(parts.ok()) << parts.error().detail;
    EXPECT_EQ(text(biotest::inflate(decode(parts->public_part))), tc.public_text);
    // The private part gives back the input byte for byte, carriage returns and ISO 8859-1 bytes
    // included; only the public header is converted. 0xE9, for instance, becomes 0xC3 0xA9 there.
    EXPECT_EQ(text(open_private(parts->private_part)), tc.decoded);
  }
}

TEST_F(BiometricPartsTest, BioDataRefusals) {
  const std::string h0 = "MAX_X;MAX_Y;MAX_PRESS;LCD_WIDTH;LCD_HEIGHT;LX;RX;TY;BY";
  // Two kinds of refusal: text that isn't strict base64, and text that decodes but has the wrong
  // lines. Cutting to 70 characters and adding one gives 71, not a multiple of four. The empty
  // string decodes without error and then fails for having no lines.
  struct Case {
    std::string bio_data;
    std::string prefix;
  } cases[] = {
      {"TWFu!", "bioData base64: "},
      {base64_encode(h0 + "\n1\nX;Y;PRESS;SW;TIME").substr(0, 70) + "A", "bioData base64: "},
      {"TQ", "bioData base64: "},  // padding missing
      {base64_encode(h0 + "\n1;2\n"), kBioCorrupted},
      {base64_encode(h0 + "\n1;2\n\nX;Y;PRESS;SW;TIME"), kBioCorrupted},
      {base64_encode("MAX_X;MAX_Y\n1;2\nX;Y;PRESS;SW;TIME"), kBioCorrupted},
      {base64_encode(h0 + "\n1;2\nX;Y;PRESS"), kBioCorrupted},
      {"", kBioCorrupted},
  };
  for (const auto& tc : cases) {
    auto parts = build_biometric_parts(tc.bio_data, false, rsa_->cert_der);
    ASSERT_FALSE(parts.ok()) << tc.bio_data;
    EXPECT_EQ(parts.error().kind, ErrorKind::Cms);
    EXPECT_EQ(parts.error().detail.rfind(tc.prefix, 0), 0u) << parts.error().detail;
  }
  // The envelope's own error passes through unchanged.
  auto parts = build_biometric_parts(base64_encode(h0 + "\n1\nX;Y;PRESS;SW;TIME"), false, Bytes{1, 2, 3});
  ASSERT_FALSE(parts.ok());
  // The text itself is valid here, so the three-byte certificate is what fails.
  EXPECT_EQ(parts.error().detail.rfind("enc cert parse: ", 0), 0u);
}

// Covers the edges of the DER length: up to 127 in one byte, then 0x81, 0x82 or 0x83 followed by
// that many bytes. 70000 is 0x011170.
TEST(VisibleString, LengthForms) {
  struct Case {
    std::size_t len;
    Bytes head;
  } cases[] = {
      {0, {0x1A, 0x00}},
      {127, {0x1A, 0x7F}},
      {200, {0x1A, 0x81, 0xC8}},
      {256, {0x1A, 0x82, 0x01, 0x00}},
      {70000, {0x1A, 0x83, 0x01, 0x11, 0x70}},
      {16777215, {0x1A, 0x83, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& tc : cases) {
    const std::string s(tc.len, '\x7f');
    auto v = der_visible_string(s);
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v->size(), tc.head.size() + tc.len);
    EXPECT_TRUE(std::equal(tc.head.begin(), tc.head.end(), v->begin())) << tc.len;
    EXPECT_EQ(std::string(v->begin() + static_cast<long>(tc.head.size()), v->end()), s);
  }
  // One byte more than 0xFFFFFF would need a fourth length byte, which is refused with an error
  // instead of being cut short.
  auto big = der_visible_string(std::string(16777216, 'a'));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().kind, ErrorKind::Cms);
}

TEST(ZlibBest, RoundTripsAtLevelNine) {
  const std::string s(5000, 'z');
  const auto z = zlib_compress_best(Bytes(s.begin(), s.end()));
  ASSERT_GE(z.size(), 2u);
  EXPECT_EQ(z[0], 0x78);
  // zlib requires the two header bytes, read as one number, to be divisible by 31: 0x78DA is
  // 30938, or 31 * 998.
  EXPECT_EQ(z[1], 0xDA);  // level 9 header
  EXPECT_EQ(biotest::inflate(z), Bytes(s.begin(), s.end()));
}

}  // namespace
}  // namespace vpc
