// Signatures that carry handwritten-signature data, end to end through the
// C interface: the attributes in the CMS, the envelope opened by openssl,
// the default recipient and the default signing container.

#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/x509.h>

#include "base/base64.h"
#include "biometric/biometric_attributes.h"
#include "biometric/iso.h"
#include "biometric/pen_data.h"
#include "library_core/core_test_util.h"
#include "recipient_keys.h"
#include "support/default_material_file.h"

namespace {

using coretest::Material;
using coretest::SignResult;
using Bytes = std::vector<uint8_t>;

// The signed attributes of the CMS's signer whose type is `oid`, as the
// VisibleString texts they hold.
std::vector<std::string> visible_strings(const Bytes& cms_der, const std::string& oid) {
  // Stays empty both when the CMS does not parse and when no attribute matches. Callers therefore
  // compare the whole list or check its size before indexing.
  std::vector<std::string> out;
  const unsigned char* p = cms_der.data();
  // d2i moves the pointer it is given, hence the separate p.
  CMS_ContentInfo* ci = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(cms_der.size()));
  if (!ci) return out;
  // Looks at the first signer alone. The result is null when there is none, which the loop
  // condition checks, and it belongs to ci, so it must not be freed here.
  CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(ci), 0);
  // The 1 accepts dotted numbers only, so a name such as "commonName" would not be looked up. This
  // object is ours and is freed below.
  ASN1_OBJECT* want = OBJ_txt2obj(oid.c_str(), 1);
  for (int i = 0; si && i < CMS_signed_get_attr_count(si); ++i) {
    X509_ATTRIBUTE* a = CMS_signed_get_attr(si, i);
    if (OBJ_cmp(X509_ATTRIBUTE_get0_object(a), want) != 0) continue;
    EXPECT_EQ(X509_ATTRIBUTE_count(a), 1);
    ASN1_TYPE* t = X509_ATTRIBUTE_get0_type(a, 0);
    EXPECT_EQ(ASN1_TYPE_get(t), V_ASN1_VISIBLESTRING);
    const ASN1_STRING* s = t->value.visiblestring;
    // Copied with its explicit length before ci is freed, since the ASN.1 string's memory goes
    // with it.
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
  }
  ASN1_OBJECT_free(want);
  CMS_ContentInfo_free(ci);
  return out;
}

// Holds the PDF, key container, recipient and samples that requests point into. request() and
// captured() store raw pointers to these members, so a test may not reassign them between building
// a request and signing. expected_text() and open() then give the two sides to compare: the text
// that should have been enveloped and what openssl gets out of it.
class SignBiometricTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Applied first, so that the openssl runs and the signing calls below happen in the isolated
    // environment.
    env_.apply();
    authority_ = biotest::make_recipient(dir_, "authority", "rsa:2048");
    p12_ = material_.p12("secret");
    pdf_ = testsupport::simplePdf();
  }
  // Fields not set here stay zero. Without a key, the container pointer is null, which makes
  // vpc_sign turn to the configured default container.
  VpcSignRequest request(bool with_key = true) {
    VpcSignRequest r{};
    r.pdf_data = reinterpret_cast<const uint8_t*>(pdf_.data());
    r.pdf_len = pdf_.size();
    if (with_key) {
      r.pkcs12_data = p12_.data();
      r.pkcs12_len = p12_.size();
      r.pkcs12_password = "secret";
    }
    return r;
  }
  // Fills the raw-sample form of the request. The literals must match those in expected_text(), or
  // the comparison fails for reasons unrelated to the library. Without a recipient the certificate
  // pointer stays null and the configured default is used.
  void captured(VpcSignRequest& r, bool iso, bool with_recipient) {
    r.biometric.present = 1;
    r.biometric.samples = samples_.data();
    r.biometric.sample_count = samples_.size();
    r.biometric.max_x = 9600;
    r.biometric.max_y = 6000;
    r.biometric.hardware = "STU-540";
    r.biometric.software = "capture 3.1";
    r.biometric.has_gps = 1;
    r.biometric.gps_v1 = 40.4168;
    r.biometric.gps_v2 = -3.7038;
    r.biometric.gps_v3 = 650;
    r.biometric.gps_v4 = 4.5f;
    r.biometric.gps_v5 = 1700000000;
    r.biometric.iso19794 = iso ? 1 : 0;
    if (with_recipient) {
      r.biometric.recipient_cert = authority_.cert_der.data();
      r.biometric.recipient_cert_len = authority_.cert_der.size();
    }
  }
  // The pen-data text the library must have written for captured().
  std::string expected_text() const {
    vpc::BioCaptured c;
    for (const auto& s : samples_) c.samples.push_back({s.time_ms, s.x, s.y, s.pressure});
    c.max_x = 9600;
    c.max_y = 6000;
    c.hardware = "STU-540";
    // The software field depends on the document as well as on the name, so it is computed over
    // the PDF bytes before signing.
    c.software = vpc::extended_software_text("capture 3.1", Bytes(pdf_.begin(), pdf_.end()));
    c.gps = vpc::BioGps{40.4168, -3.7038, 650, 4.5f, 1700000000};
    return vpc::write_biodata_csv(c);
  }
  Bytes cms_of(const SignResult& res) {
    auto parts = coretest::splitSigned(coretest::bytesText(res.pdf, res.pdf_len));
    EXPECT_TRUE(parts.has_value());
    return parts ? parts->cms : Bytes{};
  }
  // Undoes the layers from the outside in: base64, the DER envelope, then zlib. Compression is
  // applied before encryption, so the inflate must come last.
  Bytes open(const std::string& private_part, const biotest::Recipient& who) {
    auto der = vpc::base64_decode_strict(private_part);
    EXPECT_TRUE(der.ok);
    auto res = biotest::openssl_decrypt(dir_, who, der.bytes);
    EXPECT_EQ(res.exitCode, 0) << res.err;
    return biotest::inflate(Bytes(res.out.begin(), res.out.end()));
  }

  testsupport::IsolatedEnv env_;
  testsupport::TempDir dir_;
  Material material_;
  biotest::Recipient authority_;
  Bytes p12_;
  std::string pdf_;
  // Offsets from the first sample are 0, 7, 15 and 530 ms. Pressures come out as 256, 312, 0 and
  // 512, since 0.61 x 512 = 312.32 rounds down.
  std::vector<VpcBioSample> samples_ = {
      {1709647629000, 100, 200, 0.5f, {}},
      {1709647629007, 101, 203, 0.61f, {}},
      {1709647629015, 103, 207, 0.0f, {}},
      {1709647629530, 140, 260, 1.0f, {}},
  };
};

