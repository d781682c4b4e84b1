/*
 * Exercises the Registry emulation, which keeps each hive in a JSON file of its own. Tests either
 * write through Registry and read back, or plant the file's text directly to see how damaged
 * content is handled. The fixture applies an isolated environment before each test body, and both
 * hive paths lie beneath its root. A read that finds nothing or the wrong type gives an empty
 * result, which is why value_or is given a fallback unlike the expected value.
 */
#include "host/platform/registry.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/test_env.h"

using tavora::platform::Registry;
using tavora::platform::RegType;
using tavora::platform::RegValue;
using Hive = Registry::Hive;

namespace {
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.apply(); }
  testsupport::IsolatedEnv env_;
};
}  // namespace

// The values sit at the edges: the largest 32-bit and 64-bit numbers, text that needs UTF-8 and
// JSON escaping, an empty entry inside a multi-string and a binary value of no bytes.
TEST_F(RegistryTest, EveryTypeRoundTripsInBothHives) {
  const struct {
    const char* name;
    RegValue value;
  } cases[] = {
      {"D", RegValue::dword(0xFFFFFFFFu)},
      {"Q", RegValue::qword(0xFFFFFFFFFFFFFFFFull)},
      {"S", RegValue::string("Dirección ñ \"x\"")},
      {"E", RegValue::expandString("%ProgramData%\\TavoraVedoze")},
      {"M", RegValue::multiString({"8080,8443", "", "9000,9363"})},
      {"B", RegValue::binary({0x00, 0xFF, 0x10, 0x7F})},
      {"Empty", RegValue::binary({})},
  };
  for (Hive hive : {Hive::Machine, Hive::User}) {
    // Everything for a hive is written before anything is read, so a write that dropped earlier
    // values of the key would show.
    for (const auto& c : cases) ASSERT_TRUE(Registry::setValue(hive, "SOFTWARE\\TavoraVedoze", c.name, c.value));
    for (const auto& c : cases) {
      auto got = Registry::getValue(hive, "SOFTWARE\\TavoraVedoze", c.name);
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(c.value, *got) << c.name;
    }
  }
  EXPECT_EQ((env_.root() / "etc" / "registry.json").string(), Registry::hivePath(Hive::Machine));
  EXPECT_EQ((env_.root() / "config" / "TavoraVedoze" / "registry.json").string(), Registry::hivePath(Hive::User));
}

// No conversion takes place between number types or from text: "8080" is not read as a number, and
// the qword 5 is refused as a dword although it would fit.
TEST_F(RegistryTest, TypedReadsRefuseOtherTypes) {
  const std::string k = "SOFTWARE\\TavoraVedoze";
  Registry::setValue(Hive::Machine, k, "Port", RegValue::string("8080"));
  Registry::setValue(Hive::Machine, k, "Flag", RegValue::dword(1));
  Registry::setValue(Hive::Machine, k, "Big", RegValue::qword(5));
  Registry::setValue(Hive::Machine, k, "Exp", RegValue::expandString("x"));
  EXPECT_FALSE(Registry::readDword(Hive::Machine, k, "Port"));
  EXPECT_FALSE(Registry::readDword(Hive::Machine, k, "Big"));
  EXPECT_FALSE(Registry::readQword(Hive::Machine, k, "Flag"));
  EXPECT_FALSE(Registry::readString(Hive::Machine, k, "Flag"));
  // An expandable string is accepted as a string. "x" holds no variable, so this says nothing
  // about expansion.
  EXPECT_EQ("x", Registry::readString(Hive::Machine, k, "Exp").value_or(""));
  EXPECT_EQ(1u, Registry::readDword(Hive::Machine, k, "Flag").value_or(0));
  EXPECT_FALSE(Registry::readDword(Hive::User, k, "Flag"));  // other hive
  EXPECT_FALSE(Registry::readDword(Hive::Machine, k, "Missing"));
  EXPECT_FALSE(Registry::readDword(Hive::Machine, "SOFTWARE\\Other", "Flag"));
}

TEST_F(RegistryTest, NamesIgnoreCaseAndSeparatorsLikeWindows) {
  ASSERT_TRUE(Registry::setValue(Hive::User, "Software\\Velmora\\Tavora Vedoze Native", "LegacyPromptDeclinedVersion",
                                 RegValue::string("2.0.21")));
  // Names match in another case, and a trailing backslash on the key is ignored; the rewrite below
  // does the same with a leading one.
  EXPECT_EQ("2.0.21", Registry::readString(Hive::User, "SOFTWARE\\velmora\\TAVORA VEDOZE NATIVE\\",
                                           "legacypromptdeclinedversion")
                          .value_or(""));
  // Rewriting under another spelling replaces, not duplicates.
  ASSERT_TRUE(Registry::setValue(Hive::User, "\\software\\VELMORA\\tavora vedoze native", "LEGACYPROMPTDECLINEDVERSION",
                                 RegValue::string("2.0.22")));
  EXPECT_EQ(1u, Registry::valueNames(Hive::User, "Software\\Velmora\\Tavora Vedoze Native").size());
  EXPECT_EQ("2.0.22", Registry::readString(Hive::User, "Software\\Velmora\\Tavora Vedoze Native",
                                           "LegacyPromptDeclinedVersion")
                          .value_or(""));
}

