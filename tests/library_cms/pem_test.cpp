#include "cms/pem.h"

#include <gtest/gtest.h>

#include "cms/material.h"
#include "cms_test_util.h"

using namespace vpc;
using namespace vpc::cms;
using cmstest::bytesOf;
using testsupport::CertOptions;
using testsupport::Identity;
using testsupport::KeyType;

namespace {

struct Fixture {
  testsupport::TempDir dir;
  testsupport::PkiBuilder pki{dir.path()};
  testsupport::PkiBuilder::Chain chain = pki.makeChain();
  Identity withKey(KeyType k) {
    CertOptions o;
    o.commonName = "PEM holder";
    o.keyType = k;
    return pki.makeSigner(chain.intermediate, o);
  }
};

std::string crlf(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += "\r\n";
    else out.push_back(c);
  }
  return out;
}

// A PEM block whose base64 is rewrapped at `width` characters per line.
std::string rewrap(const std::string& pem, size_t width) {
  size_t b = pem.find('\n') + 1;
  size_t e = pem.find("-----END ");
  std::string body;
  for (size_t i = b; i < e; ++i)
    if (pem[i] != '\n') body.push_back(pem[i]);
  std::string out = pem.substr(0, b);
  for (size_t i = 0; i < body.size(); i += width) out += body.substr(i, width) + "\n";
  return out + pem.substr(e);
}

std::string openssl(const std::vector<std::string>& args, const std::string& input, testsupport::TempDir& dir) {
  auto in = dir.path() / "in.pem";
  testsupport::writeFile(in, input);
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("-in");
  argv.push_back(in.string());
  auto r = testsupport::runProcess(argv);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

const std::string kNoKey =
    "the certificate material is PEM but could not be used: malformed container: the PEM has no private key block "
    "(only certificates?). A signature needs the key too: concatenate both, e.g. `cat key.pem cert.pem > bundle.pem`";

}  // namespace

TEST(PemBundle, EveryKeyEncodingLoads) {
  Fixture f;
  Identity rsa = f.withKey(KeyType::Rsa2048);
  Identity p256 = f.withKey(KeyType::EcP256);
  Identity p384 = f.withKey(KeyType::EcP384);
  const std::string chainPem = f.chain.intermediate.certPem() + f.chain.root.certPem();
  testsupport::TempDir tmp;
  std::string v1Encrypted =
      openssl({"pkcs8", "-topk8", "-v1", "PBE-SHA1-3DES", "-passout", "pass:pw"}, p256.keyPkcs8Pem(), tmp);
  std::string scryptEncrypted = openssl({"pkcs8", "-topk8", "-scrypt", "-passout", "pass:pw"}, rsa.keyPkcs8Pem(), tmp);
  std::string textBefore = openssl({"x509", "-text"}, rsa.certPem(), tmp);
  struct Case {
    const char* name;
    const Identity* who;
    std::string pem;
    std::string password;
  } cases[] = {
      {"encrypted pkcs8 scrypt", &rsa, scryptEncrypted + rsa.certPem(), "pw"},
      {"encrypted pkcs8 3des pbes2", &p256, p256.keyEncryptedPkcs8Pem("pw", "DES-EDE3-CBC") + p256.certPem(), "pw"},
      {"certificate text around the block", &rsa, textBefore + rsa.keyPkcs8Pem(), ""},
      {"pkcs8 key first", &rsa, rsa.keyPkcs8Pem() + rsa.certPem() + chainPem, ""},
      {"pkcs8 key last", &rsa, chainPem + rsa.certPem() + rsa.keyPkcs8Pem(), ""},
      {"pkcs1", &rsa, rsa.keyPkcs1Pem() + rsa.certPem(), ""},
      {"sec1 p256", &p256, p256.keySec1Pem() + p256.certPem() + chainPem, ""},
      {"sec1 p384", &p384, p384.keySec1Pem() + p384.certPem(), ""},
      {"encrypted pkcs8 aes", &p384, p384.keyEncryptedPkcs8Pem("pw") + p384.certPem(), "pw"},
      {"encrypted pkcs8 3des pkcs12 scheme", &p256, v1Encrypted + p256.certPem(), "pw"},
      {"crlf and long lines", &p256, crlf(rewrap(p256.keyPkcs8Pem(), 200) + rewrap(p256.certPem(), 17)), ""},
      {"x509 certificate label", &rsa, rsa.keyPkcs8Pem() + [&] {
         std::string c = rsa.certPem();
         c.replace(c.find("BEGIN CERTIFICATE"), 17, "BEGIN X509 CERTIFICATE");
         return c;
       }(), ""},
      {"second key block ignored even when broken", &rsa,
       rsa.keyPkcs8Pem() + "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" + rsa.certPem(), ""},
      {"blank line inside base64 is not a header", &rsa,
       [&] {
         std::string k = rsa.keyPkcs8Pem();
         size_t second = k.find('\n', k.find('\n') + 1);
         return k.insert(second + 1, "\n");
       }() + rsa.certPem(),
       ""},
  };
  for (const auto& c : cases) {
    auto m = load_key_container(bytesOf(c.pem), c.password);
    ASSERT_TRUE(m) << c.name << ": " << m.error().detail;
    EXPECT_EQ(m->chain.front(), c.who->certDer()) << c.name;
    EXPECT_EQ(m->key.kind, cmstest::kindOf(c.who->key.get())) << c.name;
    EXPECT_EQ(EVP_PKEY_eq(m->key.pkey.get(), c.who->key.get()), 1) << c.name;
    if (c.pem.find(chainPem) != std::string::npos) {
      ASSERT_EQ(m->chain.size(), 3u) << c.name;
      EXPECT_EQ(m->chain[1], f.chain.intermediate.certDer()) << c.name;
    }
  }
}

