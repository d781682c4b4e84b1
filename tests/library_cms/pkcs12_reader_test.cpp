// The own PKCS#12 reader on containers built by hand, for the structures
// that openssl never writes.
#include "cms/pkcs12.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pkcs12.h>

#include "cms/der.h"
#include "cms/material.h"
#include "cms_test_util.h"

using namespace vpc;
using namespace vpc::cms;
using cmstest::bytesOf;

namespace {

Bytes seq(std::initializer_list<ByteView> parts) { return der_wrap(0x30, der_concat(parts)); }
Bytes set(std::initializer_list<ByteView> parts) { return der_wrap(0x31, der_concat(parts)); }
Bytes oid(const char* dotted) { return der_oid_known(dotted); }
Bytes octets(ByteView b) { return der_octet_string(b); }
Bytes explicit0(ByteView b) { return der_wrap(0xA0, b); }

Bytes integer(int64_t v) {
  Bytes c;
  uint64_t u = static_cast<uint64_t>(v);
  for (int i = 7; i >= 0; --i) c.push_back(static_cast<uint8_t>(u >> (8 * i)));
  // minimal two's complement
  while (c.size() > 1 && ((c[0] == 0 && !(c[1] & 0x80)) || (c[0] == 0xFF && (c[1] & 0x80)))) c.erase(c.begin());
  return der_wrap(0x02, c);
}

const char* kData = "1.2.840.113549.1.7.1";
const char* kEncData = "1.2.840.113549.1.7.6";
const char* k3Des = "1.2.840.113549.1.12.1.3";

Bytes localKeyId(ByteView id) { return set({seq({oid("1.2.840.113549.1.9.21"), set({octets(id)})})}); }

Bytes keyBag(ByteView pkcs8, std::optional<Bytes> id = std::nullopt) {
  return id ? seq({oid("1.2.840.113549.1.12.10.1.1"), explicit0(pkcs8), localKeyId(*id)})
            : seq({oid("1.2.840.113549.1.12.10.1.1"), explicit0(pkcs8)});
}

Bytes certBag(ByteView cert, std::optional<Bytes> id = std::nullopt, const char* certId = "1.2.840.113549.1.9.22.1") {
  Bytes value = seq({oid(certId), explicit0(octets(cert))});
  return id ? seq({oid("1.2.840.113549.1.12.10.1.3"), explicit0(value), localKeyId(*id)})
            : seq({oid("1.2.840.113549.1.12.10.1.3"), explicit0(value)});
}

Bytes safeContentsBag(ByteView contents) { return seq({oid("1.2.840.113549.1.12.10.1.6"), explicit0(contents)}); }

Bytes dataInfo(ByteView safeContents) { return seq({oid(kData), explicit0(octets(safeContents))}); }

Bytes pbeAlgorithm(ByteView salt, int64_t iterations) { return seq({oid(k3Des), seq({octets(salt), integer(iterations)})}); }

Bytes encrypt3des(ByteView plain, const std::string& password, ByteView salt, int iterations) {
  unsigned char key[24], iv[8];
  PKCS12_key_gen_utf8(password.c_str(), static_cast<int>(password.size()), const_cast<unsigned char*>(salt.data()),
                      static_cast<int>(salt.size()), 1, iterations, 24, key, EVP_sha1());
  PKCS12_key_gen_utf8(password.c_str(), static_cast<int>(password.size()), const_cast<unsigned char*>(salt.data()),
                      static_cast<int>(salt.size()), 2, iterations, 8, iv, EVP_sha1());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, key, iv);
  Bytes out(plain.size() + 8);
  int a = 0, b = 0;
  EVP_EncryptUpdate(ctx, out.data(), &a, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + a, &b);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(a + b));
  return out;
}

