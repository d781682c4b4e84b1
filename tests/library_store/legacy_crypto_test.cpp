#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "platform/legacy_crypto.h"

// RC4 is reachable through the private context only; the default context
// keeps refusing it.
TEST(LegacyCrypto, Rc4OnlyInThePrivateContext) {
  OSSL_LIB_CTX* ctx = vpc::platform::legacy_crypto_context();
  ASSERT_NE(ctx, nullptr);
  EVP_CIPHER* rc4 = EVP_CIPHER_fetch(ctx, "RC4", nullptr);
  ASSERT_NE(rc4, nullptr);
  // RFC 6229 first keystream bytes for key 0x0102030405: b2 39 63 05.
  const unsigned char key[5] = {1, 2, 3, 4, 5};
  unsigned char zeros[4] = {0, 0, 0, 0}, out[4];
  int len = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  ASSERT_EQ(EVP_CipherInit_ex2(c, rc4, nullptr, nullptr, 1, nullptr), 1);
  ASSERT_EQ(EVP_CIPHER_CTX_set_key_length(c, 5), 1);
  ASSERT_EQ(EVP_CipherInit_ex2(c, nullptr, key, nullptr, 1, nullptr), 1);
  ASSERT_EQ(EVP_CipherUpdate(c, out, &len, zeros, 4), 1);
  EXPECT_EQ(out[0], 0xb2);
  EXPECT_EQ(out[1], 0x39);
  EXPECT_EQ(out[2], 0x63);
  EXPECT_EQ(out[3], 0x05);
  EVP_CIPHER_CTX_free(c);
  EVP_CIPHER_free(rc4);

  EVP_CIPHER* dflt = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
  EXPECT_EQ(dflt, nullptr);
  EVP_CIPHER_free(dflt);
}
