#pragma once
// The DTU cursor guard's diagnostic: the setting and the monitor table.

namespace tavora {

// Prints to standard output; the exit code.
int RunDtuCursorSelfTest();

}  // namespace tavora