Bytes encryptedInfo(ByteView safeContents, const std::string& password) {
  Bytes salt = {1, 2, 3, 4, 5, 6, 7, 8};
  Bytes ct = encrypt3des(safeContents, password, salt, 2048);
  Bytes eci = seq({oid(kData), pbeAlgorithm(salt, 2048), der_wrap(0x80, ct)});
  return seq({oid(kEncData), explicit0(seq({integer(0), eci}))});
}

Bytes pfx(std::initializer_list<ByteView> infos) {
  Bytes authSafe = der_wrap(0x30, der_concat(infos));
  return seq({integer(3), seq({oid(kData), explicit0(octets(authSafe))})});
}

Bytes shroudedKey(ByteView pkcs8, const std::string& password, int64_t iterations, std::optional<Bytes> ct = {}) {
  Bytes salt = {9, 9, 9, 9, 9, 9, 9, 9};
  Bytes cipher = ct ? *ct : encrypt3des(pkcs8, password, salt, static_cast<int>(iterations));
  return seq({pbeAlgorithm(salt, iterations), octets(cipher)});
}

struct Pki {
  testsupport::TempDir dir;
  testsupport::PkiBuilder pki{dir.path()};
  testsupport::PkiBuilder::Chain chain = pki.makeChain(testsupport::KeyType::EcP256);
  Bytes key = chain.signer.keyPkcs8Der();
  Bytes leaf = chain.signer.certDer();
  Bytes ca = chain.intermediate.certDer();
};

}  // namespace

TEST(OwnPkcs12Reader, ReadsStructuresStrictReadersDoNot) {
  Pki p;
  auto other = p.pki.makeSigner(p.chain.intermediate, {});
  Bytes otherKey = other.keyPkcs8Der();
  Bytes otherLeaf = other.certDer();
  struct Case {
    const char* name;
    Bytes container;
    Bytes key;
    std::vector<Bytes> certs;
  } cases[] = {
      {"key bag nested in an encrypted safe contents bag",
       pfx({encryptedInfo(seq({safeContentsBag(seq({keyBag(p.key)}))}), "pw"), dataInfo(seq({certBag(p.ca), certBag(p.leaf)}))}),
       p.key, {p.leaf, p.ca}},
      {"two key bags: the first wins", pfx({dataInfo(seq({keyBag(p.key), keyBag(otherKey), certBag(p.leaf)}))}), p.key,
       {p.leaf}},
      {"local key id picks the signer",
       pfx({dataInfo(seq({keyBag(otherKey, Bytes{1}), certBag(p.leaf, Bytes{2}), certBag(otherLeaf, Bytes{1})}))}),
       otherKey, {otherLeaf, p.leaf}},
      {"sdsi certificate skipped",
       pfx({dataInfo(seq({keyBag(p.key), certBag(bytesOf("sdsi"), std::nullopt, "1.2.840.113549.1.9.22.2"), certBag(p.leaf)}))}),
       p.key, {p.leaf}},
      {"encrypted content info without content skipped",
       pfx({seq({oid(kEncData), explicit0(seq({integer(0), seq({oid(kData), pbeAlgorithm(Bytes(8, 1), 1)})}))}),
            dataInfo(seq({keyBag(p.key), certBag(p.leaf)}))}),
       p.key, {p.leaf}},
      {"other content types skipped",
       pfx({seq({oid("1.2.840.113549.1.7.2"), explicit0(seq({integer(1)}))}), seq({oid(kData)}),
            dataInfo(seq({keyBag(p.key), certBag(p.leaf)}))}),
       p.key, {p.leaf}},
      {"shrouded key bag", pfx({dataInfo(seq({seq({oid("1.2.840.113549.1.12.10.1.2"), explicit0(shroudedKey(p.key, "pw", 10))}),
                                               certBag(p.leaf)}))}),
       p.key, {p.leaf}},
  };
  for (const auto& c : cases) {
    auto r = read_pkcs12(c.container, "pw");
    ASSERT_FALSE(failed(r)) << c.name << ": " << std::get<ContainerError>(r).display();
    const auto& kc = std::get<KeyContainer>(r);
    EXPECT_EQ(kc.private_key, c.key) << c.name;
    EXPECT_EQ(kc.certificates, c.certs) << c.name;
  }
  // and the cascade reads them too (no MAC: the strict reader passes them on)
  auto m = load_key_container(cases[0].container, "pw");
  ASSERT_TRUE(m) << m.error().detail;
  EXPECT_EQ(m->chain.front(), p.leaf);
}