TEST(PemBundle, FailuresCarryTheirAdvice) {
  Fixture f;
  Identity rsa = f.withKey(KeyType::Rsa2048);
  Identity k1 = f.withKey(KeyType::EcSecp256k1);
  Identity ed = f.withKey(KeyType::Ed25519);
  std::string damagedKey = rsa.keyPkcs8Pem();
  damagedKey[damagedKey.find('\n') + 5] = '*';
  struct Case {
    const char* name;
    std::string pem;
    std::string password;
    std::string expected;
  } cases[] = {
      {"legacy encrypted key", rsa.keyLegacyEncryptedPem("pw") + rsa.certPem(), "pw",
       "the certificate material is PEM but could not be used: unsupported: OpenSSL legacy encrypted PEM "
       "(`Proc-Type: 4,ENCRYPTED`), whose key derivation is not PKCS#5. Re-export the key as PKCS#8, e.g. `openssl "
       "pkcs8 -topk8 -in key.pem -out key.p8.pem`"},
      {"legacy encrypted after a usable key", rsa.keyPkcs8Pem() + rsa.keyLegacyEncryptedPem("pw") + rsa.certPem(), "pw",
       "the certificate material is PEM but could not be used: unsupported: OpenSSL legacy encrypted PEM "
       "(`Proc-Type: 4,ENCRYPTED`), whose key derivation is not PKCS#5. Re-export the key as PKCS#8, e.g. `openssl "
       "pkcs8 -topk8 -in key.pem -out key.p8.pem`"},
      {"secp256k1", k1.keySec1Pem() + k1.certPem(), "",
       "the certificate material is PEM but could not be used: unsupported: EC PRIVATE KEY on a curve other than "
       "P-256/P-384"},
      {"certificates only", rsa.certPem() + f.chain.root.certPem(), "", kNoKey},
      {"damaged key base64", damagedKey + rsa.certPem(), "", kNoKey},
      {"key only", rsa.keyPkcs8Pem(), "",
       "the certificate material is PEM but could not be used: malformed container: the PEM has a private key but "
       "no CERTIFICATE block"},
      {"wrong password on encrypted pkcs8", rsa.keyEncryptedPkcs8Pem("pw") + rsa.certPem(), "wrong",
       "the certificate material is PEM but could not be used: wrong password, or the file is corrupt (decryption "
       "padding does not check out)"},
      {"bad pkcs1", "-----BEGIN RSA PRIVATE KEY-----\nMAMCAQA=\n-----END RSA PRIVATE KEY-----\n" + rsa.certPem(), "",
       "the certificate material is PEM but could not be used: malformed container: RSA PRIVATE KEY (PKCS#1) could "
       "not be parsed"},
      {"ed25519 pkcs8 passes the reader, not the key decoder", ed.keyPkcs8Pem() + ed.certPem(), "",
       "private key parse failed: expected RSA or ECDSA (P-256/P-384) PKCS#8"},
      {"begin without end", "-----BEGIN CERTIFICATE-----\n" + cmstest::textOf(cmstest::hex("00")), "",
       "the certificate material is PEM (CERTIFICATE), not PKCS#12. Convert it first, e.g. `openssl pkcs12 -export "
       "-in cert.pem -inkey key.pem -out cert.pfx`"},
  };
  for (const auto& c : cases) {
    auto m = load_key_container(bytesOf(c.pem), c.password);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().kind, ErrorKind::Certificate) << c.name;
    EXPECT_EQ(m.error().detail, c.expected) << c.name;
  }
}

