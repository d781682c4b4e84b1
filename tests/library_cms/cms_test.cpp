/*
 * Builds detached CMS signatures and checks them from outside, with the openssl command, with
 * libcrypto's CMS parser and by reading the encoded bytes. A fixture creates keys and certificates
 * in a temporary directory, the signer is made either from key material or from a callback, and a
 * digest of kContent goes in while the content itself is handed just to the verifier. The callback
 * tests share a CallbackState that steers testCallback and records what it was given. Error tests
 * compare the error kind and its exact text or prefix.
 */
#include "cms/cms.h"

#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/x509.h>

#include "cms/der.h"
#include "cms_test_util.h"

using namespace vpc;
using namespace vpc::cms;
using cmstest::bytesOf;
using cmstest::materialOf;
using testsupport::Identity;
using testsupport::KeyType;
using testsupport::PkiBuilder;

namespace {

struct Fixture {
  testsupport::TempDir dir;
  PkiBuilder pki{dir.path()};
};

// openssl cms -verify of a detached signature over `content`, trusting `root`.
testsupport::ProcessResult verifyWithOpenssl(PkiBuilder& pki, const Bytes& cms, const std::string& content,
                                             const Identity& root, const std::string& tag) {
  // The tag becomes part of each file name, so several checks in one test can share the work
  // directory without overwriting each other.
  auto sig = pki.writeFile(tag + ".cms", cms);
  auto data = pki.writeFile(tag + ".bin", content);
  auto ca = pki.writeCertPem(root, tag + "-root.pem");
  return testsupport::runProcess({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", sig.string(),
                                  "-content", data.string(), "-CAfile", ca.string(), "-purpose", "any", "-out",
                                  (pki.workDir() / (tag + ".out")).string()});
}

std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> parseCms(const Bytes& der) {
  // d2i moves the pointer it is given past the parsed bytes, so it gets a local copy. A failed
  // parse gives a null pointer, which callers have to test before use.
  const unsigned char* p = der.data();
  return {d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())), CMS_ContentInfo_free};
}

std::vector<std::string> signedAttributeOids(CMS_SignerInfo* si) {
  std::vector<std::string> out;
  // The count is -1 when there are no attributes at all, and the loop then does not run. The
  // attribute and its object are borrowed from si, so nothing is freed here.
  for (int i = 0; i < CMS_signed_get_attr_count(si); ++i) {
    char buf[80];
    // The final 1 asks for the dotted number even when OpenSSL knows a name for the object.
    OBJ_obj2txt(buf, sizeof buf, X509_ATTRIBUTE_get0_object(CMS_signed_get_attr(si, i)), 1);
    out.push_back(buf);
  }
  return out;
}

const std::string kContent = "%PDF-1.7 pretend byte range\n";

}  // namespace

