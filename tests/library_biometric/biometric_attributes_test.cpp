/*
 * Checks how biometric data becomes signature attributes, each an identifier plus a DER
 * VisibleString. Prepared texts are wrapped as they are; captured pen samples are written as text,
 * compressed, enveloped for a recipient and base64-encoded first. The captured tests undo that
 * chain with the recipient's key and compare the text inside. Two recipients exist so that a
 * successful decryption shows which certificate was chosen: the one in the request, or the
 * configured default when the request has none.
 */
#include <gtest/gtest.h>
#include <openssl/objects.h>

#include "base/base64.h"
#include "biometric/biometric_attributes.h"
#include "biometric/pen_data.h"
#include "recipient_keys.h"
#include "secrets/default_material.h"
#include "support/default_material_file.h"

namespace vpc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Content octets of a dotted identifier, through OpenSSL's encoder.
std::string oid_content(const std::string& dotted) {
  // The 1 restricts the input to dotted numbers, so a name can't be looked up by mistake.
  ASN1_OBJECT* o = OBJ_txt2obj(dotted.c_str(), 1);
  if (!o) return "<bad oid>";
  const unsigned char* p = OBJ_get0_data(o);
  // The data still belongs to the object, so it is copied before the object is freed.
  std::string s(reinterpret_cast<const char*>(p), OBJ_length(o));
  ASN1_OBJECT_free(o);
  return s;
}

// The arcs are chosen so that their encoded bytes read as ASCII text.
TEST(BiometricAttributes, IdentifiersSpellTheirNames) {
  EXPECT_EQ(oid_content(kOidBiometricPublic), "kivBiometricDataPub");
  EXPECT_EQ(oid_content(kOidBiometricPrivate), "kivBiometricData");
}

TEST(BiometricAttributes, PreparedTextsPassUnchanged) {
  // An empty text yields no attribute at all, not an empty one; when both are present the public
  // one comes first.
  struct Case {
    std::string pub, priv;
    std::vector<std::string> oids;
  } cases[] = {
      {"eJzz", "MIAGCSqG", {kOidBiometricPublic, kOidBiometricPrivate}},
      {"", "MIAGCSqG", {kOidBiometricPrivate}},
      {"eJzz", "", {kOidBiometricPublic}},
      {"", "", {}},
  };
  for (const auto& tc : cases) {
    BiometricInput in{BioPrebuilt{tc.pub, tc.priv}};
    auto attrs = make_biometric_attributes(in, Bytes{1, 2, 3});
    ASSERT_TRUE(attrs.ok());
    ASSERT_EQ(attrs->size(), tc.oids.size());
    for (std::size_t i = 0; i < tc.oids.size(); ++i) {
      EXPECT_EQ((*attrs)[i].oid, tc.oids[i]);
      // The text is picked by identifier and not by position, because the private attribute moves
      // to index 0 when there is no public one.
      const std::string& text = tc.oids[i] == kOidBiometricPublic ? tc.pub : tc.priv;
      Bytes expected;
      expected.reserve(text.size() + 2);
      expected.push_back(0x1A);
      // One length byte is enough below 128; the texts here have 4 and 8 characters.
      expected.push_back(static_cast<std::uint8_t>(text.size()));
      expected.insert(expected.end(), text.begin(), text.end());
      EXPECT_EQ((*attrs)[i].value, expected);
    }
  }
  // A 200-byte text takes the one-byte long length form.
  auto attrs = biometric_attributes(std::string(200, 'p'), "");
  ASSERT_TRUE(attrs.ok());
  ASSERT_EQ(attrs->size(), 1u);
  // 200 is 0xC8, above 127, so 0x81 announces one length byte. Three header bytes and 200
  // characters make 203.
  EXPECT_EQ(Bytes(attrs->front().value.begin(), attrs->front().value.begin() + 3), (Bytes{0x1A, 0x81, 0xC8}));
  EXPECT_EQ(attrs->front().value.size(), 203u);
}

TEST(BiometricAttributes, NoInputNoAttributes) {
  // A default-made input holds neither prepared texts nor samples; that is a success with an empty
  // list, not an error.
  auto attrs = make_biometric_attributes(BiometricInput{}, Bytes{});
  ASSERT_TRUE(attrs.ok());
  EXPECT_TRUE(attrs->empty());
}

