#include <cstdio>
#include <string>

#include "host/command_line.h"
#include "host/host_settings.h"
#include "host/host_version.h"
#include "host/platform/signals.h"
#include "host/serve_mode.h"
#include "host/selftest_dtucursor.h"
#include "host/selftest_update.h"
#include "host/update/updatecoord.h"

using namespace tavora;

namespace {

int notAvailable(const std::string& what) {
  std::fprintf(stderr, "%s no está disponible en esta compilación.\n", what.c_str());
  std::fflush(stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  platform::ignoreSigpipe();
  platform::makeConsoleLineBuffered();

  std::printf("Tavora Vedoze (host nativo) v%s\n", hostVersion());
  std::fflush(stdout);

  const CommandLine cl = parseCommandLine(argc, argv);
  applyProcessFlags(cl);
  switch (cl.action) {
    case ImmediateAction::None:
      break;
    case ImmediateAction::SelftestDtuCursor:
      return RunDtuCursorSelfTest();
    case ImmediateAction::SelftestUpdate:
      return RunUpdateSelfTest();
    case ImmediateAction::SelftestCheckUpdate:
      return RunCheckUpdateSelfTest();
    case ImmediateAction::SelftestHttp:
      return RunHttpSelfTest(cl.actionArgument.value_or(""));
    default:
      return notAvailable(immediateActionOption(cl.action));
  }

  std::wstring pendingInstaller;
  std::string pendingVersion;
  if (updatecoord::readPendingUpdate(pendingInstaller, pendingVersion)) {
    std::printf("[update] Actualización v%s pendiente; aplicándola antes de arrancar...\n", pendingVersion.c_str());
    std::fflush(stdout);
    if (updatecoord::triggerUpdaterTask()) return 0;
    std::printf("[update] No se pudo disparar la tarea de actualización; arranque normal.\n");
  }

  if (cl.appMode()) return notAvailable("El modo app (--app)");

  platform::installStopSignals();
  return runServeMode(cl.port, accessKey());
}