TEST(SignedData, VerifiesWithOpensslForEveryKeyAndHash) {
  Fixture f;
  struct Case {
    KeyType key;
    HashAlg hash;
    // The RSA rows expect one and the same identifier for SHA-256, SHA-384 and SHA-512. In the
    // ECDSA rows the identifier follows the hash and not the curve: P-256 with SHA-512 expects the
    // ending 4.3.4, P-384 with SHA-256 expects 4.3.2.
    const char* sigAlg;
  } cases[] = {
      {KeyType::Rsa2048, HashAlg::Sha256, "1.2.840.113549.1.1.1"},
      {KeyType::Rsa2048, HashAlg::Sha512, "1.2.840.113549.1.1.1"},
      {KeyType::Rsa4096, HashAlg::Sha384, "1.2.840.113549.1.1.1"},
      {KeyType::EcP256, HashAlg::Sha256, "1.2.840.10045.4.3.2"},
      {KeyType::EcP256, HashAlg::Sha512, "1.2.840.10045.4.3.4"},
      {KeyType::EcP384, HashAlg::Sha384, "1.2.840.10045.4.3.3"},
      {KeyType::EcP384, HashAlg::Sha256, "1.2.840.10045.4.3.2"},
  };
  auto chain = f.pki.makeChain();
  int n = 0;
  for (const auto& c : cases) {
    testsupport::CertOptions o;
    o.commonName = "Signer " + std::to_string(n);
    o.keyType = c.key;
    Identity signer = f.pki.makeSigner(chain.intermediate, o);
    // The signer has to come first, because materialOf takes the private key from the first
    // identity.
    KeySigner ks(materialOf({signer, chain.intermediate, chain.root}));
    Bytes digest = compute_digest(c.hash, bytesOf(kContent));
    // The signature is made from the digest alone. The null pointer means no timestamp settings,
    // and the empty list means no custom attributes.
    auto cms = build_cms_signature(ks, digest, c.hash, nullptr, {});
    ASSERT_TRUE(cms) << cms.error().detail;
    EXPECT_FALSE(cms->timestamp_obtained);
    auto r = verifyWithOpenssl(f.pki, cms->der, kContent, chain.root, "case" + std::to_string(n));
    EXPECT_EQ(r.exitCode, 0) << n << ": " << r.err;

    auto ci = parseCms(cms->der);
    ASSERT_TRUE(ci);
    // get0 functions lend pointers into the parsed structure, so si, dig and sig stay valid just
    // as long as ci does.
    auto* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(ci.get()), 0);
    X509_ALGOR* dig = nullptr;
    X509_ALGOR* sig = nullptr;
    CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &dig, &sig);
    char buf[80];
    OBJ_obj2txt(buf, sizeof buf, sig->algorithm, 1);
    EXPECT_STREQ(buf, c.sigAlg) << n;
    OBJ_obj2txt(buf, sizeof buf, dig->algorithm, 1);
    EXPECT_STREQ(buf, digest_oid_text(c.hash)) << n;
    // n names the files, the signer and the failure messages of this round, so it may change only
    // after the last check.
    ++n;
  }
}