TEST(OwnPkcs12Reader, StructuralFailuresNameTheStructure) {
  Pki p;
  Bytes deep = {0x05, 0x00};
  for (int i = 0; i < 65; ++i) deep = ber::encode_sequence(deep);
  struct Case {
    const char* name;
    Bytes container;
    ContainerError::Kind kind;
    std::string text;
  } cases[] = {
      {"too deep", deep, ContainerError::Kind::Malformed, "nesting is absurdly deep"},
      {"not a pfx", seq({integer(3)}), ContainerError::Kind::NotRecognized, ""},
      {"no key", pfx({dataInfo(seq({certBag(p.leaf)}))}), ContainerError::Kind::Malformed,
       "no private key in the container"},
      {"only sdsi certificates",
       pfx({dataInfo(seq({keyBag(p.key), certBag(bytesOf("x"), std::nullopt, "1.2.840.113549.1.9.22.2")}))}),
       ContainerError::Kind::Malformed, "no certificate in the container"},
      {"bag without value", pfx({dataInfo(seq({seq({oid("1.2.840.113549.1.12.10.1.1")})}))}),
       ContainerError::Kind::Malformed, "bagValue"},
      {"safe bag not a sequence", pfx({dataInfo(seq({integer(1)}))}), ContainerError::Kind::Malformed, "SafeBag"},
      {"content info without [0] content", pfx({seq({oid(kData), der_wrap(0xA0, Bytes{})})}),
       ContainerError::Kind::Malformed, "content [0]"},
      {"wrong password", pfx({encryptedInfo(seq({keyBag(p.key)}), "other")}), ContainerError::Kind::WrongPassword, ""},
      {"rc4", pfx({seq({oid(kEncData), explicit0(seq({integer(0), seq({oid(kData), seq({oid("1.2.840.113549.1.12.1.1"), seq({octets(Bytes(8, 1)), integer(1)})}), der_wrap(0x80, Bytes(16, 0))})}))})}),
       ContainerError::Kind::Unsupported, "the RC4 PBE variants (pbeWithSHAAnd40BitRC4 / 128BitRC4)"},
      {"unknown pbe", pfx({seq({oid(kEncData), explicit0(seq({integer(0), seq({oid(kData), seq({oid("1.2.3.4"), seq({octets(Bytes(8, 1)), integer(1)})}), der_wrap(0x80, Bytes(16, 0))})}))})}),
       ContainerError::Kind::Unsupported, "unrecognized algorithm identifier"},
  };
  for (const auto& c : cases) {
    auto r = read_pkcs12(c.container, "pw");
    ASSERT_TRUE(failed(r)) << c.name;
    const auto& e = std::get<ContainerError>(r);
    EXPECT_EQ(e.kind, c.kind) << c.name;
    EXPECT_EQ(e.text, c.text) << c.name;
  }
}

// A wrong password passes the CBC padding check about once in 256 tries; it
// must still read as a wrong password, never as a damaged structure.
TEST(OwnPkcs12Reader, WrongPasswordIsSaidEvenWhenThePaddingChecksOut) {
  Pki p;
  const Bytes contents = seq({keyBag(p.key), certBag(p.leaf)});
  for (int i = 0; i < 1200; ++i) {
    const std::string other = "other" + std::to_string(i);
    const Bytes sealed = pfx({encryptedInfo(contents, other)});
    const Bytes shrouded = pfx({dataInfo(seq({seq({oid("1.2.840.113549.1.12.10.1.2"), explicit0(shroudedKey(p.key, other, 1))}),
                                              certBag(p.leaf)}))});
    for (const Bytes* c : {&sealed, &shrouded}) {
      auto r = read_pkcs12(*c, "pw");
      ASSERT_TRUE(failed(r)) << other;
      ASSERT_EQ(std::get<ContainerError>(r).kind, ContainerError::Kind::WrongPassword)
          << other << ": " << std::get<ContainerError>(r).display();
    }
  }
}

