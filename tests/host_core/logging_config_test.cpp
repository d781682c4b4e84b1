/*
 * Checks how logging settings are stored in and read from logging.json, and how the stored native
 * level is applied to the process logger. Settings are written through a temporary file and read
 * back field by field, with defaults filling in whatever is absent or has the wrong type. The
 * fixture creates the log folder itself, so a test can place a file there without first starting
 * the log.
 */
#include "host/logging_config.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "host/command_line.h"
#include "host/hostlog.h"
#include "host/native_logger.h"
#include "support/test_env.h"

using namespace tavora;
namespace fs = std::filesystem;

namespace {
class LoggingConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.apply();
    fs::create_directories(logs());
  }
  fs::path logs() const { return env_.dataDir() / "Logs"; }
  // Returns the lines of the Logging category without their time stamp. The first "] [" is where
  // the stamp ends, and adding 2 lands on the bracket that opens "[INFO]". Only the last 100 log
  // lines are searched.
  std::vector<std::string> loggingLines() {
    std::vector<std::string> out;
    for (const auto& l : hostlog::readRecentLines(100)) {
      if (l.find("[Logging]") != std::string::npos) out.push_back(l.substr(l.find("] [") + 2));
    }
    return out;
  }
  testsupport::IsolatedEnv env_;
};

// The comparison is byte for byte, so key order, the two-space indent, the unaccented "modulos"
// and the final line feed are all part of the expected output.
const char* kDefaultsText =
    "{\n"
    "  \"description\": {\n"
    "    \"enableConsole\": \"Mostrar logs en consola\",\n"
    "    \"enableFile\": \"Guardar logs en archivo\",\n"
    "    \"jsLogLevel\": \"Nivel de log para JavaScript: debug, info, warn, error\",\n"
    "    \"nativeLogLevel\": \"Nivel de log para modulos nativos (C++): DEBUG, INFO, WARN, ERROR\"\n"
    "  },\n"
    "  \"enableConsole\": true,\n"
    "  \"enableFile\": true,\n"
    "  \"jsLogLevel\": \"info\",\n"
    "  \"nativeLogLevel\": \"INFO\"\n"
    "}\n";
}  // namespace

TEST_F(LoggingConfigTest, DefaultsAreWrittenByteForByteAndReadBack) {
  ASSERT_TRUE(hostlog::writeLoggingConfig(LoggingConfig{}));
  EXPECT_EQ(kDefaultsText, testsupport::readFile(logs() / "logging.json"));
  EXPECT_FALSE(fs::exists(logs() / "logging.json.tmp"));
  const LoggingConfig c = hostlog::readLoggingConfig();
  EXPECT_EQ("INFO", c.nativeLogLevel);
  EXPECT_EQ("info", c.jsLogLevel);
  EXPECT_TRUE(c.enableConsole);
  EXPECT_TRUE(c.enableFile);
}

TEST_F(LoggingConfigTest, NonAsciiIsWrittenUnescaped) {
  LoggingConfig c;
  // This is not one of the listed levels, yet it must survive the round trip: jsLogLevel is stored
  // and returned without being checked.
  c.jsLogLevel = "depuración";
  c.enableFile = false;
  ASSERT_TRUE(hostlog::writeLoggingConfig(c));
  const std::string text = testsupport::readFile(logs() / "logging.json");
  EXPECT_NE(std::string::npos, text.find("\"jsLogLevel\": \"depuración\""));
  EXPECT_EQ("depuración", hostlog::readLoggingConfig().jsLogLevel);
  EXPECT_FALSE(hostlog::readLoggingConfig().enableFile);
}

