#pragma once

namespace tavora {

// --selftest-autostartup: the decision table and the real state, changing
// nothing. Exit code 0.
int RunAutoStartupSelfTest();

}  // namespace tavora