TEST(SignedData, AttributesCertificatesAndEncodingAreExact) {
  Fixture f;
  auto chain = f.pki.makeChain();
  KeySigner ks(materialOf(chain.chainLeafFirst()));
  for (HashAlg h : {HashAlg::Sha256, HashAlg::Sha384, HashAlg::Sha512}) {
    Bytes digest = compute_digest(h, bytesOf(kContent));
    auto attrs = build_signed_attributes(ks, digest, h, {});
    ASSERT_TRUE(attrs);
    // content-type, message-digest, signing-certificate-v2, in that order
    auto set = ber::read_tlv(*attrs, 0);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->first, 0x31);
    auto items = ber::child_tlvs(*set);
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 3u);
    const size_t md = digest_length(h);
    // 11 bytes for the attribute's object identifier, 2 for the SET header and 11 for the content
    // type identifier make 24.
    EXPECT_EQ((*items)[0].content.size(), 24u);
    // The same 11 + 2, then 2 for the OCTET STRING header and the digest itself: 47 for SHA-256,
    // 79 for SHA-512.
    EXPECT_EQ((*items)[1].content.size(), md + 15);
    // 13 for the longer identifier, 2 for the SET, 2 + 2 + 2 for three nested sequences, 13 for
    // the hash algorithm and 2 before the certificate hash make 36. The sum holds for SHA-256 too,
    // so the hash algorithm is written out there as well.
    EXPECT_EQ((*items)[2].content.size(), md + 36);
  }
  Bytes digest = compute_digest(HashAlg::Sha256, bytesOf(kContent));
  auto cms = build_cms_signature(ks, digest, HashAlg::Sha256, nullptr, {});
  ASSERT_TRUE(cms);
  auto ci = parseCms(cms->der);
  ASSERT_TRUE(ci);
  EXPECT_TRUE(CMS_is_detached(ci.get()));
  auto* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(ci.get()), 0);
  EXPECT_EQ(signedAttributeOids(si),
            (std::vector<std::string>{"1.2.840.113549.1.9.3", "1.2.840.113549.1.9.4", "1.2.840.113549.1.9.16.2.47"}));
  // -1 means that the unsigned attributes are absent altogether, as opposed to an empty set.
  EXPECT_EQ(CMS_unsigned_get_attr_count(si), -1);
  // certificates: the chain as given, leaf first, byte for byte
  STACK_OF(X509)* certs = CMS_get1_certs(ci.get());
  ASSERT_EQ(sk_X509_num(certs), 3);
  auto expected = chain.chainLeafFirst();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(X509_cmp(sk_X509_value(certs, i), expected[i].cert.get()), 0) << i;
  // CMS_get1_certs returns a new stack with its own references, so both the stack and the
  // certificates have to be released.
  sk_X509_pop_free(certs, X509_free);
  EXPECT_EQ(CMS_SignerInfo_cert_cmp(si, chain.signer.cert.get()), 0);
  // digestAlgorithms, digestAlgorithm and the ESSCertIDv2 hashAlgorithm carry no NULL parameter
  std::string all = cmstest::toHex(cms->der);
  // The SEQUENCE holds 0B = 11 bytes, the object identifier with its header. A NULL parameter
  // would add 05 00 and make the length 0D = 13, which is the pattern that must not occur below.
  const std::string bare = "30 0B 06 09 60 86 48 01 65 03 04 02 01";
  size_t count = 0;
  for (size_t p = all.find(bare); p != std::string::npos; p = all.find(bare, p + 1)) ++count;
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(all.find("30 0D 06 09 60 86 48 01 65 03 04 02 01 05 00"), std::string::npos);

  // DER throughout: openssl's re-encoding of the parsed structure gives the same bytes (with one
  // certificate, since the chain order is kept on purpose where DER would sort the set)
  KeySigner single(materialOf({chain.signer}));
  auto one = build_cms_signature(single, digest, HashAlg::Sha256, nullptr, {});
  ASSERT_TRUE(one);
  cms = std::move(one);
  auto in = f.pki.writeFile("der-check.cms", cms->der);
  auto out = f.pki.workDir() / "der-check.out";
  auto r = testsupport::runProcess({"openssl", "cms", "-cmsout", "-inform", "DER", "-outform", "DER", "-in", in.string(),
                                    "-out", out.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  Bytes back = cmstest::bytesOf(testsupport::readFile(out));
  EXPECT_EQ(back, cms->der);
  if (back != cms->der) {
    // Finds the first differing byte and prints 24 bytes from 8 before it: a difference at 100
    // shows bytes 92 to 115 of both encodings.
    size_t i = 0;
    while (i < back.size() && i < cms->der.size() && back[i] == cms->der[i]) ++i;
    ADD_FAILURE() << "first difference at " << i << " of " << cms->der.size() << "/" << back.size() << ": ours "
                  << cmstest::toHex(ByteView(cms->der).subspan(i > 8 ? i - 8 : 0, 24)) << " openssl "
                  << cmstest::toHex(ByteView(back).subspan(i > 8 ? i - 8 : 0, 24));
  }
}

namespace {

// Reaches testCallback through the user pointer. status and leaveEmpty choose how the callback
// fails, and the other fields except key are written by the callback.
struct CallbackState {
  // Borrowed from the test's identity, which has to outlive the calls; it is never freed through
  // this struct.
  EVP_PKEY* key = nullptr;
  int32_t status = 0;
  bool leaveEmpty = false;
  int calls = 0;
  uint8_t hashSeen = 0xFF;
  Bytes data;
  // The callback hands out a pointer into this buffer, so the bytes must outlast the call. The
  // vector stays the owner, and the receiver must not free them.
  Bytes signature;
};

int32_t testCallback(uint8_t hash, const uint8_t* data, uint64_t len, uint8_t** sig, uint64_t* sigLen, void* user) {
  auto* st = static_cast<CallbackState*>(user);
  // The call is recorded before the first early return, so a test can also inspect calls that
  // fail. The input is copied to remain readable afterwards.
  ++st->calls;
  st->hashSeen = hash;
  st->data.assign(data, data + len);
  // 99 and 98 are used by no test case as a status, so the number in the error text tells a broken
  // preset from a failed signing operation.
  if (*sig != nullptr || *sigLen != 0) return 99;  // the library presets both
  if (st->status != 0) return st->status;
  if (st->leaveEmpty) return 0;
  // The callback receives the encoded signed attributes, not a finished hash, and so passes them
  // to sign_with_key together with the hash algorithm.
  auto r = sign_with_key(st->key, static_cast<HashAlg>(hash), ByteView(data, len));
  if (!r) return 98;
  st->signature = *r;
  *sig = st->signature.data();
  *sigLen = st->signature.size();
  return 0;
}

std::vector<Bytes> ders(const std::vector<Identity>& ids) {
  std::vector<Bytes> out;
  for (const auto& i : ids) out.push_back(i.certDer());
  return out;
}

}  // namespace

TEST(DcCms, CallbackSignsTheSignedAttributesAndVerifies) {
  Fixture f;
  auto chain = f.pki.makeChain();
  for (HashAlg h : {HashAlg::Sha256, HashAlg::Sha384, HashAlg::Sha512}) {
    CallbackState st;
    st.key = chain.signer.key.get();
    Bytes digest = compute_digest(h, bytesOf(kContent));
    auto cms = build_dc_cms(digest, ders(chain.chainLeafFirst()), h, nullptr, testCallback, &st);
    ASSERT_TRUE(cms) << cms.error().detail;
    EXPECT_EQ(st.calls, 1);
    EXPECT_EQ(st.hashSeen, static_cast<uint8_t>(h));
    ASSERT_FALSE(st.data.empty());
    // 0x31 is the SET tag. CMS signs the attributes under that tag but stores them under the
    // implicit tag 0xA0, which is why the stored copy differs in one byte.
    EXPECT_EQ(st.data[0], 0x31);
    // the SignerInfo carries the same bytes with the first one changed to 0xA0
    Bytes implicit = st.data;
    implicit[0] = 0xA0;
    EXPECT_NE(std::search(cms->der.begin(), cms->der.end(), implicit.begin(), implicit.end()), cms->der.end());
    auto r = verifyWithOpenssl(f.pki, cms->der, kContent, chain.root, "dc" + std::to_string(int(h)));
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }
}

TEST(DcCms, CallbackFailuresAreSignatureErrors) {
  Fixture f;
  auto chain = f.pki.makeChain();
  Bytes digest = compute_digest(HashAlg::Sha256, bytesOf(kContent));
  struct Case {
    int32_t status;
    // A return of 0 with no signature bytes counts as a failure too, and it has its own text
    // because there is no code to report.
    bool empty;
    const char* text;
  } cases[] = {
      {7, false, "DC signer callback returned error code 7"},
      {-3, false, "DC signer callback returned error code -3"},
      {0, true, "DC signer returned empty signature"},
  };
  for (const auto& c : cases) {
    CallbackState st;
    st.key = chain.signer.key.get();
    st.status = c.status;
    st.leaveEmpty = c.empty;
    auto cms = build_dc_cms(digest, ders(chain.chainLeafFirst()), HashAlg::Sha256, nullptr, testCallback, &st);
    ASSERT_FALSE(cms);
    EXPECT_EQ(cms.error().kind, ErrorKind::Signature);
    EXPECT_EQ(cms.error().detail, c.text);
  }
  // Creating the signer must not call the callback: user is null here, and testCallback would
  // dereference it.
  auto remote = make_remote_signer(ders(chain.chainLeafFirst()), testCallback, nullptr);
  ASSERT_TRUE(remote);
  CallbackState st;
  st.status = 5;
  auto remoteFn = make_remote_signer(ders(chain.chainLeafFirst()), testCallback, &st);
  auto sig = (*remoteFn)->sign(HashAlg::Sha256, bytesOf("x"));
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error().detail, "remote signer callback returned error code 5");

  // st.status is still 5, yet the error names the empty chain, so the chain is rejected before the
  // callback's code could be reported.
  auto none = build_dc_cms(digest, {}, HashAlg::Sha256, nullptr, testCallback, &st);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ErrorKind::Certificate);
  EXPECT_EQ(none.error().detail, "empty certificate chain");
  auto nullCallback = build_dc_cms(digest, ders(chain.chainLeafFirst()), HashAlg::Sha256, nullptr, nullptr, &st);
  ASSERT_FALSE(nullCallback);
  EXPECT_EQ(nullCallback.error().kind, ErrorKind::InvalidArgument);
}

