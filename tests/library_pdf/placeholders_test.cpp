// "##NAME##" expansion in appearance text lines.

#include <gtest/gtest.h>

#include "pades/placeholders.h"

using namespace vpc::pades;

namespace {

CertificateTextInfo info() {
  CertificateTextInfo i;
  i.common_name = "Ana Ruiz";
  i.issuer_name = "Test CA";
  i.serial = "00A1";
  i.common_props = "CN=Ana Ruiz; Serial=00A1";
  i.public_info = "RSA 2048 bits";
  i.fingerprint_sha1 = "AA:BB";
  i.fingerprint_sha256 = "CC:DD";
  i.subject_attributes = {{"2.5.4.6", "ES"},          {"2.5.4.10", "Org"},    {"2.5.4.11", "Unit A"},
                          {"2.5.4.11", "Unit B"},     {"2.5.4.3", "Ana Ruiz"}, {"2.5.4.5", "IDCES-1"},
                          {"1.2.840.113549.1.9.1", "ana@example.org"}};
  i.issuer_attributes = {{"2.5.4.10", "CA Org"}, {"2.5.4.3", "Test CA"}};
  return i;
}

TEST(Placeholders, Expansion) {
  const std::string ts = "2026-01-05T09:30:07Z", local = "2026-01-05 09:30:07";
  // Indexes count from 1: ":2" gives "Unit B" and ":3" is past the end, so empty, while 0,
  // negative, missing or overflowing indexes leave the marker alone. After an unknown name the
  // closing "##" may open the next marker, so "##FOO##TIMESTAMP##" keeps "##FOO" and still expands
  // the rest.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Firmado por ##CERT_COMMON_NAME##", "Firmado por Ana Ruiz"},
      {"##cert_common_name##/##COMMON_CERT_NAME##", "Ana Ruiz/Ana Ruiz"},
      {"##CERT_SERIAL## ##CERT_SERIALNUMBER##", "00A1 IDCES-1"},
      {"##CERT_OU##", "Unit A, Unit B"},
      {"##CERT_OU:2##", "Unit B"},
      {"##CERT_OU:+1##", "Unit A"},
      {"##CERT_OU:3##", ""},
      {"##CERT_OU:0##", "##CERT_OU:0##"},
      {"##CERT_OU:-1##", "##CERT_OU:-1##"},
      {"##CERT_OU:##", "##CERT_OU:##"},
      {"##CERT_OU:99999999999999999999##", "##CERT_OU:99999999999999999999##"},
      {"##CERT_2.5.4.3##", "Ana Ruiz"},
      {"##CERT_2.5.4.03##", "Ana Ruiz"},
      {"##CERT_2.5.4.x##", "##CERT_2.5.4.x##"},
      {"##CERT_XYZ##", "##CERT_XYZ##"},
      {"##CERT_TITLE##", ""},
      {"##CERT_ISSUER_O## / ##CERT_O##", "CA Org / Org"},
      {"##CERT_EMAIL##", "ana@example.org"},
      {"##CERT_ISSUER_NAME## ##CERT_PUBLIC_INFO##", "Test CA RSA 2048 bits"},
      {"##CERT_FINGERPRINT_SHA1##|##CERT_FINGERPRINT_SHA256##", "AA:BB|CC:DD"},
      {"##CERT_COMMON_PROPS##", "CN=Ana Ruiz; Serial=00A1"},
      {"##TIMESTAMP## / ##TIMESTAMPLOCAL##", "2026-01-05T09:30:07Z / 2026-01-05 09:30:07"},
      {"##FOO##TIMESTAMP##", "##FOO2026-01-05T09:30:07Z"},
      {"no markers", "no markers"},
      {"lone ## marker", "lone ## marker"},
      {"###CERT_C##", "#ES"},
      {"##", "##"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_placeholders(c.in, info(), ts, local), c.out) << c.in;
}

TEST(Placeholders, ValuesAreNotScannedAgain) {
  CertificateTextInfo i;
  i.common_name = "##CERT_SERIAL##";
  // A second pass over the result would turn it into "X".
  i.serial = std::string(1, 'X');
  EXPECT_EQ(expand_placeholders("##CERT_COMMON_NAME##", i, "", ""), "##CERT_SERIAL##");
}

TEST(Placeholders, TimeTextsShareOneInstant) {
  EXPECT_EQ(utc_timestamp_text(1767605407), "2026-01-05T09:30:07Z");
  EXPECT_EQ(local_timestamp_text(1767605407), "2026-01-05 09:30:07");
  EXPECT_EQ(utc_timestamp_text(0), "1970-01-01T00:00:00Z");
  // A marker needs two adjacent # characters; the result is the offset of the first.
  EXPECT_EQ(find_placeholder_marker("ab##c"), 2u);
  EXPECT_FALSE(find_placeholder_marker("a#b#c"));
}

}  // namespace
