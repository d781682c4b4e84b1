/*
 * Starts the host process and picks one of three paths. An immediate action from the command line
 * runs alone and its result becomes the exit code; otherwise a pending update may take over the
 * start, and after that the host runs either as a tray application with a message loop or in serve
 * mode. Process-wide flags are applied before the choice, so they hold for the self-tests too.
 */
#include <cstdio>
#include <string>

#include "host/command_line.h"
#include "host/devices/tablet_services.h"
#include "host/host_settings.h"
#include "host/host_version.h"
#include "host/hostlog.h"
#include "host/orchestrator.h"
#include "host/platform/windowing/message_loop.h"
#include "host/platform/signals.h"
#include "host/serve_mode.h"
#include "host/selftest_autostartup.h"
#include "host/selftest_dtucursor.h"
#include "host/selftest_update.h"
#include "host/selftests.h"
#include "host/update/start_update.h"
#include "host/update/updatecoord.h"

using namespace tavora;

namespace {

int selfTestStu() {
  const std::vector<std::string> ids = listStuDeviceIds();
  std::printf("[selftest-stu] Tabletas Wacom STU detectadas: %zu\n", ids.size());
  for (const std::string& id : ids) std::printf("  - id=%s\n", id.c_str());
  std::fflush(stdout);
  return 0;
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
    case ImmediateAction::SelftestStu:
      return selfTestStu();
    case ImmediateAction::SelftestDtuCursor:
      return RunDtuCursorSelfTest();
    case ImmediateAction::SelftestUpdate:
      return RunUpdateSelfTest();
    case ImmediateAction::SelftestCheckUpdate:
      return RunCheckUpdateSelfTest();
    case ImmediateAction::SelftestCerts:
      return RunCertsSelfTest();
    case ImmediateAction::SelftestDataDir:
      // A missing argument reaches the self-test as an empty string.
      return RunDataDirSelfTest(cl.actionArgument.value_or(""));
    case ImmediateAction::SelftestLogging:
      return RunLoggingSelfTest();
    case ImmediateAction::SelftestEventSink:
      return RunEventSinkSelfTest();
    case ImmediateAction::SelftestHttp:
      return RunHttpSelfTest(cl.actionArgument.value_or(""));
    case ImmediateAction::SelftestAutoStartup:
      return RunAutoStartupSelfTest();
    case ImmediateAction::ApplyUpdate:
      return updatecoord::applyPendingUpdate();
    case ImmediateAction::RemoveLegacyElectron:
      hostlog::init();
      // A failed removal shows up as exit code 1; the log is opened first because this path skips
      // the orchestrator's start-up.
      return removeLegacyElectronHost().failed > 0 ? 1 : 0;
  }

  // True means the update has taken over, so this process leaves before it claims a port or a
  // window.
  if (updatecoord::startPendingUpdateAtStart()) return 0;

  if (cl.appMode()) {
    // A stop signal ends the message loop, so the usual teardown runs.
    const win::DWORD uiThread = win::GetCurrentThreadId();
    platform::alsoStopOnHangup();
    // The thread id is taken on the thread that will run the loop, since WM_QUIT has to land in
    // that thread's queue.
    platform::setStopHandler([uiThread] { win::PostThreadMessage(uiThread, win::WM_QUIT, 0, 0); });
    HostOrchestrator orchestrator(cl.port, "127.0.0.1", accessKey(), cl.forceGdi, carriedArguments(cl));
    const int code = orchestrator.run(cl.startup, cl.replacePid);
    // After the loop has ended nothing reads that queue, so a later signal gets an empty handler
    // while the orchestrator is torn down.
    platform::setStopHandler([] {});
    return code;
  }

  platform::installStopSignals();
  return runServeMode(cl.port, accessKey());
}
