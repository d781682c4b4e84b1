/*
 * Loads signing material from PKCS#12 containers in binary, base64 and BER form and checks the
 * chain order, the key and the error texts. Containers come from PkiBuilder and go through
 * load_key_container; read_pkcs12_strict is called beside it to show which inputs already pass the
 * integrity check. In the test that covers each container flavour, the loaded material then signs
 * something that openssl verifies, which proves that key and leaf belong together. Damaged and
 * oversized inputs are made by editing bytes.
 */
#include "cms/material.h"

#include <gtest/gtest.h>

#include "cms/cms.h"
#include "cms/pem.h"
#include "cms/pkcs12.h"
#include "cms_test_util.h"

using namespace vpc;
using namespace vpc::cms;
using cmstest::bytesOf;
using testsupport::CertOptions;
using testsupport::Identity;
using testsupport::KeyType;
using testsupport::Pkcs12Flavor;
using testsupport::PkiBuilder;

namespace {

struct Fixture {
  testsupport::TempDir dir;
  PkiBuilder pki{dir.path()};
};

// Signs a digest with the material and has openssl check it.
void expectSignsAndVerifies(PkiBuilder& pki, SigningMaterial m, const Identity& root, const std::string& tag) {
  // The signer takes the material over, so callers finish their own checks on it before they move
  // it in here.
  KeySigner ks(std::move(m));
  const std::string content = "content " + tag;
  auto cms = build_cms_signature(ks, compute_digest(HashAlg::Sha256, bytesOf(content)), HashAlg::Sha256, nullptr, {});
  ASSERT_TRUE(cms) << cms.error().detail;
  auto sig = pki.writeFile(tag + ".cms", cms->der);
  auto data = pki.writeFile(tag + ".bin", content);
  auto ca = pki.writeCertPem(root, tag + "-root.pem");
  auto r = testsupport::runProcess({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", sig.string(),
                                    "-content", data.string(), "-CAfile", ca.string(), "-purpose", "any", "-out",
                                    (pki.workDir() / (tag + ".out")).string()});
  EXPECT_EQ(r.exitCode, 0) << tag << ": " << r.err;
}

// The same element written as BER: indefinite lengths for every constructed
// element and OCTET STRINGs cut into segments of `segment` bytes.
Bytes toBer(ByteView der, size_t segment) {
  auto t = ber::read_tlv(der, 0);
  Bytes out;
  if (t->constructed) {
    ber::append(out, t->identifier);
    // 0x80 announces an indefinite length, which the two zero bytes after the children end. The
    // children are converted first, so the form reaches every level.
    out.push_back(0x80);
    auto kids = ber::child_tlvs(*t);
    for (const auto& k : *kids) ber::append(out, toBer(ber::element_bytes(k), segment));
    out.push_back(0);
    out.push_back(0);
  } else if (t->first == 0x04 && t->content.size() > segment) {
    // 0x24 is the OCTET STRING tag with the constructed bit set. With segments of 100, a string of
    // 250 bytes becomes pieces of 100, 100 and 50.
    out = {0x24, 0x80};
    for (size_t i = 0; i < t->content.size(); i += segment)
      ber::append(out, ber::encode_tlv(0x04, t->content.subspan(i, std::min(segment, t->content.size() - i))));
    out.push_back(0);
    out.push_back(0);
  } else {
    // Short OCTET STRINGs and primitive elements with other tags are copied unchanged, whatever
    // the length of the latter.
    ber::append(out, ber::element_bytes(*t));
  }
  return out;
}

// Shared by the modern, legacy and BER cases: a wrong password must read the same whichever cipher
// or encoding the container uses.
const char* const kWrongPadding =
    "PKCS#12 could not be opened: wrong password, or the file is corrupt (decryption padding does not check out)";

}  // namespace