// Ready-made texts are placed in the attributes as they are, with no samples or recipient needed.
TEST_F(SignBiometricTest, PreparedTextsTravelUnchanged) {
  VpcSignRequest r = request();
  const std::string pub = "eJzLSM3JyVcozy/KSQEAGgQEXQ==";
  // Filler that is no envelope, so it would not survive an attempt to open it. At 300 characters
  // its DER length also needs the long form, 82 01 2C.
  const std::string priv(300, 'Q');
  r.biometric.present = 1;
  r.biometric.public_part = pub.c_str();
  r.biometric.private_part = priv.c_str();
  SignResult res;
  ASSERT_EQ(vpc_sign(&r, &res), 0) << res.msg();
  const Bytes cms = cms_of(res);
  EXPECT_EQ(visible_strings(cms, vpc::kOidBiometricPublic), std::vector<std::string>{pub});
  EXPECT_EQ(visible_strings(cms, vpc::kOidBiometricPrivate), std::vector<std::string>{priv});
  auto v = coretest::judge(coretest::bytesText(res.pdf, res.pdf_len), material_.chain.root);
  EXPECT_TRUE(v.qpdf_ok && v.pdfsig_valid && v.cms_verified) << v.detail;
}

TEST_F(SignBiometricTest, CapturedSamplesAreEnvelopedForTheRecipient) {
  // The setting changes the private part alone: the pen-data text when off, the binary record when
  // on. The public part is checked against the same header in both rounds.
  for (bool iso : {false, true}) {
    VpcSignRequest r = request();
    captured(r, iso, true);
    SignResult res;
    ASSERT_EQ(vpc_sign(&r, &res), 0) << res.msg();
    const Bytes cms = cms_of(res);
    const auto pub = visible_strings(cms, vpc::kOidBiometricPublic);
    const auto priv = visible_strings(cms, vpc::kOidBiometricPrivate);
    ASSERT_EQ(pub.size(), 1u);
    ASSERT_EQ(priv.size(), 1u);
    const std::string text = expected_text();
    const Bytes header = biotest::inflate(vpc::base64_decode_strict(pub[0]).bytes);
    // The public part is compressed but not encrypted. It stops before the sample column line, so
    // it holds the two header lines and none of the pen points.
    EXPECT_EQ(std::string(header.begin(), header.end()), text.substr(0, text.find("\nX;Y;PRESS;SW;TIME")));
    const Bytes opened = open(priv[0], authority_);
    if (!iso) {
      EXPECT_EQ(std::string(opened.begin(), opened.end()), text);
    } else {
      std::vector<std::string> lines;
      for (size_t s = 0;;) {
        size_t p = text.find('\n', s);
        // At the last line p is npos, and passing it as the length takes the rest of the text.
        // That line has no line feed after it and must still be kept.
        lines.push_back(text.substr(s, p == std::string::npos ? p : p - s));
        if (p == std::string::npos) break;
        s = p + 1;
      }
      auto record = vpc::iso19794_7_record(lines);
      ASSERT_TRUE(record.ok());
      EXPECT_EQ(opened, *record);
    }
    auto v = coretest::judge(coretest::bytesText(res.pdf, res.pdf_len), material_.chain.root);
    EXPECT_TRUE(v.qpdf_ok && v.pdfsig_valid && v.cms_verified) << v.detail;
  }
}