TEST(PemBlocks, LabelsHeadersAndBase64) {
  struct Case {
    const char* name;
    std::string text;
    size_t blocks;
    std::string label;
    bool encrypted;
    std::string der;  // hex
  } cases[] = {
      {"plain", "-----BEGIN FOO-----\nAAEC\n-----END FOO-----\n", 1, "FOO", false, "00 01 02"},
      {"label trimmed, end label not compared", "-----BEGIN  FOO BAR -----\nAAEC\n-----END OTHER-----", 1, "FOO BAR",
       false, "00 01 02"},
      {"header with DEK-Info", "-----BEGIN X-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES\n\nAAEC\n-----END X-----", 1,
       "X", true, "00 01 02"},
      {"crlf header", "-----BEGIN X-----\r\nProc-Type: 4,ENCRYPTED\r\n\r\nAAEC\r\n-----END X-----", 1, "X", true,
       "00 01 02"},
      {"padding required", "-----BEGIN X-----\nAAE\n-----END X-----", 0, "", false, ""},
      {"padding in the middle refused", "-----BEGIN X-----\nAA==AAEC\n-----END X-----", 0, "", false, ""},
      {"one padded group", "-----BEGIN X-----\nAA==\n-----END X-----", 1, "X", false, "00"},
      {"unfinished block dropped", "-----BEGIN X-----\nAAEC\n", 0, "", false, ""},
      {"invalid utf-8 in the label", "-----BEGIN A\xff-----\nAAEC\n-----END A-----", 1, "A\xEF\xBF\xBD", false,
       "00 01 02"},
  };
  for (const auto& c : cases) {
    auto blocks = parse_pem_blocks(bytesOf(c.text));
    ASSERT_EQ(blocks.size(), c.blocks) << c.name;
    if (!c.blocks) continue;
    EXPECT_EQ(blocks[0].label, c.label) << c.name;
    EXPECT_EQ(blocks[0].encrypted, c.encrypted) << c.name;
    EXPECT_EQ(cmstest::toHex(blocks[0].der), c.der) << c.name;
  }
  EXPECT_FALSE(find_from("abc", "", 0));
  EXPECT_FALSE(find_from("abc", "c", 3));
  EXPECT_EQ(find_from("abcabc", "bc", 2), std::optional<size_t>(4));
}