TEST(Pkcs12Loading, EveryKindOpenSslWritesLoadsLeafFirst) {
  Fixture f;
  auto chain = f.pki.makeChain();
  struct Case {
    const char* name;
    KeyType key;
    Pkcs12Flavor flavor;
    int wrap;  // -1 binary, 0 one-line base64, else line length
    std::string password;
  } cases[] = {
      {"rsa2048 default", KeyType::Rsa2048, Pkcs12Flavor::Default, -1, "secret"},
      {"rsa4096 legacy", KeyType::Rsa4096, Pkcs12Flavor::Legacy, -1, "secret"},
      {"p256 nomac", KeyType::EcP256, Pkcs12Flavor::NoMac, -1, "secret"},
      {"p384 legacy", KeyType::EcP384, Pkcs12Flavor::Legacy, -1, "pässwörd"},
      {"rsa2048 base64 wrapped", KeyType::Rsa2048, Pkcs12Flavor::Default, 64, "secret"},
      {"p256 base64 one line", KeyType::EcP256, Pkcs12Flavor::Legacy, 0, "secret"},
      {"empty password", KeyType::EcP256, Pkcs12Flavor::Default, -1, ""},
      {"empty password legacy", KeyType::EcP256, Pkcs12Flavor::Legacy, -1, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    CertOptions o;
    o.commonName = std::string("Holder ") + c.name;
    o.keyType = c.key;
    Identity signer = f.pki.makeSigner(chain.intermediate, o);
    // certificates handed over out of order: root before intermediate
    auto der = f.pki.pkcs12(signer, {chain.root, chain.intermediate}, c.password, c.flavor);
    Bytes container = c.wrap < 0 ? der : bytesOf(testsupport::base64(der, static_cast<size_t>(c.wrap)));
    // what openssl writes passes the integrity-checking reader itself
    auto strict = read_pkcs12_strict(der, c.password);
    // The strict reader gets the binary form even in the base64 cases, since the text wrapping is
    // for load_key_container to undo.
    EXPECT_EQ(strict.outcome, StrictPkcs12Result::Outcome::Read) << c.name << ": " << strict.message;
    auto m = load_key_container(container, c.password);
    ASSERT_TRUE(m) << c.name << ": " << m.error().detail;
    ASSERT_EQ(m->chain.size(), 3u) << c.name;
    // The root was handed over before the intermediate, so this order shows that the loader sorts
    // the chain instead of keeping the order given.
    EXPECT_EQ(m->chain[0], signer.certDer()) << c.name;
    EXPECT_EQ(m->chain[1], chain.intermediate.certDer()) << c.name;
    EXPECT_EQ(m->chain[2], chain.root.certDer()) << c.name;
    EXPECT_EQ(X509_cmp(m->leaf.get(), signer.cert.get()), 0) << c.name;
    EXPECT_EQ(m->key.kind, cmstest::kindOf(signer.key.get())) << c.name;
    // m is moved from here, so this has to stay the last step of the round.
    expectSignsAndVerifies(f.pki, std::move(m.value()), chain.root, "p12-" + std::to_string(n++));
  }
}

TEST(Pkcs12Loading, FailuresCarryTheirAdvice) {
  Fixture f;
  auto chain = f.pki.makeChain();
  auto modern = f.pki.pkcs12(chain.signer, {chain.intermediate}, "right");
  auto legacy = f.pki.pkcs12(chain.signer, {chain.intermediate}, "right", Pkcs12Flavor::Legacy);
  auto rc4 = f.pki.pkcs12(chain.signer, {}, "right", Pkcs12Flavor::Rc4);
  auto des = f.pki.pkcs12(chain.signer, {}, "right", Pkcs12Flavor::DesPbes2);
  // Starts like PEM but has no end marker and no valid base64, so the advice has to come from the
  // marker alone.
  Bytes pemOnlyMarker = bytesOf("-----BEGIN CERTIFICATE-----\nnot base64 at all\n");
  struct Case {
    const char* name;
    Bytes container;
    std::string password;
    // Compared in full and not by prefix, because the advice on how to convert or export the
    // container is part of what is tested.
    std::string expected;
  } cases[] = {
      {"wrong password, modern", modern, "wrong", kWrongPadding},
      {"wrong password, legacy", legacy, "wrong", kWrongPadding},
      {"rc4", rc4, "right",
       "PKCS#12 could not be opened: unsupported: the RC4 PBE variants (pbeWithSHAAnd40BitRC4 / 128BitRC4)"},
      {"pbes2 with des", des, "right",
       "PKCS#12 could not be opened: unsupported: PBES2 with single DES (des-cbc). Re-export the container with a "
       "modern cipher, e.g. `openssl pkcs12 -export -keypbe AES-256-CBC -certpbe AES-256-CBC`"},
      {"pem markers without a block", pemOnlyMarker, "",
       "the certificate material is PEM (CERTIFICATE), not PKCS#12. Convert it first, e.g. `openssl pkcs12 -export "
       "-in cert.pem -inkey key.pem -out cert.pfx`"},
      {"certificate only PEM", bytesOf(chain.signer.certPem()), "",
       "the certificate material is PEM but could not be used: malformed container: the PEM has no private key "
       "block (only certificates?). A signature needs the key too: concatenate both, e.g. `cat key.pem cert.pem > "
       "bundle.pem`"},
  };
  for (const auto& c : cases) {
    auto m = load_key_container(c.container, c.password);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().kind, ErrorKind::Certificate) << c.name;
    EXPECT_EQ(m.error().detail, c.expected) << c.name;
  }
  // Empty input gets the general load error. Just the prefix is compared, which leaves the reason
  // after it open.
  auto empty = load_key_container({}, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().detail.rfind("PKCS#12 load failed: ", 0), 0u) << empty.error().detail;
}