TEST_F(LoggingConfigTest, ReadingAcceptsAliasesAndIgnoresBadShapes) {
  // The enable names win over their aliases, but only when they hold a real boolean: "no" lets
  // consoleLogging decide, and 0 does not count as false. A field of the wrong type is ignored on
  // its own, while an array at the top level, a comment, truncated text or an empty file gives all
  // the defaults. The level keeps its stored spelling, as "debug" shows.
  const struct {
    std::string text;
    std::string native;
    bool console, file;
  } cases[] = {
      {R"({"consoleLogging": false})", "INFO", false, true},
      {R"({"enableConsole": "no", "consoleLogging": false})", "INFO", false, true},
      {R"({"enableConsole": true, "consoleLogging": false})", "INFO", true, true},
      {R"({"fileLogging": false, "nativeLogLevel": "debug"})", "debug", true, false},
      {R"({"nativeLogLevel": 3, "enableFile": 0})", "INFO", true, true},
      {R"([{"nativeLogLevel": "ERROR"}])", "INFO", true, true},
      {"{\"nativeLogLevel\": \"ERROR\" /* c */}", "INFO", true, true},
      {"{\"nativeLogLevel\": ", "INFO", true, true},
      {"", "INFO", true, true},
  };
  for (const auto& c : cases) {
    testsupport::writeFile(logs() / "logging.json", c.text);
    const LoggingConfig got = hostlog::readLoggingConfig();
    EXPECT_EQ(c.native, got.nativeLogLevel) << c.text;
    EXPECT_EQ(c.console, got.enableConsole) << c.text;
    EXPECT_EQ(c.file, got.enableFile) << c.text;
  }
}

TEST_F(LoggingConfigTest, SecondaryCopyOnlyWhenPrimaryCannotBeOpened) {
  // The log folder has no logging.json yet, so the copy one level up is used.
  testsupport::writeFile(env_.dataDir() / "logging.json", R"({"nativeLogLevel": "WARN"})");
  EXPECT_EQ("WARN", hostlog::readLoggingConfig().nativeLogLevel);
  testsupport::writeFile(logs() / "logging.json", "not json");  // malformed primary: defaults, no fallback
  EXPECT_EQ("INFO", hostlog::readLoggingConfig().nativeLogLevel);
}

TEST_F(LoggingConfigTest, FailedWriteKeepsTheOldFile) {
  // Something no file can be renamed over: the write fails and leaves it,
  // and no temporary file behind.
  fs::create_directory(logs() / "logging.json");
  // The child keeps the directory from being empty, and finding its text unchanged afterwards
  // shows that nothing was deleted to make room.
  testsupport::writeFile(logs() / "logging.json" / "keep", "{\"nativeLogLevel\": \"ERROR\"}");
  LoggingConfig c;
  c.nativeLogLevel = "DEBUG";
  EXPECT_FALSE(hostlog::writeLoggingConfig(c));
  EXPECT_EQ("{\"nativeLogLevel\": \"ERROR\"}", testsupport::readFile(logs() / "logging.json" / "keep"));
  for (const auto& e : fs::directory_iterator(logs())) {
    EXPECT_EQ(std::string::npos, e.path().filename().string().find(".tmp")) << e.path();
  }
}

TEST_F(LoggingConfigTest, RestoreNativeLevel) {
  ASSERT_TRUE(hostlog::init());
  NativeLogger& log = NativeLogger::instance();
  // A line is logged only when the level really changes, and it carries the normalized name:
  // "warning" over ERROR logs WARN. An unknown name leaves the level alone. The line is tagged
  // INFO but is expected even when the level ends at WARN, so the native level does not filter it.
  const struct {
    const char* stored;
    const char* before;
    const char* after;
    bool logged;
  } cases[] = {
      {"debug", "INFO", "DEBUG", true},
      {"INFO", "INFO", "INFO", false},
      {"verbose", "WARN", "WARN", false},
      {"warning", "ERROR", "WARN", true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(log.setLevel(c.before));
    testsupport::writeFile(logs() / "logging.json", std::string("{\"nativeLogLevel\": \"") + c.stored + "\"}");
    // The log keeps growing from row to row, so each row compares against its own starting count.
    const size_t linesBefore = loggingLines().size();
    hostlog::restoreNativeLevel();
    EXPECT_EQ(c.after, log.levelName()) << c.stored;
    const auto lines = loggingLines();
    EXPECT_EQ(linesBefore + (c.logged ? 1 : 0), lines.size()) << c.stored;
    if (c.logged) {
      EXPECT_EQ(std::string("[INFO] [Logging] Nivel de log nativo restaurado de logging.json: ") + c.after,
                lines.back());
    }
  }
  // A level from the command line is not replaced.
  ASSERT_TRUE(log.setLevel("ERROR"));
  logLevelFromCommandLine = true;
  testsupport::writeFile(logs() / "logging.json", R"({"nativeLogLevel": "DEBUG"})");
  hostlog::restoreNativeLevel();
  EXPECT_EQ("ERROR", log.levelName());
  // The flag is process-wide and this fixture does not restore it. Left set, it would make later
  // calls to restoreNativeLevel keep the current level.
  logLevelFromCommandLine = false;
}