TEST(BiometricAttributes, ExtendedSoftwareText) {
  const std::string abc = "abc";
  // The hash is the well-known SHA-512 test value for "abc", so the digest is checked
  // independently of the library.
  EXPECT_EQ(extended_software_text("tab 1.2", Bytes(abc.begin(), abc.end())),
            "tab 1.2|velmora-pades-core 0.1.13|SHA2-512 PDF: "
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643c"
            "e80e2a9ac94fa54ca49f");
}

class CapturedAttributesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Applied before anything else, since the default material is found through an environment
    // variable.
    env_.apply();
    authority_ = biotest::make_recipient(dir_, "authority", "rsa:2048");
    fallback_ = biotest::make_recipient(dir_, "fallback", "rsa:2048");
  }
  // The default material file naming `fallback_` as recipient.
  void configure_default_recipient() {
    testsupport::writeDefaultMaterial(env_.vars().at("VELMORA_DEFAULT_MATERIAL"), {.recipient = fallback_.cert_der});
  }
  // The recipient is left empty on purpose; tests that want one set it themselves.
  static BioCaptured captured() {
    BioCaptured c;
    c.max_x = 9600;
    c.max_y = 6000;
    c.software = "tablet app";
    c.samples = {{1700000000000, 10, 20, 0.5f}, {1700000000004, 11, 22, 0.75f}};
    return c;
  }
  // The private attribute's text, deciphered by `who` and inflated.
  std::string open_private(const cms::CustomAttribute& a, const biotest::Recipient& who) {
    // VisibleString with a two- or three-byte length: skip the header.
    std::size_t hdr = a.value[1] < 0x80 ? 2 : 2 + (a.value[1] & 0x7F);
    // With 0x82 as second byte the header takes 2 + 2 = 4 bytes; what follows is the base64 text
    // of the envelope.
    const std::string b64(a.value.begin() + static_cast<long>(hdr), a.value.end());
    auto der = base64_decode_strict(b64);
    EXPECT_TRUE(der.ok);
    auto res = biotest::openssl_decrypt(dir_, who, der.bytes);
    // The failure is returned as text, so the comparison in the test prints OpenSSL's message.
    if (res.exitCode != 0) return "<decrypt failed: " + res.err + ">";
    const Bytes z = biotest::inflate(Bytes(res.out.begin(), res.out.end()));
    return std::string(z.begin(), z.end());
  }
  testsupport::IsolatedEnv env_;
  testsupport::TempDir dir_;
  biotest::Recipient authority_, fallback_;
};

TEST_F(CapturedAttributesTest, RequestRecipientAndExtendedSoftware) {
  BioCaptured c = captured();
  c.recipient_certificate = authority_.cert_der;
  const Bytes pdf = {'%', 'P', 'D', 'F'};
  auto attrs = make_biometric_attributes(BiometricInput{c}, pdf);
  ASSERT_TRUE(attrs.ok()) << attrs.error().detail;
  ASSERT_EQ(attrs->size(), 2u);
  EXPECT_EQ((*attrs)[0].oid, kOidBiometricPublic);
  EXPECT_EQ((*attrs)[1].oid, kOidBiometricPrivate);
  BioCaptured expected = c;
  // The product rewrites the software field with the library version and the document's digest
  // before writing the samples, so the expected text needs the same change.
  expected.software = extended_software_text("tablet app", pdf);
  EXPECT_EQ(open_private((*attrs)[1], authority_), write_biodata_csv(expected));
  // No default material was configured, and none was needed.
}

TEST_F(CapturedAttributesTest, DefaultRecipientWhenTheRequestNamesNone) {
  // The same input is used twice: it fails before the default material exists and succeeds
  // afterwards, so the configuration has to be read at the time of the call.
  BiometricInput in{captured()};
  auto missing = make_biometric_attributes(in, Bytes{});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::Certificate);
  EXPECT_EQ(missing.error().detail, std::string(kErrNotConfigured) + kSettingRecipientCertificate);

  configure_default_recipient();
  auto attrs = make_biometric_attributes(in, Bytes{});
  ASSERT_TRUE(attrs.ok()) << attrs.error().detail;
  ASSERT_EQ(attrs->size(), 2u);
  const std::string text = open_private((*attrs)[1], fallback_);
  EXPECT_EQ(text.rfind(kBioHeaderColumns, 0), 0u) << text;
  // Pressure is scaled by 512, so 0.5 becomes 256 and 0.75 becomes 384. Times count from the first
  // sample: 0 and 4 ms.
  EXPECT_NE(text.find("\n10;20;256;1;0\n11;22;384;1;4"), std::string::npos) << text;
}

}  // namespace
}  // namespace vpc