TEST(Pkcs12Loading, CorruptedOrMissingMacStillReadsWithTheRightPassword) {
  Fixture f;
  auto chain = f.pki.makeChain();
  auto p12 = f.pki.pkcs12(chain.signer, {chain.intermediate}, "pw");
  // flip a byte of the MAC value
  auto pfx = ber::read_tlv(p12, 0);
  // The container holds a version, the protected content and the MAC data, so index 2 is the MAC.
  // Inside it come the digest info and, within that, the algorithm and then the digest.
  auto parts = ber::child_tlvs(*pfx);
  auto mac = ber::child_tlvs((*parts)[2]);
  auto digestInfo = ber::child_tlvs((*mac)[0]);
  size_t at = static_cast<size_t>((*digestInfo)[1].content.data() - p12.data());
  Bytes corrupted = p12;
  // One changed bit spoils the MAC while the encrypted content stays intact, so the right password
  // still decrypts it.
  corrupted[at] ^= 0x01;
  auto strict = read_pkcs12_strict(corrupted, "pw");
  EXPECT_EQ(strict.outcome, StrictPkcs12Result::Outcome::Failed);
  // This flag marks the failure as one of integrity or padding, as opposed to input that cannot be
  // read at all. The load below must then get past it.
  EXPECT_TRUE(strict.integrity_or_padding);
  auto m = load_key_container(corrupted, "pw");
  ASSERT_TRUE(m) << m.error().detail;
  EXPECT_EQ(m->chain[0], chain.signer.certDer());
  // and the intact one goes through the MAC-checking reader
  EXPECT_EQ(read_pkcs12_strict(p12, "pw").outcome, StrictPkcs12Result::Outcome::Read);
  // The strict reader gives the same outcome for a wrong password as for a damaged MAC, so the
  // outcome alone does not tell the two apart.
  EXPECT_EQ(read_pkcs12_strict(p12, "nope").outcome, StrictPkcs12Result::Outcome::Failed);
}

TEST(Pkcs12Loading, BerContainersLoad) {
  Fixture f;
  auto chain = f.pki.makeChain(KeyType::EcP256);
  for (auto flavor : {Pkcs12Flavor::Default, Pkcs12Flavor::Legacy}) {
    Bytes ber = toBer(f.pki.pkcs12(chain.signer, {chain.intermediate, chain.root}, "pw", flavor), 100);
    // Makes sure the conversion took place: the second byte is the indefinite length mark, not a
    // DER length.
    ASSERT_EQ(ber[1], 0x80);
    auto m = load_key_container(ber, "pw");
    ASSERT_TRUE(m) << m.error().detail;
    EXPECT_EQ(m->chain, (std::vector<Bytes>{chain.signer.certDer(), chain.intermediate.certDer(), chain.root.certDer()}));
    auto wrong = load_key_container(ber, "nope");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().detail, kWrongPadding);
  }
}

TEST(Pkcs12Loading, SizeLimitsComeFirst) {
  // One byte over the limit of 102400. The content is no container either, so the size message
  // shows that the size is checked before parsing.
  Bytes der(102401, 0);
  der[0] = 0x30;
  auto big = load_key_container(der, "");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().detail.rfind("PKCS#12 is too large: 102401 bytes, limit 102400. A signing container", 0), 0u);
  // Exactly at the limit the load still fails, since zeros are no container, but the reason must
  // no longer be the size.
  der.resize(102400);
  auto edge = load_key_container(der, "");
  ASSERT_FALSE(edge);
  EXPECT_EQ(edge.error().detail.find("too large"), std::string::npos);
  // Text has a higher limit because base64 grows by a third. One character over it is refused
  // undecoded, and the message gives the text length 137557.
  Bytes text(137557, 'A');
  auto bigText = load_key_container(text, "");
  ASSERT_FALSE(bigText);
  EXPECT_EQ(bigText.error().detail.rfind("PKCS#12 is too large: 137557 bytes, limit 102400.", 0), 0u);
  // 137556 / 4 = 34389 groups of 3 bytes make 103167, so the text passes the first limit and the
  // decoded bytes are stopped by the second.
  text.resize(137556);
  // 137556 base64 characters decode to 103167 bytes: too large after decoding
  auto decoded = load_key_container(text, "");
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().detail.rfind("PKCS#12 is too large: 103167 bytes, limit 102400.", 0), 0u);
}
