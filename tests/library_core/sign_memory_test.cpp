// vpc_sign end to end: containers of every kind the tools write, every key
// type, judged by qpdf, pdfsig and openssl cms.

#include <gtest/gtest.h>

#include <cstring>

#include "core_test_util.h"
#include "platform/counting_alloc.h"

using namespace coretest;
using testsupport::KeyType;
using testsupport::Pkcs12Flavor;

namespace {

// How the same key and chain are handed to vpc_sign: as raw PKCS#12 bytes, as those bytes in
// base64 text, or as one PEM text with the private key ahead of the certificates.
enum class Form { P12, P12Base64, PemBundle };

// hash_alg is the raw number put in the request, and the two OIDs are what the finished CMS must
// name for it. The flavor shapes the PKCS#12 forms and has no effect on a PEM bundle.
struct MaterialCase {
  const char* name;
  KeyType key;
  Form form;
  Pkcs12Flavor flavor;
  uint32_t hash_alg;
  const char* digest_oid;
  const char* signature_oid;
};

const char* kSha256 = "2.16.840.1.101.3.4.2.1";
const char* kSha384 = "2.16.840.1.101.3.4.2.2";
const char* kSha512 = "2.16.840.1.101.3.4.2.3";
// RSA rows expect this plain key OID as the signature algorithm whatever the digest, while the
// ECDSA rows expect an OID that changes with the hash.
const char* kRsa = "1.2.840.113549.1.1.1";

// The rows pin how hash_alg is read: 0 gives SHA-256, 1 gives SHA-384 and 2 gives SHA-512. The row
// with 9 shows that a number beyond these is accepted and also ends at SHA-512.
const MaterialCase kCases[] = {
    {"rsa2048 default p12 sha256", KeyType::Rsa2048, Form::P12, Pkcs12Flavor::Default, 0, kSha256, kRsa},
    {"rsa4096 default p12 sha512", KeyType::Rsa4096, Form::P12, Pkcs12Flavor::Default, 2, kSha512, kRsa},
    {"rsa2048 legacy p12", KeyType::Rsa2048, Form::P12, Pkcs12Flavor::Legacy, 0, kSha256, kRsa},
    {"rsa2048 p12 without mac", KeyType::Rsa2048, Form::P12, Pkcs12Flavor::NoMac, 1, kSha384, kRsa},
    {"rsa2048 p12 as base64 text", KeyType::Rsa2048, Form::P12Base64, Pkcs12Flavor::Default, 0, kSha256, kRsa},
    {"p256 default p12 sha256", KeyType::EcP256, Form::P12, Pkcs12Flavor::Default, 0, kSha256, "1.2.840.10045.4.3.2"},
    // The digest named in the CMS and the one the key signed with agree.
    {"p256 with sha384", KeyType::EcP256, Form::P12, Pkcs12Flavor::Default, 1, kSha384, "1.2.840.10045.4.3.3"},
    {"p384 default p12 sha384", KeyType::EcP384, Form::P12, Pkcs12Flavor::Default, 1, kSha384, "1.2.840.10045.4.3.3"},
    {"p384 with sha256", KeyType::EcP384, Form::P12, Pkcs12Flavor::Default, 0, kSha256, "1.2.840.10045.4.3.2"},
    {"p384 legacy p12 sha512", KeyType::EcP384, Form::P12, Pkcs12Flavor::Legacy, 9, kSha512, "1.2.840.10045.4.3.4"},
    {"rsa2048 pem bundle", KeyType::Rsa2048, Form::PemBundle, Pkcs12Flavor::Default, 0, kSha256, kRsa},
    {"p256 pem bundle", KeyType::EcP256, Form::PemBundle, Pkcs12Flavor::Default, 0, kSha256, "1.2.840.10045.4.3.2"},
};

// Returns void because the ASSERT macros need it. A failed ASSERT leaves this function but not the
// caller's loop, so the remaining cases still run.
void SignAndJudge(const MaterialCase& c, const std::string& pdf) {
  Material m(c.key);
  std::string container;
  if (c.form == Form::PemBundle) {
    // The signer's own certificate comes first, then its issuers up to the root, the same order
    // the embedded certificates are compared with further down.
    container = m.chain.signer.keyPkcs8Pem() + m.chain.signer.certPem() + m.chain.intermediate.certPem() +
                m.chain.root.certPem();
  } else {
    Der p12 = m.p12("secret", c.flavor);
    container = c.form == Form::P12Base64 ? testsupport::base64(p12, 76) : std::string(p12.begin(), p12.end());
  }
  // The request holds raw pointers into pdf and container, so both must stay alive and unchanged
  // until vpc_sign returns.
  VpcSignRequest req{};
  req.pdf_data = reinterpret_cast<const uint8_t*>(pdf.data());
  req.pdf_len = pdf.size();
  req.pkcs12_data = reinterpret_cast<const uint8_t*>(container.data());
  req.pkcs12_len = container.size();
  // The key in the PEM text is not encrypted, so a null password has to be accepted there.
  req.pkcs12_password = c.form == Form::PemBundle ? nullptr : "secret";
  req.hash_alg = c.hash_alg;
  SignResult res;
  ASSERT_EQ(vpc_sign(&req, &res), 0) << res.msg();
  EXPECT_EQ(res.code, 0);
  EXPECT_EQ(res.message, nullptr);
  EXPECT_EQ(res.level, 0u);
  EXPECT_EQ(res.page_count, 1u);
  // With nothing about an anchor in the request, the field reads 255 and not 0.
  EXPECT_EQ(res.anchor_found, 255);
  EXPECT_EQ(res.tsa_url, nullptr);
  // Copied into a string of its own, because the result's buffer is released before the function
  // ends.
  std::string out = bytesText(res.pdf, res.pdf_len);
  // The input stays untouched at the front of the output.
  EXPECT_EQ(out.compare(0, pdf.size(), pdf), 0);

  PeerVerdict v = judge(out, m.chain.root);
  EXPECT_TRUE(v.qpdf_ok) << v.detail;
  EXPECT_TRUE(v.pdfsig_valid) << v.detail;
  EXPECT_TRUE(v.pdfsig_whole) << v.detail;
  EXPECT_TRUE(v.cms_verified) << v.detail;

  auto parts = splitSigned(out);
  ASSERT_TRUE(parts);
  auto facts = cmsFacts(parts->cms);
  ASSERT_TRUE(facts);
  // Vector equality fixes the set and the order of the signed attributes, so an extra attribute
  // fails here as well as a missing one.
  EXPECT_EQ(facts->signed_attrs, (std::vector<std::string>{kContentType, kMessageDigest, kSigningCertV2}));
  EXPECT_FALSE(facts->has_unsigned);
  EXPECT_EQ(facts->certificates, m.chainDer());
  EXPECT_EQ(facts->digest_alg, c.digest_oid);
  EXPECT_EQ(facts->signature_alg, c.signature_oid);
  // Releasing must also clear the pointer and the length, so that the struct doesn't go on
  // pointing at freed memory.
  vpc_free_sign_result(&res);
  EXPECT_EQ(res.pdf, nullptr);
  EXPECT_EQ(res.pdf_len, 0u);
}

TEST(SignInMemory, EveryContainerAndKeyTypeGivesASignatureThePeersAccept) {
  const std::string pdf = testsupport::simplePdf();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SignAndJudge(c, pdf);
  }
}