TEST_F(RegistryTest, DeleteValueAndKeyTree) {
  Registry::setValue(Hive::Machine, "SOFTWARE\\TavoraVedoze", "A", RegValue::dword(1));
  Registry::setValue(Hive::Machine, "SOFTWARE\\TavoraVedoze\\Signotec", "PortsToSearch", RegValue::string("1"));
  // This sibling merely begins with the same text; deleting the key must match whole path parts to
  // spare it.
  Registry::setValue(Hive::Machine, "SOFTWARE\\TavoraVedozeOther", "Keep", RegValue::dword(2));
  EXPECT_TRUE(Registry::deleteValue(Hive::Machine, "SOFTWARE\\TavoraVedoze", "a"));
  EXPECT_TRUE(Registry::deleteValue(Hive::Machine, "SOFTWARE\\TavoraVedoze", "a"));  // already gone
  EXPECT_FALSE(Registry::getValue(Hive::Machine, "SOFTWARE\\TavoraVedoze", "A"));
  EXPECT_TRUE(Registry::keyExists(Hive::Machine, "SOFTWARE\\TavoraVedoze"));
  EXPECT_TRUE(Registry::deleteKey(Hive::Machine, "software\\tavoravedoze"));
  EXPECT_FALSE(Registry::keyExists(Hive::Machine, "SOFTWARE\\TavoraVedoze\\Signotec"));
  EXPECT_EQ(2u, Registry::readDword(Hive::Machine, "SOFTWARE\\TavoraVedozeOther", "Keep").value_or(0));
}

TEST_F(RegistryTest, BrokenHiveIsNeitherReadNorOverwritten) {
  const std::string broken = "{\"keys\": {\"SOFTWARE\\\\TavoraVedoze\": {\"AccessKey\": ";
  // Three kinds of damage: JSON cut off, valid JSON that is not an object, and "keys" that is not
  // an object. The write must fail, since saving would replace content that could not be loaded.
  for (const std::string& text : {broken, std::string("[1,2]"), std::string("{\"keys\": 3}")}) {
    testsupport::writeFile(env_.root() / "etc" / "registry.json", text);
    EXPECT_FALSE(Registry::getValue(Hive::Machine, "SOFTWARE\\TavoraVedoze", "AccessKey")) << text;
    EXPECT_FALSE(Registry::setValue(Hive::Machine, "SOFTWARE\\TavoraVedoze", "X", RegValue::dword(1))) << text;
    EXPECT_EQ(text, testsupport::readFile(env_.root() / "etc" / "registry.json"));
  }
}

TEST_F(RegistryTest, MalformedValueEntriesAreAbsent) {
  // Each bad entry fails alone and "Ok" stays readable. 4294967296 is one above the largest dword,
  // and "0g" has a character that is not a hex digit.
  testsupport::writeFile(env_.root() / "etc" / "registry.json", R"({"keys": {"SOFTWARE\\TavoraVedoze": {
      "Neg": {"type": "REG_DWORD", "data": -1},
      "Wide": {"type": "REG_DWORD", "data": 4294967296},
      "Hex": {"type": "REG_BINARY", "data": "0g"},
      "Odd": {"type": "REG_NONE", "data": 1},
      "Ok": {"type": "REG_DWORD", "data": 7}}}})");
  for (const char* n : {"Neg", "Wide", "Hex", "Odd"}) {
    EXPECT_FALSE(Registry::getValue(Hive::Machine, "SOFTWARE\\TavoraVedoze", n)) << n;
  }
  EXPECT_EQ(7u, Registry::readDword(Hive::Machine, "SOFTWARE\\TavoraVedoze", "Ok").value_or(0));
}

// All the threads write to one hive, so an overlapping load and save could drop another's value.
// Names such as "v3_7" are unique, so 8 * 25 = 200 must remain, and a write that failed would show
// in that count.
TEST_F(RegistryTest, ConcurrentWritersLoseNothing) {
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        Registry::setValue(Hive::User, "SOFTWARE\\TavoraVedoze", "v" + std::to_string(t) + "_" + std::to_string(i),
                           RegValue::dword(static_cast<uint32_t>(t * 1000 + i)));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(static_cast<size_t>(kThreads * kEach), Registry::valueNames(Hive::User, "SOFTWARE\\TavoraVedoze").size());
}
