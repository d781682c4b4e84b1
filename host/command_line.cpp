/*
 * Turns the arguments into a CommandLine value and keeps reading apart from acting. Both parse
 * overloads only fill the struct; applyProcessFlags is the step that writes the two globals and
 * the logger's level. One table links each immediate option's text to its action and is searched
 * in both directions. carriedArguments runs the other way, from a parsed struct back to arguments
 * that parse to the same port and log levels.
 */
#include "host/command_line.h"

#include <cstdlib>

#include "host/native_logger.h"

namespace tavora {

bool logLevelFromCommandLine = false;
std::atomic<bool> legacyPromptDisabled{false};

namespace {

struct ImmediateOption {
  const char* name;
  ImmediateAction action;
  bool takesOptionalArgument;
};

// None has no row here, so immediateActionOption answers an empty string for it. A new action
// needs a row, or parsing cannot produce it.
constexpr ImmediateOption kImmediate[] = {
    {"--selftest-certs", ImmediateAction::SelftestCerts, false},
    {"--selftest-stu", ImmediateAction::SelftestStu, false},
    {"--selftest-dtucursor", ImmediateAction::SelftestDtuCursor, false},
    {"--selftest-autostartup", ImmediateAction::SelftestAutoStartup, false},
    {"--selftest-update", ImmediateAction::SelftestUpdate, false},
    {"--selftest-checkupdate", ImmediateAction::SelftestCheckUpdate, false},
    {"--selftest-datadir", ImmediateAction::SelftestDataDir, true},
    {"--selftest-logging", ImmediateAction::SelftestLogging, false},
    {"--selftest-eventsink", ImmediateAction::SelftestEventSink, false},
    {"--selftest-http", ImmediateAction::SelftestHttp, true},
    {"--apply-update", ImmediateAction::ApplyUpdate, false},
    {"--remove-legacy-electron", ImmediateAction::RemoveLegacyElectron, false},
};

}  // namespace

const char* immediateActionOption(ImmediateAction a) {
  for (const auto& o : kImmediate) {
    if (o.action == a) return o.name;
  }
  return "";
}

// Options met before an immediate one keep their effect, and those after it are not read. For
// example, "--app --selftest-http x --serve" gives app true, the SelftestHttp action with argument
// "x", and serve false.
CommandLine parseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  const size_t n = args.size();
  for (size_t i = 0; i < n; ++i) {
    const std::string& a = args[i];
    const bool hasNext = i + 1 < n;
    bool immediate = false;
    for (const auto& o : kImmediate) {
      if (a == o.name) {
        cl.action = o.action;
        if (o.takesOptionalArgument && hasNext) cl.actionArgument = args[i + 1];
        immediate = true;
        break;
      }
    }
    if (immediate) break;
    if (a == "--app") {
      cl.app = true;
    } else if (a == "--no-legacy-prompt") {
      cl.noLegacyPrompt = true;
    } else if (a == "--serve") {
      cl.serve = true;
    } else if (a == "--startup") {
      cl.startup = true;
    } else if (a == "--replace-pid" && hasNext) {
      // The ++i consumes the value, so it is not matched as an option in the next round. When the
      // value is missing, hasNext is false and the option is ignored like an unknown one.
      cl.replacePid = static_cast<uint32_t>(std::strtoul(args[++i].c_str(), nullptr, 10));
    } else if (a == "--port" && hasNext) {
      // Text without leading digits gives 0, so "--port --serve" yields port 0 and leaves serve
      // false.
      cl.port = std::atoi(args[++i].c_str());
      // Tells an explicit 8080 from the default 8080; only the explicit one is carried to a new
      // instance.
      cl.portGiven = true;
    } else if (a == "--force-gdi") {
      cl.forceGdi = true;
    } else if (a == "--log-level" && hasNext) {
      cl.logLevels.push_back(args[++i]);
    }
  }
  return cl;
}

std::vector<std::string> carriedArguments(const CommandLine& cl) {
  std::vector<std::string> out;
  if (cl.portGiven) out.insert(out.end(), {"--port", std::to_string(cl.port)});
  for (const auto& level : cl.logLevels) out.insert(out.end(), {"--log-level", level});
  return out;
}

CommandLine parseCommandLine(int argc, char** argv) {
  std::vector<std::string> args;
  // Starts at 1 because argv[0] is not an option. A null entry becomes an empty string, which
  // matches no option but keeps the positions of the others.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  return parseCommandLine(args);
}

// Sets the globals but does not clear them: a later call with a CommandLine lacking these options
// undoes nothing.
void applyProcessFlags(const CommandLine& cl) {
  for (const auto& level : cl.logLevels) {
    NativeLogger::instance().setLevel(level);
    logLevelFromCommandLine = true;
  }
  if (cl.noLegacyPrompt) legacyPromptDisabled.exchange(true);
}

}  // namespace tavora