// Signs the same request twice, before and after the default material is written. The second call
// has to succeed in the same process, so the earlier failure must not be remembered.
TEST_F(SignBiometricTest, DefaultRecipientWhenTheRequestNamesNone) {
  VpcSignRequest r = request();
  captured(r, false, false);
  {
    SignResult res;
    EXPECT_EQ(vpc_sign(&r, &res), 2);
    EXPECT_EQ(res.msg(), "certificate error: default signing material is not configured: default_recipient_certificate");
    // A failed call hands back no partial document.
    EXPECT_EQ(res.pdf, nullptr);
  }
  // A different key pair from authority_, so opening the envelope with it proves that the default
  // recipient was used.
  const biotest::Recipient fallback = biotest::make_recipient(dir_, "fallback", "rsa:2048");
  testsupport::writeDefaultMaterial(env_.vars().at("VELMORA_DEFAULT_MATERIAL"), {.recipient = fallback.cert_der});
  SignResult res;
  ASSERT_EQ(vpc_sign(&r, &res), 0) << res.msg();
  const auto priv = visible_strings(cms_of(res), vpc::kOidBiometricPrivate);
  ASSERT_EQ(priv.size(), 1u);
  const Bytes opened = open(priv[0], fallback);
  EXPECT_EQ(std::string(opened.begin(), opened.end()), expected_text());
}

TEST_F(SignBiometricTest, UnusableRecipientFailsTheSignature) {
  VpcSignRequest r = request();
  captured(r, false, false);
  const std::string junk = "not a certificate";
  // Set by hand, because captured() would supply the valid certificate.
  r.biometric.recipient_cert = reinterpret_cast<const uint8_t*>(junk.data());
  r.biometric.recipient_cert_len = junk.size();
  SignResult res;
  // Code 4, not the 2 given for an unconfigured default: a recipient that is present but
  // unreadable is an error and does not fall back to the default.
  EXPECT_EQ(vpc_sign(&r, &res), 4);
  // rfind with position 0 tests for a prefix, leaving the parser's own wording after it open.
  EXPECT_EQ(res.msg().rfind("CMS/ASN.1 error: enc cert parse: ", 0), 0u) << res.msg();
}

// Without a container in the request, signing first fails with code 2 and then succeeds once a
// default container and its password are written. The same request is used for both calls.
TEST_F(SignBiometricTest, RequestWithoutKeyMaterialSignsWithTheDefaultContainer) {
  VpcSignRequest r = request(false);
  {
    SignResult res;
    EXPECT_EQ(vpc_sign(&r, &res), 2);
    EXPECT_EQ(res.msg(), "certificate error: default signing material is not configured: default_signing_container");
  }
  testsupport::writeDefaultMaterial(env_.vars().at("VELMORA_DEFAULT_MATERIAL"),
                                    {.container = p12_, .password = std::string("secret")});
  SignResult res;
  ASSERT_EQ(vpc_sign(&r, &res), 0) << res.msg();
  auto facts = coretest::cmsFacts(cms_of(res));
  ASSERT_TRUE(facts.has_value());
  ASSERT_FALSE(facts->certificates.empty());
  // The default container is the fixture's p12_, so its signer certificate must come first in the
  // CMS.
  EXPECT_EQ(facts->certificates[0], material_.chain.signer.certDer());
  auto v = coretest::judge(coretest::bytesText(res.pdf, res.pdf_len), material_.chain.root);
  EXPECT_TRUE(v.qpdf_ok && v.pdfsig_valid && v.cms_verified) << v.detail;
}

}  // namespace