TEST(SignInMemory, FiguresAndReleaseFollowTheAllocator) {
  Material m;
  Der p12 = m.p12("pw");
  testsupport::SimplePdfOptions three;
  three.pages = 3;
  const std::string pdf = testsupport::simplePdf(three);
  VpcSignRequest req{};
  req.pdf_data = reinterpret_cast<const uint8_t*>(pdf.data());
  req.pdf_len = pdf.size();
  req.pkcs12_data = p12.data();
  req.pkcs12_len = p12.size();
  req.pkcs12_password = "pw";
  SignResult res;
  ASSERT_EQ(vpc_sign(&req, &res), 0) << res.msg();
  EXPECT_EQ(res.page_count, 3u);
  // The result is still held at the end: at least the document.
  EXPECT_GE(res.mem_end, res.mem_start + res.pdf_len);
  // The peak is a high-water mark, so it can't lie below what is still held at the end.
  EXPECT_GE(res.mem_peak, res.mem_end);
  // Exact equality holds because local time is the total less the network time, not a separate
  // measurement.
  EXPECT_EQ(res.local_ms, res.total_ms - res.network_ms);
  uint64_t before = vpc::counting_current();
  // The length is saved first because the release sets it to zero.
  uint64_t len = res.pdf_len;
  vpc_free_sign_result(&res);
  // At least the document's bytes must come back: with 1000 counted before and a length of 300, at
  // most 700 may remain. Adding to the left side avoids an unsigned subtraction that could wrap.
  EXPECT_LE(vpc::counting_current() + len, before);
}

}  // namespace