TEST(DcCms, MismatchedDigestLengthIsEmbeddedUnchanged) {
  Fixture f;
  auto chain = f.pki.makeChain();
  CallbackState st;
  st.key = chain.signer.key.get();
  // 32 bytes although SHA-512 produces 64. The length is not checked against the algorithm; the
  // value must appear as 04 20 followed by 32 times AB.
  Bytes digest(32, 0xAB);
  auto cms = build_dc_cms(digest, ders(chain.chainLeafFirst()), HashAlg::Sha512, nullptr, testCallback, &st);
  ASSERT_TRUE(cms);
  Bytes md = der_octet_string(digest);
  EXPECT_NE(std::search(st.data.begin(), st.data.end(), md.begin(), md.end()), st.data.end());
}

TEST(SignedData, BerLeafStillYieldsASigner) {
  Fixture f;
  auto chain = f.pki.makeChain();
  // the leaf with an indefinite outer length
  Bytes der = chain.signer.certDer();
  auto t = ber::read_tlv(der, 0);
  // 0x80 in place of a length opens the indefinite form, which the two zero bytes pushed below
  // close. The variable ber does not hide the namespace, since lookup before :: skips variables.
  Bytes ber = {0x30, 0x80};
  ber::append(ber, t->content);
  ber.push_back(0);
  ber.push_back(0);
  std::vector<Bytes> certs = {ber, chain.intermediate.certDer()};
  CallbackState st;
  st.key = chain.signer.key.get();
  auto signer = make_dc_signer(certs, testCallback, &st);
  ASSERT_TRUE(signer) << signer.error().detail;
  // The certificate is kept byte for byte as handed over and is not re-encoded to DER, while its
  // names can still be read.
  EXPECT_EQ((*signer)->certificates()[0], ber);
  EXPECT_EQ((*signer)->describe().common_name, "Ana Signer");

  // garbage instead of a certificate is refused with the parser's text
  auto bad = make_dc_signer({bytesOf("not a certificate")}, testCallback, &st);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::Certificate);
  // rfind with position 0 tests for a prefix, so the parser's own wording after it may vary.
  EXPECT_EQ(bad.error().detail.rfind("X.509 parse failed: ", 0), 0u);
}

