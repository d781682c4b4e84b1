/*
 * Checks how parseCommandLine turns argument lists into a CommandLine, and how applyProcessFlags
 * then carries the log levels and the prompt option into process-wide state. Parsing just
 * collects: the log level flag stays as it was until the second call. That state outlives a test,
 * so the tests that apply flags hold a ProcessStateGuard first.
 */
#include "host/command_line.h"

#include <gtest/gtest.h>

#include "host/native_logger.h"
#include "process_state.h"

using namespace tavora;
using A = ImmediateAction;

TEST(CommandLine, OptionsAsTheTableSays) {
  // App mode is what remains when --serve is absent, and --app beats --serve in either order. A
  // value that is not a number gives 0 rather than the default: "abc" makes the port 0, not 8080.
  const struct {
    std::vector<std::string> args;
    int port;
    bool serveMode;
    bool startup;
    uint32_t pid;
    bool forceGdi;
  } cases[] = {
      {{}, 8080, false, false, 0, false},
      {{"--serve"}, 8080, true, false, 0, false},
      {{"--serve", "--app"}, 8080, false, false, 0, false},
      {{"--app", "--serve"}, 8080, false, false, 0, false},
      {{"--port", "9000", "--serve"}, 9000, true, false, 0, false},
      {{"--serve", "--port"}, 8080, true, false, 0, false},        // value missing: ignored
      {{"--port", "abc"}, 0, false, false, 0, false},               // atoi
      {{"--port", "1", "--port", "2"}, 2, false, false, 0, false},  // last wins
      {{"--replace-pid", "1234", "--startup"}, 8080, false, true, 1234, false},
      {{"--replace-pid", "x12"}, 8080, false, false, 0, false},
      {{"--force-gdi", "--Serve", "serve", "--port=9000"}, 8080, false, false, 0, true},  // no near matches
      {{"--port", "--serve"}, 0, false, false, 0, false},  // a value is the next argument, whatever it is
  };
  for (const auto& c : cases) {
    const CommandLine cl = parseCommandLine(c.args);
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    EXPECT_EQ(c.port, cl.port) << label;
    EXPECT_EQ(c.serveMode, cl.serveMode()) << label;
    EXPECT_EQ(!c.serveMode, cl.appMode()) << label;
    EXPECT_EQ(c.startup, cl.startup) << label;
    EXPECT_EQ(c.pid, cl.replacePid) << label;
    EXPECT_EQ(c.forceGdi, cl.forceGdi) << label;
    EXPECT_EQ(A::None, cl.action) << label;
  }
}

TEST(CommandLine, ImmediateOptionsStopParsing) {
  // Parsing ends at the first immediate option. In --serve --apply-update --app the serve flag is
  // already set and --app is not reached; in --startup --selftest-stu --serve the last option is
  // not read. Some take the next argument as their own, whatever it looks like: --selftest-datadir
  // --serve yields "--serve" as the argument.
  const struct {
    std::vector<std::string> args;
    A action;
    std::optional<std::string> argument;
    bool serve;
  } cases[] = {
      {{"--selftest-certs"}, A::SelftestCerts, {}, false},
      {{"--startup", "--selftest-stu", "--serve"}, A::SelftestStu, {}, false},
      {{"--selftest-dtucursor"}, A::SelftestDtuCursor, {}, false},
      {{"--selftest-autostartup"}, A::SelftestAutoStartup, {}, false},
      {{"--selftest-update"}, A::SelftestUpdate, {}, false},
      {{"--selftest-checkupdate"}, A::SelftestCheckUpdate, {}, false},
      {{"--selftest-datadir"}, A::SelftestDataDir, {}, false},
      {{"--selftest-datadir", "--serve"}, A::SelftestDataDir, "--serve", false},
      {{"--selftest-logging"}, A::SelftestLogging, {}, false},
      {{"--selftest-eventsink"}, A::SelftestEventSink, {}, false},
      {{"--selftest-http"}, A::SelftestHttp, {}, false},
      {{"--selftest-http", "https://x.example/a"}, A::SelftestHttp, "https://x.example/a", false},
      {{"--serve", "--apply-update", "--app"}, A::ApplyUpdate, {}, true},
      {{"--remove-legacy-electron"}, A::RemoveLegacyElectron, {}, false},
  };
  for (const auto& c : cases) {
    const CommandLine cl = parseCommandLine(c.args);
    EXPECT_EQ(c.action, cl.action) << c.args[0];
    EXPECT_EQ(c.argument, cl.actionArgument) << c.args[0];
    EXPECT_EQ(c.serve, cl.serve) << c.args[0];
    EXPECT_FALSE(cl.app);
  }
  EXPECT_STREQ("--selftest-http", immediateActionOption(A::SelftestHttp));
}

TEST(CommandLine, LogLevelAndLegacyPromptFlags) {
  ProcessStateGuard restore;
  const CommandLine cl =
      parseCommandLine(std::vector<std::string>{"--log-level", "debug", "--no-legacy-prompt", "--log-level", "bogus"});
  // Parsing keeps both values in order without judging them. On applying, "debug" sets the level
  // and "bogus" leaves it there.
  EXPECT_EQ((std::vector<std::string>{"debug", "bogus"}), cl.logLevels);
  EXPECT_FALSE(logLevelFromCommandLine);
  applyProcessFlags(cl);
  // The unknown name changes nothing, but the flag is set all the same.
  EXPECT_EQ("DEBUG", NativeLogger::instance().levelName());
  EXPECT_TRUE(logLevelFromCommandLine);
  EXPECT_TRUE(legacyPromptDisabled.load());
}

TEST(CommandLine, LogLevelWithoutValueIsIgnored) {
  ProcessStateGuard restore;
  const CommandLine cl = parseCommandLine(std::vector<std::string>{"--serve", "--log-level"});
  // An option without its value adds no entry, and with an empty list the flag stays false.
  EXPECT_TRUE(cl.logLevels.empty());
  applyProcessFlags(cl);
  EXPECT_FALSE(logLevelFromCommandLine);
}
