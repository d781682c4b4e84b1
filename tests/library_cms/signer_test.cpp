#include "cms/signer.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "cms/certificate.h"
#include "cms/cms.h"
#include "cms/der.h"
#include "cms/material.h"
#include "cms/pem.h"
#include "cms_test_util.h"

using namespace vpc;
using namespace vpc::cms;
using cmstest::bytesOf;
using cmstest::hex;
using testsupport::KeyType;

namespace {

struct NameEntry {
  const char* field;
  int type;  // V_ASN1_* string type
  Bytes value;
};

// A self-issued certificate with exactly the given subject entries.
testsupport::Identity certWithSubject(const std::vector<NameEntry>& subject, uint64_t serial, KeyType key) {
  testsupport::Identity id;
  id.key = testsupport::PkiBuilder::generateKey(key);
  id.cert = std::shared_ptr<X509>(X509_new(), X509_free);
  X509* c = id.cert.get();
  X509_set_version(c, 2);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(c), serial);
  ASN1_TIME_set_string(X509_getm_notBefore(c), "20250301080000Z");
  ASN1_TIME_set_string(X509_getm_notAfter(c), "20300102030405Z");
  X509_NAME* name = X509_get_subject_name(c);
  for (const auto& e : subject)
    X509_NAME_add_entry_by_txt(name, e.field, e.type, e.value.data(), static_cast<int>(e.value.size()), -1, 0);
  X509_set_issuer_name(c, name);
  X509_set_pubkey(c, id.key.get());
  X509_sign(c, id.key.get(), EVP_sha256());
  return id;
}

std::string fingerprintByOpenssl(testsupport::PkiBuilder& pki, const testsupport::Identity& id, const char* md) {
  auto path = pki.writeCertPem(id, std::string("fp-") + md + ".pem");
  auto r = testsupport::runProcess({"openssl", "x509", "-noout", "-fingerprint", std::string("-") + md, "-in", path.string()});
  std::string out = r.out;
  out = out.substr(out.find('=') + 1);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

struct EcCallback {
  EVP_PKEY* key;
  Bytes sig;
};
int32_t ecCallback(uint8_t hash, const uint8_t* data, uint64_t len, uint8_t** out, uint64_t* outLen, void* user) {
  auto* st = static_cast<EcCallback*>(user);
  auto r = sign_with_key(st->key, static_cast<HashAlg>(hash), ByteView(data, len));
  if (!r) return 1;
  st->sig = *r;
  *out = st->sig.data();
  *outLen = st->sig.size();
  return 0;
}

}  // namespace

TEST(Describe, CertificateTextsForThePlaceholders) {
  testsupport::TempDir dir;
  testsupport::PkiBuilder pki(dir.path());
  auto id = certWithSubject({{"C", V_ASN1_PRINTABLESTRING, bytesOf("ES")},
                             {"CN", V_ASN1_PRINTABLESTRING, bytesOf("   ")},
                             {"CN", V_ASN1_BMPSTRING, hex("00 41 00 6E 00 61")},
                             {"CN", V_ASN1_UTF8STRING, bytesOf("Later")}},
                            0x80, KeyType::Rsa2048);
  KeySigner ks(cmstest::materialOf({id}));
  CertificateTextInfo info = ks.describe();
  EXPECT_EQ(info.common_name, "Ana");
  EXPECT_EQ(info.issuer_name, "Ana");
  EXPECT_EQ(info.serial, "0080");
  EXPECT_EQ(info.common_props, "CN=Ana; Serial=0080; Valido: 2025-03-01T08:00:00Z - 2030-01-02T03:04:05Z");
  EXPECT_EQ(info.public_info, "RSA 2048 bits");
  EXPECT_EQ(info.fingerprint_sha1, fingerprintByOpenssl(pki, id, "sha1"));
  EXPECT_EQ(info.fingerprint_sha256, fingerprintByOpenssl(pki, id, "sha256"));
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(info.subject_attributes,
            (std::vector<P>{{"2.5.4.6", "ES"}, {"2.5.4.3", ""}, {"2.5.4.3", "Ana"}, {"2.5.4.3", "Later"}}));
  EXPECT_EQ(info.issuer_attributes, info.subject_attributes);

  auto withOrg = certWithSubject({{"O", V_ASN1_UTF8STRING, bytesOf(" Tavora Ñ ")}, {"CN", V_ASN1_UTF8STRING, bytesOf("Eva")}},
                                 7, KeyType::EcP384);
  KeySigner ec(cmstest::materialOf({withOrg}));
  auto t = ec.describe();
  EXPECT_EQ(t.common_props, "CN=Eva; O=Tavora Ñ; Serial=07; Valido: 2025-03-01T08:00:00Z - 2030-01-02T03:04:05Z");
  EXPECT_EQ(t.public_info, "ECDSA P-384");
}

TEST(Describe, NameTextHelpers) {
  struct Case {
    const char* value;
    std::optional<std::string> text;
  } cases[] = {
      {"13 05 20 41 42 20 20", "AB"},          // PrintableString, padding trimmed
      {"0C 02 C3 B1", "\xC3\xB1"},              // UTF8String
      {"14 01 F1", "\xC3\xB1"},                 // TeletexString, not UTF-8: read as Latin-1
      {"1E 05 00 41 00 6E 00", "An"},           // BMPString, odd last byte ignored
      {"1E 04 D8 3D DE 00", "\xF0\x9F\x98\x80"}, // surrogate pair
      {"1E 02 DC 00", "\xEF\xBF\xBD"},           // lone low surrogate
      {"04 02 41 42", std::nullopt},            // OCTET STRING is no directory string
  };
  for (const auto& c : cases) EXPECT_EQ(directory_string_text(hex(c.value)), c.text) << c.value;
  EXPECT_EQ(hex_colon_text(hex("0A FF")), "0A:FF");
  EXPECT_EQ(hex_colon_text({}), "");
  Bytes name = hex("30 12 31 10 30 0E 06 03 55 04 03 13 07 20 20 20 20 20 20 20");
  EXPECT_FALSE(find_name_attribute(name, "2.5.4.3"));
  EXPECT_FALSE(find_name_attribute(name, "not an oid"));
}