TEST(SignedData, LeafTheParserRefusesGivesIssuerAndSerialAsFound) {
  Fixture f;
  auto chain = f.pki.makeChain();
  auto material = materialOf(chain.chainLeafFirst());
  // make the outer signatureAlgorithm a SET: the parser refuses the bytes,
  // the TBSCertificate is still readable
  Bytes& leaf = material.chain[0];
  auto outer = ber::read_tlv(leaf, 0);
  auto parts = ber::child_tlvs(*outer);
  // A certificate holds the signed part, the signature algorithm and the signature value, so index
  // 1 is the algorithm. Its identifier points into leaf, which gives the offset to patch.
  size_t algOffset = static_cast<size_t>((*parts)[1].identifier.data() - leaf.data());
  // Swapping one tag byte leaves every length intact, so the outer structure can still be walked.
  leaf[algOffset] = 0x31;
  // Confirms that the parser really refuses the patched bytes; otherwise the test would pass
  // through the ordinary path and prove nothing.
  ASSERT_FALSE(x509_parse_error(leaf).empty());
  KeySigner ks(std::move(material));
  auto cms = build_cms_signature(ks, compute_digest(HashAlg::Sha256, bytesOf(kContent)), HashAlg::Sha256, nullptr, {});
  ASSERT_TRUE(cms) << cms.error().detail;
  // The expected values come from the intact certificate, as the patched byte lies outside issuer
  // and serial number.
  auto ias = ber::issuer_and_serial(chain.signer.certDer());
  Bytes sid = der_wrap(0x30, der_concat({ias->issuer, ias->serial}));
  EXPECT_NE(std::search(cms->der.begin(), cms->der.end(), sid.begin(), sid.end()), cms->der.end());

  // nothing readable at all: the parser's error
  auto material2 = materialOf(chain.chainLeafFirst());
  // material2.leaf still holds the good certificate, so the failure below shows that the signer
  // reads the first chain entry instead.
  material2.chain[0] = bytesOf("junk");
  KeySigner ks2(std::move(material2));
  auto fail = build_cms_signature(ks2, Bytes(32, 1), HashAlg::Sha256, nullptr, {});
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error().kind, ErrorKind::Certificate);
  EXPECT_EQ(fail.error().detail.rfind("X.509 parse failed: ", 0), 0u);
}

