#pragma once
// The host's command line. Options are whole, case-sensitive arguments; a
// value is always the next argument; unknown arguments are ignored.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavora {

// Set by --log-level (accepted or not): logging.json's level is not applied.
extern bool logLevelFromCommandLine;
// Set by --no-legacy-prompt: the older-installation detection asks nothing.
extern std::atomic<bool> legacyPromptDisabled;

// Options that act at once: parsing stops where they are met.
enum class ImmediateAction {
  None,
  SelftestCerts,
  SelftestStu,
  SelftestDtuCursor,
  SelftestAutoStartup,
  SelftestUpdate,
  SelftestCheckUpdate,
  SelftestDataDir,
  SelftestLogging,
  SelftestEventSink,
  SelftestHttp,
  ApplyUpdate,
  RemoveLegacyElectron,
};

struct CommandLine {
  int port = 8080;
  bool portGiven = false;
  bool app = false;
  bool serve = false;
  bool startup = false;
  bool forceGdi = false;
  uint32_t replacePid = 0;
  // Every --log-level value, in order (each is applied as it is met).
  std::vector<std::string> logLevels;
  bool noLegacyPrompt = false;
  ImmediateAction action = ImmediateAction::None;
  // --selftest-datadir / --selftest-http: the next argument, whatever it is.
  std::optional<std::string> actionArgument;

  bool serveMode() const { return serve && !app; }
  bool appMode() const { return !serveMode(); }
};

// Pure parse: no side effects.
CommandLine parseCommandLine(const std::vector<std::string>& args);
CommandLine parseCommandLine(int argc, char** argv);
// Applies what the command line sets process-wide: NativeLogger's level for
// each --log-level (result ignored), logLevelFromCommandLine and
// legacyPromptDisabled.
void applyProcessFlags(const CommandLine& cl);

// --port and every --log-level as given, for a new instance of the host.
std::vector<std::string> carriedArguments(const CommandLine& cl);

// The option text of an immediate action ("--selftest-certs", ...).
const char* immediateActionOption(ImmediateAction a);

}  // namespace tavora
