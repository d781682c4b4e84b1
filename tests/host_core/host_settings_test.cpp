/*
 * Checks how two settings are read from the machine hive of the registry, with a built-in default
 * used when the stored value is absent or malformed. Each test reads its setting before storing
 * anything, then overwrites the same registry value row by row and reads again, so an answer
 * remembered from an earlier call would fail.
 */
#include "host/host_settings.h"

#include <gtest/gtest.h>

#include "host/platform/registry.h"
#include "support/test_env.h"

using namespace tavora;
using tavora::platform::Registry;
using tavora::platform::RegValue;

TEST(HostSettings, AccessKeyFromMachineValueOnlyWhenWellFormed) {
  testsupport::IsolatedEnv env;
  env.apply();
  EXPECT_EQ("TvZ7qK2mR9xW4nB8cL5pD3fH6jS1gA0e", accessKey());
  // Only 32 ASCII letters or digits pass. The ñ row is 30 ASCII characters plus one two-byte
  // letter, 32 bytes in all, so a length check alone would let it through.
  const struct {
    RegValue value;
    std::string expected;
  } cases[] = {
      {RegValue::string("abcdefghijklmnopqrstuvwxyz012345"), "abcdefghijklmnopqrstuvwxyz012345"},
      {RegValue::string("abcdefghijklmnopqrstuvwxyz01234"), kDefaultAccessKey},    // 31
      {RegValue::string("abcdefghijklmnopqrstuvwxyz0123456"), kDefaultAccessKey},  // 33
      {RegValue::string("abcdefghijklmnopqrstuvwxyz01234-"), kDefaultAccessKey},
      {RegValue::string("abcdefghijklmnopqrstuvwxyz01234 "), kDefaultAccessKey},
      {RegValue::string("abcdefghijklmnopqrstuvwxyz0123ñ"), kDefaultAccessKey},
      {RegValue::dword(12345), kDefaultAccessKey},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Registry::setValue(Registry::Hive::Machine, "SOFTWARE\\TavoraVedoze", "AccessKey", c.value));
    EXPECT_EQ(c.expected, accessKey()) << c.value.text;
  }
  // The user's hive is not a source of the key.
  Registry::deleteValue(Registry::Hive::Machine, "SOFTWARE\\TavoraVedoze", "AccessKey");
  // This value is well formed, so the default can only come back if the user hive is ignored even
  // when the machine value is gone.
  Registry::setValue(Registry::Hive::User, "SOFTWARE\\TavoraVedoze", "AccessKey",
                     RegValue::string("abcdefghijklmnopqrstuvwxyz012345"));
  EXPECT_EQ(kDefaultAccessKey, accessKey());
}

TEST(HostSettings, UpdateServerUrlHttpsOnly) {
  testsupport::IsolatedEnv env;
  env.apply();
  EXPECT_EQ("https://updates.velmora.example/tavora-vedoze/updates", updateServerUrl());
  // The scheme matches in either case and is returned as written, while a trailing slash is
  // dropped. An empty host or a space in the URL gives the default.
  const struct {
    std::string value;
    std::string expected;
  } cases[] = {
      {"https://feed.example/tv", "https://feed.example/tv"},
      {"HTTPS://feed.example/tv/", "HTTPS://feed.example/tv"},
      {"http://feed.example/tv", kDefaultUpdateServerUrl},
      {"https://", kDefaultUpdateServerUrl},
      {"https:///path", kDefaultUpdateServerUrl},
      {"https://feed.example/a b", kDefaultUpdateServerUrl},
      {"file:///etc/passwd", kDefaultUpdateServerUrl},
      {"", kDefaultUpdateServerUrl},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Registry::setValue(Registry::Hive::Machine, "SOFTWARE\\TavoraVedoze", "UpdateServerUrl",
                                   RegValue::string(c.value)));
    EXPECT_EQ(c.expected, updateServerUrl()) << c.value;
  }
}
