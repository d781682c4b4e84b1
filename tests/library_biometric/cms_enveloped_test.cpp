/*
 * Checks the encryption of content for one RSA recipient as a CMS EnvelopedData structure. The
 * library builds the bytes and OpenSSL acts as the independent judge: its parser reads the
 * structure and its command decrypts the result with the recipient's key. Other tests cover the
 * refusal of unusable certificates and the small DER writers that the structure is made of. One
 * recipient is created for the suite and shared by its tests.
 */
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/x509.h>

#include "biometric/cms_enveloped.h"
#include "recipient_keys.h"

namespace vpc {
namespace {

using biotest::Recipient;

class EnvelopeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir;
    rsa_ = new Recipient(biotest::make_recipient(*dir_, "rsa", "rsa:2048"));
  }
  static void TearDownTestSuite() {
    delete rsa_;
    delete dir_;
  }
  static testsupport::TempDir* dir_;
  static Recipient* rsa_;
};
testsupport::TempDir* EnvelopeTest::dir_ = nullptr;
Recipient* EnvelopeTest::rsa_ = nullptr;

// Walks the fixed outer layers and returns the [0] implicit ciphertext length.
std::size_t ciphertext_length(const Bytes& der) {
  const unsigned char* p = der.data();
  CMS_ContentInfo* ci = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size()));
  if (!ci) return SIZE_MAX;
  std::size_t n = SIZE_MAX;
  if (OBJ_obj2nid(CMS_get0_type(ci)) == NID_pkcs7_enveloped) {
    ASN1_OCTET_STRING** content = CMS_get0_content(ci);
    // The pointer leads into the parsed structure, so the length is taken before the structure is
    // freed.
    if (content && *content) n = static_cast<std::size_t>(ASN1_STRING_length(*content));
  }
  CMS_ContentInfo_free(ci);
  return n;
}

TEST_F(EnvelopeTest, OpensslDecryptsToTheContentForEveryLength) {
  // The padding adds 1 to 16 bytes, so a full block gains another one: 15 gives 16, but 16 gives
  // 32. 70000 is 4375 whole blocks and becomes 70016, while 1000 grows by 8 to 1008.
  struct Case {
    std::size_t len;
    std::size_t cipher_len;
  } cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {1000, 1008}, {70000, 70016}};
  for (const auto& tc : cases) {
    Bytes content(tc.len);
    // Since 7 and 256 share no factor, the pattern repeats only after 256 bytes, and swapped or
    // repeated cipher blocks would be noticed.
    for (std::size_t i = 0; i < tc.len; ++i) content[i] = static_cast<std::uint8_t>(i * 7 + 3);
    auto env = envelop_for_recipient(content, rsa_->cert_der);
    ASSERT_TRUE(env.ok()) << env.error().detail;
    EXPECT_EQ(ciphertext_length(*env), tc.cipher_len) << tc.len;
    auto res = biotest::openssl_decrypt(*dir_, *rsa_, *env);
    ASSERT_EQ(res.exitCode, 0) << res.err;
    EXPECT_EQ(Bytes(res.out.begin(), res.out.end()), content) << tc.len;
  }
}

TEST_F(EnvelopeTest, StructureNamesTheRecipientByIssuerAndSerial) {
  auto env = envelop_for_recipient(Bytes{1, 2, 3}, rsa_->cert_der);
  ASSERT_TRUE(env.ok());
  const Bytes& d = *env;
  // ContentInfo { id-envelopedData, [0] { EnvelopedData { version 0, SET { KTRI } ...
  ASSERT_GT(d.size(), 40u);
  EXPECT_EQ(d[0], 0x30);
  // The object identifier of envelopedData, 1.2.840.113549.1.7.3, with its tag and length.
  const Bytes oid = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x03};
  EXPECT_NE(std::search(d.begin(), d.end(), oid.begin(), oid.end()), d.end());
  // The identifier of AES-256 in CBC mode, followed by 04 10: its parameter is a 16-byte
  // initialisation vector.
  const Bytes aes = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x2A, 0x04, 0x10};
  EXPECT_NE(std::search(d.begin(), d.end(), aes.begin(), aes.end()), d.end());
  // rsaEncryption with an explicit NULL parameter: 11 bytes for the identifier and 2 for the NULL
  // make the 0x0D in the sequence header.
  const Bytes rsa_alg = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
  EXPECT_NE(std::search(d.begin(), d.end(), rsa_alg.begin(), rsa_alg.end()), d.end());

  const unsigned char* p = d.data();
  CMS_ContentInfo* ci = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(d.size()));
  ASSERT_NE(ci, nullptr);
  // The parser moves p past what it has read, so ending exactly at the end means there are no
  // stray bytes after the structure.
  EXPECT_EQ(p, d.data() + d.size());
  STACK_OF(CMS_RecipientInfo)* ris = CMS_get0_RecipientInfos(ci);
  ASSERT_EQ(sk_CMS_RecipientInfo_num(ris), 1);
  CMS_RecipientInfo* ri = sk_CMS_RecipientInfo_value(ris, 0);
  EXPECT_EQ(CMS_RecipientInfo_type(ri), CMS_RECIPINFO_TRANS);
  const unsigned char* cp = rsa_->cert_der.data();
  X509* cert = d2i_X509(nullptr, &cp, static_cast<long>(rsa_->cert_der.size()));
  ASSERT_NE(cert, nullptr);
  // 0 means that issuer and serial number match the certificate.
  EXPECT_EQ(CMS_RecipientInfo_ktri_cert_cmp(ri, cert), 0);
  ASN1_OCTET_STRING* keyid = nullptr;
  X509_NAME* issuer = nullptr;
  ASN1_INTEGER* serial = nullptr;
  ASSERT_EQ(CMS_RecipientInfo_ktri_get0_signer_id(ri, &keyid, &issuer, &serial), 1);
  // A recipient is named either by key identifier or by issuer and serial; a null keyid shows the
  // second form. These pointers belong to ci and aren't freed separately.
  EXPECT_EQ(keyid, nullptr);
  EXPECT_NE(issuer, nullptr);
  X509_free(cert);
  CMS_ContentInfo_free(ci);
}