TEST(SignedAttributes, CustomAttributesAreSortedAndChecked) {
  Fixture f;
  auto chain = f.pki.makeChain();
  KeySigner ks(materialOf(chain.chainLeafFirst()));
  Bytes digest = compute_digest(HashAlg::Sha256, bytesOf(kContent));
  // 150 bytes need a two-byte length, so this attribute starts 30 81. That sorts after the others,
  // whose lengths fit in one byte: 10 for the small one, then 18, 2F and 44 in hex for the three
  // standard ones.
  Bytes bigValue = der_octet_string(Bytes(150, 0x5A));
  Bytes smallValue = der_wrap(0x0C, bytesOf("a"));
  std::vector<CustomAttribute> custom = {{"1.3.6.1.4.1.99999.1", bigValue}, {"1.3.6.1.4.1.99999.2", smallValue}};
  auto attrs = build_signed_attributes(ks, digest, HashAlg::Sha256, custom);
  ASSERT_TRUE(attrs) << attrs.error().detail;
  auto set = ber::read_tlv(*attrs, 0);
  auto items = ber::child_tlvs(*set);
  ASSERT_EQ(items->size(), 5u);
  for (size_t i = 1; i < items->size(); ++i) {
    auto a = ber::element_bytes((*items)[i - 1]);
    auto b = ber::element_bytes((*items)[i]);
    // The comparison is strict, so two equal neighbours would fail as well as a wrong order.
    EXPECT_TRUE(std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end())) << i;
  }
  // the large biometric-like attribute comes after the three standard ones
  auto last = ber::element_bytes((*items)[4]);
  EXPECT_NE(std::search(last.begin(), last.end(), bigValue.begin(), bigValue.end()), last.end());

  // same type, different values: fine; identical twice: refused
  auto sameType = build_signed_attributes(
      ks, digest, HashAlg::Sha256, {{"1.3.6.1.4.1.99999.2", smallValue}, {"1.3.6.1.4.1.99999.2", bigValue}});
  EXPECT_TRUE(sameType);
  auto twice = build_signed_attributes(
      ks, digest, HashAlg::Sha256, {{"1.3.6.1.4.1.99999.2", smallValue}, {"1.3.6.1.4.1.99999.2", smallValue}});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind, ErrorKind::Cms);
  EXPECT_EQ(twice.error().detail.rfind("attrs set: ", 0), 0u);

  struct Bad {
    const char* oid;
    // A value must be exactly one complete element: 04 02 AA promises two bytes and has one, 04 01
    // AA 05 00 carries a second element, and an empty value has none.
    Bytes value;
    const char* prefix;
  } bad[] = {
      {"1.3.6.1.4.1.99999.3", cmstest::hex("04 02 AA"), "custom attr value: "},
      {"1.3.6.1.4.1.99999.3", cmstest::hex("04 01 AA 05 00"), "custom attr value: "},
      {"1.3.6.1.4.1.99999.3", Bytes{}, "custom attr value: "},
      {"not.an.oid", smallValue, "oid der: "},
  };
  for (const auto& b : bad) {
    auto r = build_signed_attributes(ks, digest, HashAlg::Sha256, {{b.oid, b.value}});
    ASSERT_FALSE(r) << b.prefix;
    EXPECT_EQ(r.error().kind, ErrorKind::Cms);
    EXPECT_EQ(r.error().detail.rfind(b.prefix, 0), 0u) << r.error().detail;
  }
  // the CMS with custom attributes still verifies
  auto cms = build_cms_signature(ks, digest, HashAlg::Sha256, nullptr, custom);
  ASSERT_TRUE(cms);
  auto v = verifyWithOpenssl(f.pki, cms->der, kContent, chain.root, "custom");
  EXPECT_EQ(v.exitCode, 0) << v.err;
}