TEST(PasswordBasedDecryption, CostParametersAreBounded) {
  Pki p;
  auto shrouded = [&](int64_t iterations, size_t ctLen) {
    return shroudedKey(p.key, "pw", iterations, Bytes(ctLen, 0x11));
  };
  auto pbes2 = [&](ByteView kdf, size_t ctLen, const char* cipherOid = "2.16.840.1.101.3.4.1.42", size_t ivLen = 16) {
    Bytes alg = seq({oid("1.2.840.113549.1.5.13"), seq({kdf, seq({oid(cipherOid), octets(Bytes(ivLen, 0))})})});
    return seq({alg, octets(Bytes(ctLen, 0x22))});
  };
  auto pbkdf2 = [&](int64_t iterations) {
    return seq({oid("1.2.840.113549.1.5.12"),
                seq({octets(Bytes(8, 3)), integer(iterations), seq({oid("1.2.840.113549.2.9"), der_null()})})});
  };
  auto scrypt = [&](int64_t n, int64_t r, int64_t par) {
    return seq({oid("1.3.6.1.4.1.11591.4.11"), seq({octets(Bytes(8, 3)), integer(n), integer(r), integer(par)})});
  };
  const std::string rc2Advice =
      "PBES2 with RC2. Re-export the container with a modern cipher, e.g. `openssl pkcs12 -export -keypbe "
      "AES-256-CBC -certpbe AES-256-CBC`";
  struct Case {
    const char* name;
    Bytes epki;
    ContainerError::Kind kind;
    std::string text;
  } cases[] = {
      // a ciphertext that can't be CBC output shows the parameters were accepted without deriving anything
      {"pkcs12 pbe at the limit", shrouded(10'000'000, 7), ContainerError::Kind::WrongPassword, ""},
      {"pkcs12 pbe above the limit", shrouded(10'000'001, 8), ContainerError::Kind::Malformed, "PBE iteration count"},
      {"pkcs12 pbe negative count", shrouded(-1, 8), ContainerError::Kind::Malformed, "PBE iteration count"},
      {"pbkdf2 at the limit", pbes2(pbkdf2(10'000'000), 15), ContainerError::Kind::WrongPassword, ""},
      {"pbkdf2 above the limit", pbes2(pbkdf2(10'000'001), 16), ContainerError::Kind::Unsupported,
       "a PBKDF2 iteration count above 10,000,000 (10000001)"},
      {"scrypt at 1 GiB", pbes2(scrypt(1 << 20, 8, 16), 15), ContainerError::Kind::WrongPassword, ""},
      {"scrypt above 1 GiB", pbes2(scrypt(1 << 21, 8, 1), 16), ContainerError::Kind::Unsupported,
       "scrypt parameters above the limits (128*N*r at most 1 GiB, p at most 16)"},
      {"scrypt parallelism 17", pbes2(scrypt(1 << 10, 8, 17), 16), ContainerError::Kind::Unsupported,
       "scrypt parameters above the limits (128*N*r at most 1 GiB, p at most 16)"},
      {"pbes2 with rc2", pbes2(pbkdf2(10), 16, "1.2.840.113549.3.2", 8), ContainerError::Kind::Unsupported, rc2Advice},
      {"pbes2 with another cipher", pbes2(pbkdf2(10), 16, "1.2.3.4", 8), ContainerError::Kind::Unsupported,
       "the PBES2 encryption algorithm in this container (see the container's AlgorithmIdentifier). Re-export it "
       "with AES-256-CBC"},
      {"pbes2 wrong password", pbes2(pbkdf2(10), 32), ContainerError::Kind::WrongPassword, ""},
  };
  for (const auto& c : cases) {
    auto r = decrypt_encrypted_private_key_info(c.epki, "pw");
    ASSERT_TRUE(failed(r)) << c.name;
    const auto& e = std::get<ContainerError>(r);
    EXPECT_EQ(e.kind, c.kind) << c.name << ": " << e.display();
    EXPECT_EQ(e.text, c.text) << c.name;
  }
  // the real thing decrypts
  auto ok = decrypt_encrypted_private_key_info(shroudedKey(p.key, "pw", 5), "pw");
  ASSERT_FALSE(failed(ok));
  EXPECT_EQ(std::get<Bytes>(ok), p.key);
}

