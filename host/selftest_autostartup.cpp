/*
 * Prints what the auto-start decision gives for the 16 combinations of its four inputs, then for
 * the state read from this machine. It only reads and prints, and returns 0 whatever the decisions
 * are.
 */
#include "host/selftest_autostartup.h"

#include <cstdio>
#include <string>

#include "host/update/auto_start.h"

namespace tavora {

namespace {

void line(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string described(const AutoStartDecision& d) {
  return std::string(autoStartActionWord(d.action)) + " (" + d.reason + ")";
}

}  // namespace

int RunAutoStartupSelfTest() {
  line("[selftest-autostartup] Tabla (userOptedOut,policy,hklmRun,hkcuRun) -> accion:");
  for (int bits = 0; bits < 16; ++bits) {
    // The highest bit is the first column: 10 is 1010, so the user opted out and the machine value
    // is present.
    const bool optedOut = bits & 8, policy = bits & 4, hklm = bits & 2, hkcu = bits & 1;
    std::string row = "  ";
    for (bool b : {optedOut, policy, hklm, hkcu}) row += b ? '1' : '0';
    line(row + " -> " + described(decideAutoStart(optedOut, policy, hklm, hkcu)));
  }
  const bool policy = isAutoStartDisabledByPolicy(), hklm = isMachineRunValuePresent(), hkcu = isUserRunValuePresent();
  // The opt-out is passed as false here, not read.
  line(std::string("[selftest-autostartup] Estado real: policy=") + (policy ? "1" : "0") + " hklmRun=" +
       (hklm ? "1" : "0") + " hkcuRun=" + (hkcu ? "1" : "0") + " -> decision=" +
       described(decideAutoStart(false, policy, hklm, hkcu)) + " [DRY-RUN]");
  return 0;
}

}  // namespace tavora