TEST(SignedData, SignatureTimestampHook) {
  Fixture f;
  auto chain = f.pki.makeChain();
  KeySigner ks(materialOf(chain.chainLeafFirst()));
  Bytes digest = compute_digest(HashAlg::Sha384, bytesOf(kContent));
  // a stand-in token: any ContentInfo-shaped element is carried as received
  Bytes token = der_wrap(0x30, der_concat({der_oid_known("1.2.840.113549.1.7.2"), der_wrap(0xA0, der_wrap(0x30, Bytes{}))}));
  Bytes seenValue;
  TsaSettings tsa;
  // The hook is called in place of a server, so the test needs no network and the address it
  // returns is just passed through.
  tsa.endpoint_count = 1;
  tsa.timestamp = [&](ByteView sig, HashAlg h) -> std::optional<TimestampToken> {
    EXPECT_EQ(h, HashAlg::Sha384);
    // The view is copied because it may not be valid after the hook returns.
    seenValue.assign(sig.begin(), sig.end());
    return TimestampToken{token, "http://127.0.0.1:1/tsa"};
  };
  auto cms = build_cms_signature(ks, digest, HashAlg::Sha384, &tsa, {});
  ASSERT_TRUE(cms);
  EXPECT_TRUE(cms->timestamp_obtained);
  EXPECT_EQ(cms->tsa_url, std::optional<std::string>("http://127.0.0.1:1/tsa"));
  // The hook must have been given the very signature value that ends up in the message, since that
  // is what a signature timestamp covers.
  EXPECT_EQ(signature_value_of(cms->der), std::optional<Bytes>(seenValue));
  auto ci = parseCms(cms->der);
  ASSERT_TRUE(ci);
  auto* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(ci.get()), 0);
  ASSERT_EQ(CMS_unsigned_get_attr_count(si), 1);
  char buf[80];
  OBJ_obj2txt(buf, sizeof buf, X509_ATTRIBUTE_get0_object(CMS_unsigned_get_attr(si, 0)), 1);
  EXPECT_STREQ(buf, "1.2.840.113549.1.9.16.2.14");
  // Unsigned attributes lie outside the signed bytes, so adding the token must not disturb the
  // verification.
  auto v = verifyWithOpenssl(f.pki, cms->der, kContent, chain.root, "tst");
  EXPECT_EQ(v.exitCode, 0) << v.err;

  // adding the token afterwards gives the same bytes
  auto plain = build_cms_signature(ks, digest, HashAlg::Sha384, nullptr, {});
  ASSERT_TRUE(plain);
  auto added = add_signature_timestamp(plain->der, token);
  ASSERT_TRUE(added) << added.error().detail;
  auto again = add_signature_timestamp(*added, token);  // replaces, never doubles
  ASSERT_TRUE(again);
  // A second attribute would make the result longer, so equal bytes prove that the token was
  // replaced.
  EXPECT_EQ(*added, *again);
  auto v2 = verifyWithOpenssl(f.pki, *added, kContent, chain.root, "tst2");
  EXPECT_EQ(v2.exitCode, 0) << v2.err;
}

TEST(SignedData, FailedTimestampWritesTheDiagnosticAndStaysAtBaseline) {
  Fixture f;
  auto chain = f.pki.makeChain();
  KeySigner ks(materialOf(chain.chainLeafFirst()));
  TsaSettings tsa;
  tsa.endpoint_count = 2;
  tsa.timestamp = [](ByteView, HashAlg) -> std::optional<TimestampToken> { return std::nullopt; };
  // Capturing has to start before the build and be read back before the next capture begins.
  testing::internal::CaptureStderr();
  auto cms = build_cms_signature(ks, Bytes(32, 1), HashAlg::Sha256, &tsa, {});
  std::string err = testing::internal::GetCapturedStderr();
  // A failed timestamp does not fail the signature: the result is there without token and address,
  // and just the message on stderr tells of it.
  ASSERT_TRUE(cms);
  EXPECT_FALSE(cms->timestamp_obtained);
  EXPECT_FALSE(cms->tsa_url);
  EXPECT_EQ(err, "[pades_core] B-T requested (2 TSA endpoint(s)) but timestamping failed; staying at B-B\n");
  testing::internal::CaptureStderr();
  // Without timestamp settings nothing was requested, so nothing may be printed.
  auto quiet = build_cms_signature(ks, Bytes(32, 1), HashAlg::Sha256, nullptr, {});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}