TEST(ChainSigners, DescribeAndNameTheLeafsRealKey) {
  testsupport::TempDir dir;
  testsupport::PkiBuilder pki(dir.path());
  auto chain = pki.makeChain(KeyType::Rsa4096);
  std::vector<Bytes> ders = {chain.signer.certDer(), chain.intermediate.certDer()};
  auto remote = make_remote_signer(ders, ecCallback, nullptr);
  ASSERT_TRUE(remote);
  EXPECT_EQ((*remote)->describe().public_info, "RSA 4096 bits (remoto)");
  EXPECT_EQ(cmstest::toHex(*(*remote)->signature_algorithm(HashAlg::Sha512)), "30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00");

  // a container key behind the key function keeps its own identifier and text
  testsupport::CertOptions o;
  o.keyType = KeyType::EcP256;
  auto ecLeaf = pki.makeSigner(chain.intermediate, o);
  auto keySigner = std::make_shared<KeySigner>(cmstest::materialOf({ecLeaf, chain.intermediate}));
  auto local = make_local_signer(keySigner->certificates(), key_sign_function(keySigner));
  ASSERT_TRUE(local);
  EXPECT_EQ((*local)->describe().public_info, "ECDSA P-256");
  EXPECT_EQ(cmstest::toHex(*(*local)->signature_algorithm(HashAlg::Sha384)), "30 0A 06 08 2A 86 48 CE 3D 04 03 03");

  // an ECDSA leaf signed through a callback is named ECDSA, so the signature verifies
  EcCallback st{ecLeaf.key.get(), {}};
  const std::string content = "remote ec";
  auto cms = build_dc_cms(compute_digest(HashAlg::Sha384, bytesOf(content)), {ecLeaf.certDer(), chain.intermediate.certDer()},
                          HashAlg::Sha384, nullptr, ecCallback, &st);
  ASSERT_TRUE(cms) << cms.error().detail;
  auto sig = pki.writeFile("ec.cms", cms->der);
  auto data = pki.writeFile("ec.bin", content);
  auto ca = pki.writeCertPem(chain.root, "root.pem");
  auto r = testsupport::runProcess({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", sig.string(), "-content",
                                    data.string(), "-CAfile", ca.string(), "-purpose", "any", "-out",
                                    (dir.path() / "ec.out").string()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ((*make_dc_signer({ecLeaf.certDer()}, ecCallback, nullptr))->describe().public_info, "ECDSA P-256 (remoto)");
}

TEST(KeyImport, TolerantKeyAndCertificateParsing) {
  testsupport::TempDir dir;
  testsupport::PkiBuilder pki(dir.path());
  auto chain = pki.makeChain(KeyType::EcP256);
  Bytes key = chain.signer.keyPkcs8Der();
  // a trailing [1] field the decoder refuses: read after truncation to three elements
  auto outer = ber::read_tlv(key, 0);
  Bytes body(outer->content.begin(), outer->content.end());
  ber::append(body, hex("A1 03 03 01 00"));
  Bytes withTrailer = ber::encode_sequence(body);
  EXPECT_FALSE(decode_private_key(withTrailer));
  auto k = parse_private_key(withTrailer);
  ASSERT_TRUE(k) << k.error().detail;
  EXPECT_EQ(EVP_PKEY_eq(k->pkey.get(), chain.signer.key.get()), 1);
  // BER with an indefinite outer length
  Bytes ber = {0x30, 0x80};
  ber::append(ber, outer->content);
  ber.push_back(0);
  ber.push_back(0);
  EXPECT_TRUE(parse_private_key(ber));
  auto bad = parse_private_key(bytesOf("nonsense"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().detail, "private key parse failed: expected RSA or ECDSA (P-256/P-384) PKCS#8");

  // a leaf with a needless long-form length parses after re-encoding and the chain keeps it as found
  Bytes cert = chain.signer.certDer();
  auto c = ber::read_tlv(cert, 0);
  auto parts = ber::child_tlvs(*c);
  Bytes tbs(ber::element_bytes((*parts)[0]).begin(), ber::element_bytes((*parts)[0]).end());
  Bytes rest;
  for (size_t i = 1; i < parts->size(); ++i) ber::append(rest, ber::element_bytes((*parts)[i]));
  // re-write the TBSCertificate header with a four-octet length
  auto th = ber::read_header(tbs);
  Bytes longTbs = {0x30, 0x84, 0, 0, static_cast<uint8_t>(th->content_length >> 8), static_cast<uint8_t>(th->content_length)};
  longTbs.insert(longTbs.end(), tbs.begin() + static_cast<long>(th->header_length), tbs.end());
  Bytes oddCert = ber::encode_sequence(der_concat({longTbs, rest}));
  auto parsed = parse_certificate(oddCert);
  ASSERT_TRUE(parsed) << parsed.error().detail;
  std::string pem = "-----BEGIN PRIVATE KEY-----\n" + testsupport::base64(key) + "-----END PRIVATE KEY-----\n" +
                    "-----BEGIN CERTIFICATE-----\n" + testsupport::base64(oddCert) + "-----END CERTIFICATE-----\n";
  auto m = load_key_container(bytesOf(pem), "");
  ASSERT_TRUE(m) << m.error().detail;
  EXPECT_EQ(m->chain.front(), oddCert);
}
