/*
 * Checks where the program looks for its folders and files, first with the overriding variables
 * unset and then with them set. Both tests change the environment of the whole process before they
 * call the lookup functions, so that order matters. The default paths hang on HOME for per-user
 * places and on fixed system folders for the rest.
 */
#include "host/platform/locations.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "support/test_env.h"

using namespace tavora::platform;

TEST(Locations, DefaultsWhenUnset) {
  const char* vars[] = {"ProgramData", "TAVORA_VEDOZE_SETTINGS", "TAVORA_MACHINE_REGISTRY", "XDG_CONFIG_HOME",
                        "XDG_DATA_HOME", "NSS_DB_DIR", "VELMORA_DEFAULT_MATERIAL", "TAVORA_EXTRA_CA_FILE",
                        "TAVORA_WINTAB_LIBRARY", "TAVORA_INSTALL_DIR"};
  // Values inherited from the shell or from an earlier test would replace the defaults checked
  // here.
  for (const char* v : vars) unsetenv(v);
  // With the XDG variables gone, the per-user paths are built from HOME, so a fixed value makes
  // them predictable.
  setenv("HOME", "/home/someone", 1);
  const struct {
    const char* what;
    std::function<std::string()> fn;
    std::string expected;
  } cases[] = {
      {"programData", programDataFolder, "/var/lib"},
      {"dataDirectory", dataDirectory, "/var/lib/TavoraVedoze"},
      {"settings", settingsFilePath, "/var/lib/TavoraVedoze/settings.json"},
      {"machineRegistry", machineRegistryPath, "/etc/TavoraVedoze/registry.json"},
      {"userRegistry", userRegistryPath, "/home/someone/.config/TavoraVedoze/registry.json"},
      {"autostart", autostartFolder, "/home/someone/.config/autostart"},
      {"keys", userKeysFolder, "/home/someone/.local/share/TavoraVedoze/Keys"},
      {"nss", nssDatabaseDir, "sql:/home/someone/.pki/nssdb"},
      {"material", defaultSigningMaterialPath, "/var/lib/TavoraVedoze/default-signing-material.json"},
      {"extraCa", extraCaFile, ""},
      {"wintab", wintabLibraryPath, ""},
      {"install", installDirectory, "/opt/TavoraVedoze"},
  };
  // The row's label is printed on failure, as the loop would otherwise not tell which lookup went
  // wrong.
  for (const auto& c : cases) EXPECT_EQ(c.expected, c.fn()) << c.what;
}

TEST(Locations, EnvironmentWins) {
  // The isolated environment points the variables into a folder of its own, and the expected paths
  // are built from its root.
  testsupport::IsolatedEnv env;
  env.apply();
  setenv("TAVORA_EXTRA_CA_FILE", "/x/ca.pem", 1);
  setenv("TAVORA_WINTAB_LIBRARY", "/x/wintab.so", 1);
  const std::string r = env.root().string();
  EXPECT_EQ(r + "/ProgramData/TavoraVedoze", dataDirectory());
  EXPECT_EQ(r + "/settings.json", settingsFilePath());
  EXPECT_EQ(r + "/etc/registry.json", machineRegistryPath());
  EXPECT_EQ(r + "/config/TavoraVedoze/registry.json", userRegistryPath());
  EXPECT_EQ(r + "/data/TavoraVedoze/Keys", userKeysFolder());
  EXPECT_EQ(r + "/runtime/TavoraVedoze", runtimeFolder());
  EXPECT_EQ(r + "/global", globalLockFolder());
  EXPECT_EQ("sql:" + r + "/nssdb", nssDatabaseDir());
  EXPECT_EQ(r + "/default-signing-material.json", defaultSigningMaterialPath());
  EXPECT_EQ(r + "/install", installDirectory());
  EXPECT_EQ("/x/ca.pem", extraCaFile());
  EXPECT_EQ("/x/wintab.so", wintabLibraryPath());
  // An empty variable counts as unset.
  setenv("ProgramData", "", 1);
  // The same call gave a path under the test's root above, so the variable is read again on each
  // call and not remembered.
  EXPECT_EQ("/var/lib/TavoraVedoze", dataDirectory());
}
