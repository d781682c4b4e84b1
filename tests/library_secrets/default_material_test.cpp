/*
 * Exercises the signing items kept in a JSON settings file, where each item is base64 over an IV
 * and AES-256-CBC ciphertext and the key sits beside them as plain base64. The fixture takes the
 * file's path from an isolated environment; the tests write variants of one complete document
 * there and ask the accessors for items. Besides the good path, the cases cover absent members,
 * file modes, damaged ciphertext or text, and how the path is chosen.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "secrets/default_material.h"
#include "support/test_env.h"

namespace vpc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Bytes 0xA0 to 0xBF, the 32 that AES-256 takes. The same key enciphers the items and goes into
// the file, so the two have to change together.
const Bytes kKey = [] {
  Bytes k(32);
  for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(0xA0 + i);
  return k;
}();

// IV followed by AES-256-CBC ciphertext, the storage form of an item.
Bytes encipher(const Bytes& plain, const Bytes& key = kKey, std::uint8_t iv_seed = 7) {
  Bytes iv(16);
  for (int i = 0; i < 16; ++i) iv[i] = static_cast<std::uint8_t>(iv_seed + i);
  // CBC padding adds 1 to 16 bytes, so 32 spare bytes are enough: 15 bytes of text become 16 of
  // ciphertext, 300 become 304.
  Bytes out(plain.size() + 32);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n1 = 0, n2 = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
  EVP_EncryptUpdate(ctx, out.data(), &n1, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2);
  EVP_CIPHER_CTX_free(ctx);
  // Cut to the real length before the IV goes in front, so that no spare bytes follow the last
  // block.
  out.resize(static_cast<std::size_t>(n1 + n2));
  out.insert(out.begin(), iv.begin(), iv.end());
  return out;
}

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

class DefaultMaterialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first because the code under test finds the file through the process environment.
    env_.apply();
    path_ = env_.vars().at("VELMORA_DEFAULT_MATERIAL");
  }
  void write(const nlohmann::json& j, mode_t mode = 0644) {
    testsupport::writeFile(path_, j.dump());
    // Set explicitly, since the mode a new file gets depends on the umask.
    chmod(path_.c_str(), mode);
  }
  // Each test alters a single member of this document, so a failure can be traced to that member.
  nlohmann::json full() const {
    return {
        {kSettingDefaultContainer, base64_encode(encipher(bytes("container-bytes")))},
        {kSettingContainerPassword, base64_encode(encipher(bytes("pässword")))},
        {kSettingRecipientCertificate, base64_encode(encipher(Bytes(300, 0x30)))},
        {kSettingMaterialKey, base64_encode(kKey)},
    };
  }
  testsupport::IsolatedEnv env_;
  std::string path_;
};

TEST_F(DefaultMaterialTest, DeciphersEachItemAtUse) {
  write(full());
  auto c = embedded_default_container();
  ASSERT_TRUE(c.ok()) << c.error().detail;
  EXPECT_EQ(*c, bytes("container-bytes"));
  auto p = embedded_container_password();
  ASSERT_TRUE(p.ok()) << p.error().detail;
  EXPECT_EQ(*p, "pässword");
  auto r = embedded_recipient_certificate();
  ASSERT_TRUE(r.ok()) << r.error().detail;
  EXPECT_EQ(*r, Bytes(300, 0x30));
  // Nothing is cached: a changed file takes effect at the next use.
  nlohmann::json j = full();
  j[kSettingDefaultContainer] = base64_encode(encipher(bytes("another")));
  write(j);
  EXPECT_EQ(*embedded_default_container(), bytes("another"));
}

TEST_F(DefaultMaterialTest, NotConfigured) {
  // The error must name setting, which differs from asked in the last row alone: without the key,
  // a request for the password reports the key's setting.
  struct Case {
    const char* drop;  // member left out, or nullptr for no file
    const char* asked;
    const char* setting;
  } cases[] = {
      {nullptr, kSettingDefaultContainer, kSettingDefaultContainer},
      {nullptr, kSettingRecipientCertificate, kSettingRecipientCertificate},
      {kSettingDefaultContainer, kSettingDefaultContainer, kSettingDefaultContainer},
      {kSettingContainerPassword, kSettingContainerPassword, kSettingContainerPassword},
      {kSettingRecipientCertificate, kSettingRecipientCertificate, kSettingRecipientCertificate},
      {kSettingMaterialKey, kSettingContainerPassword, kSettingMaterialKey},
  };
  for (const auto& tc : cases) {
    // Each row starts with no file; rows with a drop then write their own.
    std::remove(path_.c_str());
    if (tc.drop) {
      nlohmann::json j = full();
      j.erase(tc.drop);
      write(j);
    }
    LibraryError e{ErrorKind::Internal, ""};
    const std::string asked = tc.asked;
    if (asked == kSettingDefaultContainer) e = embedded_default_container().error();
    else if (asked == kSettingContainerPassword) e = embedded_container_password().error();
    else e = embedded_recipient_certificate().error();
    EXPECT_EQ(e.kind, ErrorKind::Certificate);
    EXPECT_EQ(e.detail, std::string(kErrNotConfigured) + tc.setting);
  }
  // An empty value counts as absent.
  nlohmann::json j = full();
  j[kSettingDefaultContainer] = "";
  write(j);
  EXPECT_EQ(embedded_default_container().error().detail, std::string(kErrNotConfigured) + kSettingDefaultContainer);
}

TEST_F(DefaultMaterialTest, FileThatFailsTheTrustRuleIsNotRead) {
  if (!testsupport::runningAsRoot()) GTEST_SKIP() << "the trust rule wants files owned by root";
  // Mode 0666 lets everyone write, and the refusal reads just like an absent file. The second
  // write has the same contents under 0644, so the mode alone makes the difference.
  write(full(), 0666);
  auto c = embedded_default_container();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().detail, std::string(kErrNotConfigured) + kSettingDefaultContainer);
  write(full(), 0644);
  EXPECT_TRUE(embedded_default_container().ok());
}

TEST_F(DefaultMaterialTest, ItemsThatDoNotDecipher) {
  // 16 bytes of IV and one block of ciphertext, 32 in all. The rows below cut it to 31 (a partial
  // block), 16 (an IV with no ciphertext) and 15 (less than an IV).
  Bytes password = encipher(bytes("pw"));
  Bytes cut = password;
  cut.pop_back();
  // The detail shows how far deciphering got: a short IV or a 31-byte key fails at set-up, a bad
  // length or another key fails in decryption, and UTF-8 is judged on the deciphered text. Key and
  // IV are fixed, so the row with another key ends the same way on every run.
  struct Case {
    std::string member;
    std::string value;
    const char* detail;
  } cases[] = {
      {kSettingContainerPassword, base64_encode(encipher(Bytes{'a', 0xC3, 0x28})), kErrPasswordUtf8},
      {kSettingContainerPassword, base64_encode(encipher(Bytes{0xED, 0xA0, 0x80})), kErrPasswordUtf8},  // surrogate
      {kSettingContainerPassword, base64_encode(encipher(Bytes{0xC0, 0xAF})), kErrPasswordUtf8},        // overlong
      {kSettingContainerPassword, base64_encode(cut), kErrDecrypt},
      {kSettingContainerPassword, base64_encode(Bytes(password.begin(), password.begin() + 16)), kErrDecrypt},
      {kSettingContainerPassword, base64_encode(Bytes(password.begin(), password.begin() + 15)), kErrCipherInit},
      {kSettingContainerPassword, base64_encode(encipher(bytes("pw"), Bytes(32, 1))), kErrDecrypt},
      {kSettingMaterialKey, base64_encode(Bytes(kKey.begin(), kKey.begin() + 31)), kErrCipherInit},
  };
  // The password is what gets asked for in each row, including the one that shortens the key.
  for (const auto& tc : cases) {
    nlohmann::json j = full();
    j[tc.member] = tc.value;
    write(j);
    auto p = embedded_container_password();
    ASSERT_FALSE(p.ok()) << tc.detail;
    EXPECT_EQ(p.error().kind, ErrorKind::Certificate);
    EXPECT_EQ(p.error().detail, tc.detail);
  }
  // Valid multi-byte UTF-8 passes.
  nlohmann::json j = full();
  j[kSettingContainerPassword] = base64_encode(encipher(bytes("\xF0\x9F\x94\x91 clave")));
  write(j);
  EXPECT_EQ(*embedded_container_password(), "\xF0\x9F\x94\x91 clave");
}

// Takes the variables away one at a time to show the order of choice: the explicit path, then
// ProgramData, then /var/lib. Setting the first one again shows that the path is worked out on
// each call.
TEST_F(DefaultMaterialTest, FileLocation) {
  unsetenv("VELMORA_DEFAULT_MATERIAL");
  EXPECT_EQ(default_material_path(), env_.vars().at("ProgramData") + "/TavoraVedoze/default-signing-material.json");
  unsetenv("ProgramData");
  EXPECT_EQ(default_material_path(), "/var/lib/TavoraVedoze/default-signing-material.json");
  setenv("VELMORA_DEFAULT_MATERIAL", path_.c_str(), 1);
  EXPECT_EQ(default_material_path(), path_);
}

}  // namespace
}  // namespace vpc