TEST_F(EnvelopeTest, TwoEnvelopesOfTheSameContentDiffer) {
  const Bytes content(100, 0x41);
  auto a = envelop_for_recipient(content, rsa_->cert_der);
  auto b = envelop_for_recipient(content, rsa_->cert_der);
  ASSERT_TRUE(a.ok() && b.ok());
  // Random material has to be drawn anew for each envelope, or equal content would be
  // recognisable. The size depends on content length and recipient, so it stays the same.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->size(), b->size());
}

TEST_F(EnvelopeTest, UnusableCertificatesAreRefused) {
  const Recipient ec = biotest::make_recipient(*dir_, "ec", "ec");
  const Recipient small = biotest::make_recipient(*dir_, "small", "rsa:512");
  // The first 100 bytes are a valid start of a certificate, so this tests truncation and not plain
  // garbage.
  Bytes cut(rsa_->cert_der.begin(), rsa_->cert_der.begin() + 100);
  struct Case {
    Bytes cert;
    const char* prefix;
  } cases[] = {
      {ec.cert_der, "rsa pubkey: "},
      {Bytes{'n', 'o', 't', ' ', 'a', ' ', 'c', 'e', 'r', 't'}, "enc cert parse: "},
      {cut, "enc cert parse: "},
      {Bytes{}, "enc cert parse: "},
  };
  for (const auto& tc : cases) {
    auto env = envelop_for_recipient(Bytes{1, 2, 3}, tc.cert);
    ASSERT_FALSE(env.ok()) << tc.prefix;
    EXPECT_EQ(env.error().kind, ErrorKind::Cms);
    EXPECT_EQ(env.error().detail.rfind(tc.prefix, 0), 0u) << env.error().detail;
    // Some detail must follow the prefix, so that the message says more than which step failed.
    EXPECT_GT(env.error().detail.size(), std::string(tc.prefix).size());
  }
  // A 512-bit modulus (64 bytes) still holds a 32-byte key with padding.
  auto env = envelop_for_recipient(Bytes{9, 9}, small.cert_der);
  // PKCS #1 padding takes at least 11 bytes, which leaves 64 - 11 = 53 for the 32-byte key.
  ASSERT_TRUE(env.ok()) << env.error().detail;
  auto res = biotest::openssl_decrypt(*dir_, small, *env);
  ASSERT_EQ(res.exitCode, 0) << res.err;
  EXPECT_EQ(res.out, std::string("\x09\x09"));
}

// The cases sit on both sides of each change of form: 127 fits in one byte, 128 needs 0x81, 256
// needs 0x82 and 65536 needs 0x83. 300 is 0x012C, high byte first.
TEST(DerWriter, LengthForms) {
  struct Case {
    std::size_t len;
    Bytes head;
  } cases[] = {
      {0, {0x04, 0x00}},
      {127, {0x04, 0x7F}},
      {128, {0x04, 0x81, 0x80}},
      {200, {0x04, 0x81, 0xC8}},
      {255, {0x04, 0x81, 0xFF}},
      {256, {0x04, 0x82, 0x01, 0x00}},
      {300, {0x04, 0x82, 0x01, 0x2C}},
      {65536, {0x04, 0x83, 0x01, 0x00, 0x00}},
  };
  for (const auto& tc : cases) {
    const Bytes content(tc.len, 0xAB);
    const Bytes out = der_octet_string(content);
    ASSERT_EQ(out.size(), tc.head.size() + tc.len);
    EXPECT_TRUE(std::equal(tc.head.begin(), tc.head.end(), out.begin())) << tc.len;
  }
  EXPECT_EQ(der_integer_zero(), (Bytes{0x02, 0x01, 0x00}));
  const std::uint8_t data_oid[9] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
  // der_oid9 takes the nine content bytes and puts tag 06 and length 09 in front.
  EXPECT_EQ(der_oid9(data_oid), (Bytes{0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01}));
}

}  // namespace
}  // namespace vpc
