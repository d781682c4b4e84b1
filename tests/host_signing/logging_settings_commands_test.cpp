// The logging and settings commands through the router.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/hostlog.h"
#include "host/logging_config.h"
#include "host/native_logger.h"
#include "host/server/message_router.h"
#include "host/server/settings_commands.h"
#include "support/test_env.h"

namespace {

using nlohmann::json;
using namespace tavora;
namespace fs = std::filesystem;

class Commands : public ::testing::Test {
 protected:
  // Without the two display variables the host sees no desktop, which OpenSettingsFile needs for
  // its first request. The log folder is made here because the tests put files straight into it.
  void SetUp() override {
    env_.apply();
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    fs::create_directories(logs());
  }
  // The logger is one instance for the whole process, so a level set through a command would
  // otherwise leak into later tests.
  void TearDown() override { NativeLogger::instance().setLevel("INFO"); }
  fs::path logs() const { return env_.dataDir() / "Logs"; }
  // Takes only the first reply. at(0) throws when a command gave none, so a silent command fails
  // its test.
  json ask(const json& request) { return router_.handleMessage(request).at(0); }
  std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Members are built in this order and destroyed in reverse, so the environment outlives the
  // router that works in it.
  testsupport::IsolatedEnv env_;
  MessageRouter router_;
};

TEST_F(Commands, LogStatsAndCleaning) {
  // 1572864 bytes are 1.5 times 1048576, so the reply must say "1.50". The size is sent as text
  // with two decimals.
  std::ofstream(logs() / "tavora-native-2026-01-02.log") << std::string(1572864, 'x');
  // A file in the same folder that is not a host log: it must add nothing to totalFiles, which
  // stays 1.
  std::ofstream(logs() / "otro.txt") << "no cuenta";
  const json stats = ask({{"type", "getLogStats"}, {"id", 1}});
  EXPECT_EQ(stats, json({{"id", 1},
                         {"type", "logStats"},
                         {"data", {{"totalFiles", 1}, {"totalSizeMB", "1.50"}, {"directory", logs().string()}}}}));

  // Age is judged by modification time here: the file is set eight days back while the date in its
  // name stays the same.
  fs::last_write_time(logs() / "tavora-native-2026-01-02.log", fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
  EXPECT_EQ(ask({{"type", "cleanOldLogs"}}),
            json({{"type", "logsCleaned"}, {"data", {{"success", true}, {"removed", 1}}}}));
  // Even with nothing left to add up, the size keeps its two decimals.
  EXPECT_EQ(ask({{"type", "getLogStats"}})["data"]["totalSizeMB"], "0.00");
}

TEST_F(Commands, RecentLogLineCount) {
  {
    // The inner block closes the stream, so all 2500 lines are on disk before the first request
    // reads them.
    std::ofstream out(logs() / "tavora-native-2026-01-03.log");
    for (int i = 0; i < 2500; ++i) out << "linea " << i << "\n";
  }
  // A missing count, zero, a negative one and one too large for an integer all give 100 lines,
  // while 5000 is cut to 2000. 12.9 is cut to 12, and booleans count as numbers: true asks for 1
  // line, false is 0 and so gives 100.
  struct Case {
    json lines;
    size_t expected;
  } cases[] = {{nullptr, 100}, {0, 100},    {-5, 100},  {5000, 2000}, {12.9, 12},
               {true, 1},      {false, 100}, {1e20, 100}, {2000, 2000}, {1, 1}};
  for (const auto& c : cases) {
    json request = {{"type", "getRecentLogs"}, {"id", 9}};
    // A null case stands for leaving "lines" out altogether. Sending an explicit null is a
    // different request, which throws, as checked at the end.
    if (!c.lines.is_null()) request["lines"] = c.lines;
    const json reply = ask(request);
    EXPECT_EQ(reply["type"], "recentLogs");
    EXPECT_EQ(reply["id"], 9);
    // An assertion that ends the test, since back() on an empty array would be undefined.
    ASSERT_EQ(reply["data"]["logs"].size(), c.expected) << c.lines.dump();
    // The lines returned are the end of the log, oldest first, so the last one written comes last
    // whatever the count.
    EXPECT_EQ(reply["data"]["logs"].back(), "linea 2499");
    EXPECT_FALSE(reply["data"].contains("success"));
  }
  // Unlike the out-of-range numbers, values that are neither number nor boolean are not replaced
  // by the default: the exception leaves handleMessage and reaches the caller.
  for (const json& bad : {json("10"), json::array(), json(nullptr)})
    EXPECT_THROW(ask({{"type", "getRecentLogs"}, {"lines", bad}}), json::type_error) << bad.dump();
}

TEST_F(Commands, SaveLoggingConfig) {
  // Only one member is sent. The others must keep their defaults, both in the reply to
  // getLoggingConfig and in the stored file.
  const json saved = ask({{"type", "saveLoggingConfig"}, {"id", 2}, {"config", {{"nativeLogLevel", "DEBUG"}}}});
  EXPECT_EQ(saved, json({{"id", 2}, {"type", "loggingConfigSaved"}, {"data", {{"success", true}}}}));
  // The new level reaches the running logger at once, with no restart.
  EXPECT_TRUE(NativeLogger::instance().isEnabled(LogLevel::Debug));
  LoggingConfig stored = hostlog::readLoggingConfig();
  EXPECT_EQ(stored.nativeLogLevel, "DEBUG");
  EXPECT_EQ(stored.jsLogLevel, "info");
  EXPECT_TRUE(stored.enableConsole);
  // The file must match the text made from the configuration read back from it, byte for byte, so
  // writing and reading agree on the format.
  EXPECT_EQ(readText(logs() / "logging.json"), hostlog::loggingConfigText(stored));

  // Top-level members when there is no "config" object.
  ask({{"type", "saveLoggingConfig"}, {"jsLogLevel", "warn"}, {"fileLogging", false}});
  // A level the logger does not know is stored, the logger's level kept.
  ask({{"type", "saveLoggingConfig"}, {"config", {{"nativeLogLevel", "VERBOSE"}}}});
  EXPECT_TRUE(NativeLogger::instance().isEnabled(LogLevel::Debug));
  EXPECT_EQ(ask({{"type", "getLoggingConfig"}, {"id", 4}}),
            json({{"id", 4},
                  {"type", "loggingConfig"},
                  {"data",
                   {{"jsLogLevel", "warn"}, {"nativeLogLevel", "VERBOSE"}, {"consoleLogging", true},
                    {"fileLogging", false}}}}));
  EXPECT_EQ(hostlog::readLoggingConfig().nativeLogLevel, "VERBOSE");

  // A wrongly typed member ends the command; what was read before it stays.
  EXPECT_THROW(ask({{"type", "saveLoggingConfig"}, {"config", {{"jsLogLevel", "error"}, {"nativeLogLevel", 3}}}}),
               json::type_error);
  // The members are read in turn into the router's configuration, jsLogLevel before
  // nativeLogLevel. The first is already "error" when the number 3 throws.
  EXPECT_EQ(ask({{"type", "getLoggingConfig"}})["data"]["jsLogLevel"], "error");
  // The exception comes before the file is written, so the file still has "warn" while memory has
  // "error".
  EXPECT_EQ(hostlog::readLoggingConfig().jsLogLevel, "warn");
}

TEST_F(Commands, ResetLoggingConfig) {
  ask({{"type", "saveLoggingConfig"},
       {"config", {{"nativeLogLevel", "ERROR"}, {"jsLogLevel", "debug"}, {"consoleLogging", false}}}});
  // Shows that ERROR really took hold, so that the check after the reset proves a change.
  EXPECT_FALSE(NativeLogger::instance().isEnabled(LogLevel::Info));
  // The reply is the full configuration under the type "loggingConfig", not a bare success as
  // after a save, so the page can show the defaults without asking again.
  EXPECT_EQ(ask({{"type", "resetLoggingConfig"}, {"id", 5}}),
            json({{"id", 5},
                  {"type", "loggingConfig"},
                  {"data",
                   {{"jsLogLevel", "info"}, {"nativeLogLevel", "INFO"}, {"consoleLogging", true},
                    {"fileLogging", true}}}}));
  EXPECT_TRUE(NativeLogger::instance().isEnabled(LogLevel::Info));
  // The reset is stored too; otherwise the old level would come back when the file is next read.
  EXPECT_EQ(hostlog::readLoggingConfig().nativeLogLevel, "INFO");
}

// The cases run in order on one router and build on each other: each expected configuration holds
// what the earlier requests changed. Moving or removing a case changes what the later ones must
// expect.
TEST_F(Commands, SingleLoggingChoices) {
  struct Case {
    json request;
    std::string replyType;
    json config;  // getLoggingConfig's data afterwards
  } cases[] = {
      {{{"type", "setJSLogLevel"}, {"level", "debug"}}, "setJSLogLevelResponse",
       {{"jsLogLevel", "debug"}, {"nativeLogLevel", "INFO"}, {"consoleLogging", true}, {"fileLogging", true}}},
      {{{"type", "setJSLogLevel"}}, "setJSLogLevelResponse",
       {{"jsLogLevel", "debug"}, {"nativeLogLevel", "INFO"}, {"consoleLogging", true}, {"fileLogging", true}}},
      {{{"type", "setNativeLogLevel"}, {"level", "WARN"}}, "setNativeLogLevelResponse",
       {{"jsLogLevel", "debug"}, {"nativeLogLevel", "WARN"}, {"consoleLogging", true}, {"fileLogging", true}}},
      {{{"type", "setLoggingOption"}, {"option", "console"}, {"enabled", false}}, "setLoggingOptionResponse",
       {{"jsLogLevel", "debug"}, {"nativeLogLevel", "WARN"}, {"consoleLogging", false}, {"fileLogging", true}}},
      {{{"type", "setLoggingOption"}, {"option", "file"}}, "setLoggingOptionResponse",
       {{"jsLogLevel", "debug"}, {"nativeLogLevel", "WARN"}, {"consoleLogging", false}, {"fileLogging", true}}},
      {{{"type", "setLoggingOption"}, {"option", "otra"}, {"enabled", false}}, "setLoggingOptionResponse",
       {{"jsLogLevel", "debug"}, {"nativeLogLevel", "WARN"}, {"consoleLogging", false}, {"fileLogging", true}}},
      {{{"type", "setModuleLogLevel"}, {"module", "x"}}, "setModuleLogLevelResponse",
       {{"jsLogLevel", "debug"}, {"nativeLogLevel", "WARN"}, {"consoleLogging", false}, {"fileLogging", true}}},
  };
  // A request without "level", an unknown option and a module level are all answered with success
  // although none of the four members changes. The page therefore cannot tell from the reply
  // whether something was set.
  for (const auto& c : cases) {
    json request = c.request;
    request["id"] = 11;
    EXPECT_EQ(ask(request), json({{"id", 11}, {"type", c.replyType}, {"data", {{"success", true}}}}))
        << c.request.dump();
    // Asks for the configuration after each request, so that a change to the wrong member shows at
    // the case that made it.
    EXPECT_EQ(ask({{"type", "getLoggingConfig"}})["data"], c.config) << c.request.dump();
  }
  EXPECT_FALSE(NativeLogger::instance().isEnabled(LogLevel::Info));
  // The single choices are stored as well, not just kept in memory. The member called
  // consoleLogging in the messages is enableConsole in the structure.
  const LoggingConfig stored = hostlog::readLoggingConfig();
  EXPECT_EQ(stored.nativeLogLevel, "WARN");
  EXPECT_EQ(stored.jsLogLevel, "debug");
  EXPECT_FALSE(stored.enableConsole);
  EXPECT_THROW(ask({{"type", "setJSLogLevel"}, {"level", 3}}), json::type_error);
}

TEST_F(Commands, UnwritableLoggingConfigStillAnswersSuccess) {
  // A plain file in place of the folder makes writing fail even for root, whom permission bits
  // would not stop.
  fs::remove_all(logs());
  std::ofstream(logs().string()) << "a file where the folder should be";
  EXPECT_EQ(ask({{"type", "saveLoggingConfig"}, {"jsLogLevel", "warn"}})["data"]["success"], true);
  // The choice still holds for the running host, because it lives in the router's configuration
  // and not only in the file.
  EXPECT_EQ(ask({{"type", "getLoggingConfig"}})["data"]["jsLogLevel"], "warn");
}

class EffectiveSettings : public Commands {
 protected:
  // Returns false without writing unless the process is root, because a settings file is accepted
  // only with the right owner. Callers skip their test on false. Each call replaces the whole
  // content.
  bool writeSettings(const std::string& content) {
    if (geteuid() != 0) return false;
    std::ofstream(env_.settingsFile(), std::ios::binary | std::ios::trunc) << content;
    return true;
  }
  std::string path() const { return env_.settingsFile().string(); }
};

// A missing file is an ordinary state: only the path and exists=false are reported, with no
// "malformed" member. This needs no root, as nothing is written.
TEST_F(EffectiveSettings, NoFile) {
  EXPECT_EQ(buildEffectiveSettings(), json({{"path", path()}, {"exists", false}}));
  EXPECT_EQ(ask({{"type", "getEffectiveSettings"}, {"id", 2}}),
            json({{"id", 2}, {"type", "effectiveSettings"}, {"data", {{"path", path()}, {"exists", false}}}}));
}

TEST_F(EffectiveSettings, Documents) {
  // This first write only finds out whether the test can run; the loop below replaces the content.
  if (!writeSettings("")) GTEST_SKIP() << "needs root to own settings.json";
  // A password is never sent back: a non-empty text becomes eight asterisks, an empty or missing
  // one stays empty, and the number 5 counts as missing. An empty file is treated as absent, while
  // content that cannot be used is also "malformed". The UTF-16 case gives its length of 6, since
  // a plain literal would end at its first zero byte, after 3.
  struct Case {
    const char* name;
    std::string content;
    json expected;  // without "path"
  } cases[] = {
      {"empty file", "", {{"exists", false}}},
      {"UTF-16", std::string("\xFF\xFE{\0}\0", 6),
       {{"exists", false},
        {"malformed", true},
        {"malformedDetail", "el fichero esta guardado en UTF-16; debe guardarse en UTF-8 (guárdelo como UTF-8 sin BOM)"}}},
      {"array", "[1]",
       {{"exists", false}, {"malformed", true}, {"malformedDetail", "el contenido no es un objeto JSON (debe empezar por '{')"}}},
      {"only TSP password", R"({"Signature":{"TSP":{"Password":"secreto"}}})",
       {{"exists", true},
        {"certificate", {{"pkcs12FilePath", ""}, {"pkcs12Password", ""}}},
        {"tsa", {{"url", ""}, {"user", ""}, {"password", "********"}}},
        {"ocsp", {{"url", ""}, {"user", ""}, {"password", ""}}}}},
      {"everything",
       R"({"Signature":{"Certificate":{"PKCS12FilePath":"certs/f.p12","PKCS12Password":"a"},)"
       R"("TSP":{"Url":"http://t/","User":"tu","Password":5},"OCSP":{"Url":"http://o/","User":"ou","Password":"x"}}})",
       {{"exists", true},
        {"certificate", {{"pkcs12FilePath", "certs/f.p12"}, {"pkcs12Password", "********"}}},
        {"tsa", {{"url", "http://t/"}, {"user", "tu"}, {"password", ""}}},
        {"ocsp", {{"url", "http://o/"}, {"user", "ou"}, {"password", "********"}}}}},
      {"Signature not an object", R"({"Signature":"x"})",
       {{"exists", true},
        {"certificate", {{"pkcs12FilePath", ""}, {"pkcs12Password", ""}}},
        {"tsa", {{"url", ""}, {"user", ""}, {"password", ""}}},
        {"ocsp", {{"url", ""}, {"user", ""}, {"password", ""}}}}},
  };
  for (const auto& c : cases) {
    writeSettings(c.content);
    json expected = c.expected;
    // The path depends on the temporary environment, so it is added here and not in the table.
    expected["path"] = path();
    EXPECT_EQ(buildEffectiveSettings(), expected) << c.name;
  }
}

TEST_F(EffectiveSettings, MalformedDetailIsCleanedParserText) {
  if (!writeSettings("")) GTEST_SKIP() << "needs root to own settings.json";
  // Two ways for the parser to refuse: a trailing comma after a text with a two-byte letter, and a
  // number too large for a double. Both give a library message instead of one of the host's own
  // Spanish texts.
  for (const std::string& content : {std::string("{\"a\": \"\xC3\xB1\",}"), std::string("{\"n\": 1e999}")}) {
    writeSettings(content);
    const json doc = buildEffectiveSettings();
    EXPECT_EQ(doc["exists"], false);
    EXPECT_EQ(doc["malformed"], true);
    const std::string detail = doc["malformedDetail"];
    // rfind with position 0 can match only at the start, so this tests for the prefix.
    EXPECT_EQ(detail.rfind("[json.exception.", 0), 0u) << detail;
    EXPECT_LE(detail.size(), 300u);
    // Only printable ASCII may get through, so neither control characters nor stray bytes of the
    // file end up in the message.
    for (unsigned char ch : detail) EXPECT_TRUE(ch >= 0x20 && ch <= 0x7E) << detail;
  }
}

TEST_F(EffectiveSettings, UntrustedFile) {
  if (!writeSettings(R"({"Signature":{"TSP":{"Password":"secreto"}}})")) GTEST_SKIP() << "needs root";
  // The content is valid JSON and only the owner changes, so the refusal can come from nothing
  // else. It must end the test on failure, as the file would then still belong to root.
  ASSERT_EQ(chown(path().c_str(), 65534, 65534), 0);
  // A refused file is reported as not existing, and none of its sections appear, not even with the
  // password masked.
  EXPECT_EQ(buildEffectiveSettings(),
            json({{"path", path()},
                  {"exists", false},
                  {"untrusted", true},
                  {"malformed", true},
                  {"malformedDetail",
                   "settings.json ignorado: no lo creó un administrador. Un administrador debe volver a crearlo o "
                   "fijar su propietario (sudo chown root:root <ruta> && sudo chmod 644 <ruta>)"}}));
}

TEST_F(EffectiveSettings, WritableFileSaysSoInItsDetail) {
  if (!writeSettings("{}")) GTEST_SKIP() << "needs root";
  // Set explicitly, because the umask normally removes the write bits for others when a file is
  // created. The owner stays root, so the mode alone is the reason given.
  ASSERT_EQ(chmod(path().c_str(), 0666), 0);
  const json doc = buildEffectiveSettings();
  EXPECT_EQ(doc["untrusted"], true);
  EXPECT_EQ(doc["malformedDetail"], "settings.json ignorado: otros usuarios pueden modificarlo (permisos 0666); "
                                    "corríjalo con sudo chmod 644 \"" + path() + "\"");
}

TEST_F(EffectiveSettings, ReloadWritesItsLineAndAnswers) {
  // The log file has to be open before the command runs, since the test looks for the line on
  // disk.
  ASSERT_TRUE(hostlog::init());
  const json reply = ask({{"type", "reloadSettings"}, {"id", 8}});
  EXPECT_EQ(reply, json({{"id", 8}, {"type", "effectiveSettings"}, {"data", {{"path", path()}, {"exists", false}}}}));
  bool found = false;
  // Searches every file in the folder, so the test does not depend on how the current log is
  // named. The line must be on disk by the time the reply arrives, as nothing here flushes the
  // logger.
  for (const auto& e : fs::directory_iterator(logs()))
    if (readText(e.path()).find("[INFO] [Settings] Recarga de settings.json solicitada desde la UI") != std::string::npos)
      found = true;
  EXPECT_TRUE(found);
}

TEST_F(EffectiveSettings, OpenSettingsFile) {
  // SetUp removed both display variables, so no opener is tried and "opened" is "none".
  const json noDesktop = ask({{"type", "openSettingsFile"}, {"id", 1}});
  EXPECT_EQ(noDesktop, json({{"id", 1},
                             {"type", "openSettingsFileResponse"},
                             {"data", {{"success", false}, {"opened", "none"}, {"exists", false}}}}));

  // A desktop whose opener records what it was asked to open.
  const fs::path bin = env_.root() / "bin";
  fs::create_directories(bin);
  const fs::path opened = env_.root() / "opened.txt";
  {
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\necho \"$1\" > '" << opened.string() << "'\n";
  }
  // A file made by a stream has no execute bit, and without it the script could not be started.
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  // Copied into a string before PATH changes, because setenv may invalidate the pointer that
  // getenv returned.
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The script's folder goes first so that it hides any real xdg-open, while the rest of PATH
  // stays for the shell's own needs.
  setenv("PATH", (bin.string() + ":" + oldPath).c_str(), 1);
  setenv("DISPLAY", ":99", 1);

  // With no settings file yet, the folder that would hold it is opened instead, and that counts as
  // success.
  EXPECT_EQ(ask({{"type", "openSettingsFile"}})["data"],
            json({{"success", true}, {"opened", "folder"}, {"exists", false}}));
  // The script writes its first argument and echo adds the newline. Reading it right after the
  // reply works only if the command waits for the opener to finish.
  EXPECT_EQ(readText(opened), env_.root().string() + "\n");

  // Needs no root, unlike writeSettings: opening asks only whether the file exists, not who owns
  // it.
  std::ofstream(env_.settingsFile()) << "{}";
  EXPECT_EQ(ask({{"type", "openSettingsFile"}})["data"], json({{"success", true}, {"opened", "file"}, {"exists", true}}));
  EXPECT_EQ(readText(opened), path() + "\n");

  // An opener that fails.
  {
    std::ofstream script(bin / "xdg-open", std::ios::trunc);
    script << "#!/bin/sh\nexit 3\n";
  }
  // The exit status 3 turns the reply into a failure, yet "exists" stays true because it describes
  // the file and not the opener.
  EXPECT_EQ(ask({{"type", "openSettingsFile"}})["data"], json({{"success", false}, {"opened", "none"}, {"exists", true}}));
  // The environment belongs to the process, so both variables are put back for the tests that
  // follow.
  setenv("PATH", oldPath.c_str(), 1);
  unsetenv("DISPLAY");
}

}  // namespace
