// settings.json's Signature section reaching the signer configuration.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "host/server/signing_overrides.h"
#include "log_capture.h"
#include "support/test_env.h"

namespace {

using namespace tavora;
using Kind = SettingsFileState::Kind;

// Follows signature settings from text to SignerConfig, first through the small text and path
// helpers, then through OverridesCache with file states made in memory, and last through
// applySettingsOverrides with a real file. The cache keeps state between calls, so the order of
// apply calls matters, and captured log lines reveal when content was loaded anew. Reading the
// captured lines also empties them, so each check sees what was logged since the one before. The
// last test changes the file's content, owner and permissions to show when it stops being used.
TEST(NormalizeOrigin, Cases) {
  // Scheme and host become lowercase, and user info, path, query and fragment are dropped. A port
  // goes only if it is the default of its own scheme: 443 vanishes from https, while https with
  // port 80 keeps it. Other schemes, a missing scheme or host, and a port above 65535 give an
  // empty string.
  const std::pair<std::string, std::string> cases[] = {
      {"https://TSA.Example.com:443/path?q=1#f", "https://tsa.example.com"},
      {"HTTPS://tsa.example.com", "https://tsa.example.com"},
      {"http://tsa.example.com:8080/x", "http://tsa.example.com:8080"},
      {"http://tsa.example.com:80", "http://tsa.example.com"},
      {"https://tsa.example.com:80", "https://tsa.example.com:80"},
      {"http://user:pw@tsa.example.com/ts", "http://tsa.example.com"},
      {"http://127.0.0.1:3180/", "http://127.0.0.1:3180"},
      {"ftp://tsa.example.com/", ""},
      {"tsa.example.com", ""},
      {"", ""},
      {"http://", ""},
      {"http://tsa.example.com:99999/", ""},
      {"mailto:a@b", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalizeOrigin(in), out) << in;
}

TEST(TextChecks, PrintableAndSanitized) {
  EXPECT_TRUE(isPrintableAscii(""));
  // Bytes above 0x7F pass despite the function's name, so accented passwords are accepted. Control
  // bytes and 0x7F are what it refuses.
  EXPECT_TRUE(isPrintableAscii("contraseña ñ €"));
  EXPECT_FALSE(isPrintableAscii("a\tb"));
  EXPECT_FALSE(isPrintableAscii("a\nb"));
  EXPECT_FALSE(isPrintableAscii("a\x7F"));
  // The explicit length keeps the zero byte; built from the bare literal, the string would end
  // after "a" and pass.
  EXPECT_FALSE(isPrintableAscii(std::string("a\0b", 3)));

  EXPECT_EQ(sanitizeParserMessage("línea\t1"), "l??nea?1");
  EXPECT_EQ(sanitizeParserMessage(std::string(500, 'x')).size(), 300u);
}

TEST(Pkcs12Path, RelativeToTheSettingsFolder) {
  const std::string settings = "/etc/tv/settings.json";
  // A relative path is appended to the settings folder as it stands, so ".." is not folded. Drive
  // letters and backslashes have no special meaning here, which makes Windows paths ordinary
  // relative names.
  const std::pair<std::string, std::string> cases[] = {
      {"certs/firma.p12", "/etc/tv/certs/firma.p12"},
      {"/srv/claves/firma.p12", "/srv/claves/firma.p12"},
      {"../firma.p12", "/etc/tv/../firma.p12"},
      {"C:\\claves\\firma.p12", "/etc/tv/C:\\claves\\firma.p12"},
      {"\\\\server\\share\\f.p12", "/etc/tv/\\\\server\\share\\f.p12"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(resolvePkcs12Path(in, settings), out) << in;
}

// Stands in for a file that passed the ownership checks and was read in full, so the cache can be
// tested without root or a disk.
SettingsFileState trusted(const std::string& content) {
  SettingsFileState s;
  s.kind = Kind::Trusted;
  s.readOk = true;
  s.content = content;
  return s;
}

// Content comes from the state passed to apply; this path supplies the folder that relative
// PKCS#12 paths are resolved against.
constexpr const char* kPath = "/etc/tv/settings.json";

TEST(OverridesCache, AppliesEveryKey) {
  hostsigningtest::LogCapture logs;
  OverridesCache cache;
  SignerConfig c;
  // Set beforehand to show that fields without a key in the file keep their value.
  c.reason = "kept";
  cache.apply(c,
              trusted(R"({"Signature":{"Certificate":{"PKCS12FilePath":"f.p12","PKCS12Password":"pw"},)"
                      R"("TSP":{"Url":"http://tsa/","User":"tu","Password":"tp"},)"
                      R"("OCSP":{"Url":"http://ocsp/","User":"ou","Password":"op"}},"Server":{"AllowedOrigins":[]}})"),
              kPath);
  EXPECT_EQ(c.pkcs12FilePath, "/etc/tv/f.p12");
  EXPECT_EQ(c.pkcs12Password, "pw");
  EXPECT_EQ(c.tspUrl, "http://tsa/");
  EXPECT_EQ(c.tspUser, "tu");
  EXPECT_EQ(c.tspPassword, "tp");
  EXPECT_EQ(c.ocspUrl, "http://ocsp/");
  EXPECT_EQ(c.ocspUser, "ou");
  EXPECT_EQ(c.ocspPassword, "op");
  EXPECT_EQ(c.reason, "kept");
  const auto lines = logs.take();
  std::vector<std::string> texts;
  for (const auto& l : lines) {
    EXPECT_EQ(l.category, "Settings");
    // Works because neither the path nor the fixed log texts contain "pw".
    EXPECT_EQ(l.text.find("pw"), std::string::npos) << "password logged: " << l.text;
    texts.push_back(l.text);
  }
  // The exact list also pins what is not logged: the TSP and OCSP values are applied without a
  // line of their own. The path is logged in its resolved form.
  EXPECT_EQ(texts, (std::vector<std::string>{"Cargando overrides desde settings.json",
                                             "Override PKCS12FilePath desde settings.json: /etc/tv/f.p12",
                                             "Override PKCS12Password desde settings.json"}));
}

TEST(OverridesCache, KeyByKeyRules) {
  // Each key stands alone. An empty string or a value of another type leaves the field as it was,
  // and a section that is missing or not an object does not stop its neighbours from being
  // applied.
  struct Case {
    const char* name;
    std::string content;
    std::function<void(const SignerConfig&)> check;
  } cases[] = {
      {"empty password and number", R"({"Signature":{"Certificate":{"PKCS12Password":""},"TSP":{"Password":5}}})",
       [](const SignerConfig& c) {
         EXPECT_EQ(c.pkcs12Password, "old");
         EXPECT_EQ(c.tspPassword, "old");
       }},
      {"only TSP user", R"({"Signature":{"TSP":{"User":"solo"}}})",
       [](const SignerConfig& c) {
         EXPECT_EQ(c.tspUser, "solo");
         EXPECT_EQ(c.tspUrl, "old");
         EXPECT_EQ(c.tspPassword, "old");
       }},
      {"no Certificate section", R"({"Signature":{"TSP":{"Url":"t"},"OCSP":{"Url":"o"}}})",
       [](const SignerConfig& c) {
         EXPECT_EQ(c.pkcs12FilePath, "old");
         EXPECT_EQ(c.tspUrl, "t");
         EXPECT_EQ(c.ocspUrl, "o");
       }},
      {"TSP not an object", R"({"Signature":{"TSP":"x","OCSP":{"User":"o"}}})",
       [](const SignerConfig& c) {
         EXPECT_EQ(c.tspUrl, "old");
         EXPECT_EQ(c.ocspUser, "o");
       }},
      {"Signature an array", R"({"Signature":[{"TSP":{"Url":"t"}}]})",
       [](const SignerConfig& c) { EXPECT_EQ(c.tspUrl, "old"); }},
      {"Signature empty", R"({"Signature":{}})", [](const SignerConfig& c) { EXPECT_EQ(c.tspUrl, "old"); }},
      {"keys are case-sensitive", R"({"signature":{"TSP":{"Url":"t"}},"Signature":{"TSP":{"url":"t"}}})",
       [](const SignerConfig& c) { EXPECT_EQ(c.tspUrl, "old"); }},
  };
  for (const auto& c : cases) {
    // A fresh cache per case, so that nothing loaded for one can reach the next.
    OverridesCache cache;
    SignerConfig config;
    // "old" marks the fields beforehand, so a check can tell an untouched field from one that was
    // cleared.
    config.pkcs12FilePath = config.pkcs12Password = config.tspUrl = config.tspUser = config.tspPassword =
        config.ocspUrl = "old";
    cache.apply(config, trusted(c.content), kPath);
    SCOPED_TRACE(c.name);
    c.check(config);
  }
}

TEST(OverridesCache, RefusedFilesWarnOncePerVersion) {
  struct Case {
    const char* name;
    // The UTF-16 samples need their length of 6 spelled out, because they hold zero bytes that
    // would otherwise end the string.
    std::string content;
    // Just the beginning is compared, since parser details may follow. In the trailing comma case
    // the comma is character 31 and the parser stops at the brace after it, hence column 32.
    std::string warningStart;
  } cases[] = {
      {"UTF-16 little endian", std::string("\xFF\xFE{\0}\0", 6),
       "settings.json esta guardado en UTF-16 y debe estar en UTF-8; se ignoran overrides (guárdelo como UTF-8 sin "
       "BOM)"},
      {"UTF-16 big endian", std::string("\xFE\xFF\0{\0}", 6), "settings.json esta guardado en UTF-16"},
      {"trailing comma", R"({"Signature":{"TSP":{"Url":"t",}}})",
       "settings.json malformado; se ignoran overrides. Detalle: [json.exception.parse_error.101] parse error at "
       "line 1, column 32"},
      {"comment", "{/* no */\"Signature\":{}}", "settings.json malformado; se ignoran overrides. Detalle: "},
      {"number beyond a double", R"({"Signature":{"TSP":{"Url":"t"}},"n":1e999})",
       "settings.json malformado; se ignoran overrides. Detalle: "},
      {"array root", R"([{"Signature":{}}])",
       "settings.json no es un objeto JSON (debe empezar por '{'); se ignoran overrides"},
      {"string root", R"("x")", "settings.json no es un objeto JSON (debe empezar por '{'); se ignoran overrides"},
  };
  for (const auto& c : cases) {
    hostsigningtest::LogCapture logs;
    OverridesCache cache;
    // The same content comes three times, yet two lines are expected in total, one for loading and
    // one warning. A refused version must be remembered like a good one, or each signature would
    // log it again.
    for (int round = 0; round < 3; ++round) {
      SignerConfig config;
      cache.apply(config, trusted(c.content), kPath);
      // A refused file is refused whole: the oversized number stands outside Signature, but the
      // valid Url beside it is not used either.
      EXPECT_TRUE(config.tspUrl.empty()) << c.name;
    }
    const auto texts = logs.texts("Settings");
    ASSERT_EQ(texts.size(), 2u) << c.name;
    EXPECT_EQ(texts[0], "Cargando overrides desde settings.json");
    EXPECT_EQ(texts[1].rfind(c.warningStart, 0), 0u) << c.name << ": " << texts[1];
    const auto detail = texts[1].find("Detalle: ");
    if (detail != std::string::npos) {
      // "Detalle: " is nine characters long; what follows is the parser's own text, which must
      // keep the limits of sanitizeParserMessage because it can quote bytes from the file.
      const std::string parserText = texts[1].substr(detail + 9);
      EXPECT_LE(parserText.size(), 300u);
      for (unsigned char ch : parserText) EXPECT_TRUE(ch >= 0x20 && ch <= 0x7E) << c.name;
    }
  }
}

TEST(OverridesCache, VersionsAndTrust) {
  hostsigningtest::LogCapture logs;
  OverridesCache cache;
  SignerConfig a;
  cache.apply(a, trusted("{}"), kPath);
  // Identical content again: the single log line shows that it was not loaded a second time.
  cache.apply(a, trusted("{}"), kPath);
  EXPECT_EQ(logs.texts("Settings"), std::vector<std::string>{"Cargando overrides desde settings.json"});

  // A new version is read again and its values used.
  SignerConfig b;
  cache.apply(b, trusted(R"({"Signature":{"TSP":{"Url":"nueva"}}})"), kPath);
  EXPECT_EQ(b.tspUrl, "nueva");
  EXPECT_EQ(logs.texts("Settings").size(), 1u);
  // An empty configuration still gets the value although nothing is logged, so cached values are
  // applied on each call and not just when they are loaded.
  SignerConfig b2;
  cache.apply(b2, trusted(R"({"Signature":{"TSP":{"Url":"nueva"}}})"), kPath);
  EXPECT_EQ(b2.tspUrl, "nueva");
  EXPECT_TRUE(logs.texts("Settings").empty());

  // Untrusted or missing: nothing applied, and the cache forgets.
  for (Kind k : {Kind::Untrusted, Kind::Missing}) {
    SignerConfig c;
    SettingsFileState s;
    s.kind = k;
    cache.apply(c, s, kPath);
    EXPECT_TRUE(c.tspUrl.empty());
    SignerConfig d;
    // The content equals what the cache held before the refusal. The one new log line proves it
    // was forgotten; had it been kept, this call would have been silent.
    cache.apply(d, trusted(R"({"Signature":{"TSP":{"Url":"nueva"}}})"), kPath);
    EXPECT_EQ(d.tspUrl, "nueva");
    EXPECT_EQ(logs.texts("Settings").size(), 1u);
  }

  // Empty or unread content: silent, nothing applied.
  SignerConfig e;
  cache.apply(e, trusted(""), kPath);
  // "{}" differs from the last content loaded, so the silence is due to readOk and not to the
  // cache.
  SettingsFileState unread = trusted("{}");
  unread.readOk = false;
  cache.apply(e, unread, kPath);
  EXPECT_TRUE(e.tspUrl.empty());
  EXPECT_TRUE(logs.texts("Settings").empty());
}

TEST(ApplySettingsOverrides, ReadsTheTrustedFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own settings.json";
  testsupport::IsolatedEnv env;
  env.apply();
  const auto file = env.settingsFile();
  // No settings file exists yet, and that is not an error: the configuration stays as it was.
  SignerConfig none;
  applySettingsOverrides(none);
  EXPECT_TRUE(none.tspUrl.empty());

  std::ofstream(file) << R"({"Signature":{"Certificate":{"PKCS12FilePath":"certs/f.p12"},"TSP":{"Url":"u1"}}})";
  SignerConfig first;
  applySettingsOverrides(first);
  EXPECT_EQ(first.tspUrl, "u1");
  // The relative path lands under env.root(), since settings.json lies directly in that folder.
  EXPECT_EQ(first.pkcs12FilePath, (env.root() / "certs/f.p12").string());

  std::ofstream(file, std::ios::trunc) << R"({"Signature":{"TSP":{"Url":"u2"}}})";
  // Each step starts from a new configuration, so a value can come from that call alone. This one
  // shows that an edit is picked up without a restart.
  SignerConfig second;
  applySettingsOverrides(second);
  EXPECT_EQ(second.tspUrl, "u2");

  // Handed to an ordinary user: no longer an administrator's file.
  ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
  SignerConfig third;
  applySettingsOverrides(third);
  EXPECT_TRUE(third.tspUrl.empty());

  // Root owns the file again, but others may write to it, and that alone is enough to refuse it.
  // The content still holds "u2", so an empty tspUrl can come just from the refusal.
  ASSERT_EQ(chown(file.c_str(), 0, 0), 0);
  std::filesystem::permissions(file, std::filesystem::perms::others_write, std::filesystem::perm_options::add);
  SignerConfig fourth;
  applySettingsOverrides(fourth);
  EXPECT_TRUE(fourth.tspUrl.empty());
}

}  // namespace