namespace {

// A PFX with SHA-256 integrity data over its AuthenticatedSafe.
Bytes pfxWithMac(std::initializer_list<ByteView> infos, const std::string& password) {
  Bytes authSafe = der_wrap(0x30, der_concat(infos));
  Bytes salt = {4, 3, 2, 1, 4, 3, 2, 1};
  unsigned char key[32];
  PKCS12_key_gen_utf8(password.c_str(), static_cast<int>(password.size()), salt.data(), static_cast<int>(salt.size()), 3,
                      2048, 32, key, EVP_sha256());
  unsigned char mac[32];
  unsigned int macLen = 0;
  HMAC(EVP_sha256(), key, 32, authSafe.data(), authSafe.size(), mac, &macLen);
  Bytes macData = seq({seq({seq({oid("2.16.840.1.101.3.4.2.1")}), octets(ByteView(mac, macLen))}), octets(salt), integer(2048)});
  return seq({integer(3), seq({oid(kData), explicit0(octets(authSafe))}), macData});
}

}  // namespace

TEST(Pkcs12Cascade, TheMessageExplainsWhatWentWrong) {
  Pki p;
  Bytes keyOnly = pfxWithMac({dataInfo(seq({keyBag(p.key)}))}, "pw");
  Bytes certsOnly = pfxWithMac({dataInfo(seq({certBag(p.leaf)}))}, "pw");
  struct Case {
    const char* name;
    Bytes container;
    std::string password;
    std::string expected;
  } cases[] = {
      {"opened, no certificate", keyOnly, "pw", "no certificate in PKCS#12"},
      {"opened, no key", certsOnly, "pw", "no private key in PKCS#12"},
      {"integrity check fails, nothing else speaks", keyOnly, "wrong",
       "PKCS#12 could not be opened: wrong password, or the file is corrupt (its integrity check does not match)"},
      {"unsupported MAC digest", [&] {
         Bytes b = keyOnly;
         Bytes sha256 = oid("2.16.840.1.101.3.4.2.1");
         auto at = std::search(b.begin(), b.end(), sha256.begin(), sha256.end());
         *(at + static_cast<long>(sha256.size()) - 1) = 0x7F;
         return b;
       }(), "pw", "PKCS#12 load failed: Unsupported MAC algorithm"},
  };
  for (const auto& c : cases) {
    auto m = load_key_container(c.container, c.password);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().kind, ErrorKind::Certificate);
    EXPECT_EQ(m.error().detail, c.expected) << c.name;
  }
  // with the MAC intact and the certificate present the strict reader links the key's own certificate
  Bytes good = pfxWithMac({dataInfo(seq({certBag(p.ca), keyBag(p.key), certBag(p.leaf)}))}, "pw");
  auto strict = read_pkcs12_strict(good, "pw");
  ASSERT_EQ(strict.outcome, StrictPkcs12Result::Outcome::Read) << strict.message;
  EXPECT_EQ(strict.container.certificates, (std::vector<Bytes>{p.leaf, p.ca}));
}
