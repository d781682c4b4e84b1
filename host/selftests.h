#pragma once
// Console diagnostics of the host's own core; each returns the exit code.

#include <string>

namespace tavora {

int RunCertsSelfTest();
int RunDataDirSelfTest(const std::string& directory);
int RunLoggingSelfTest();
int RunEventSinkSelfTest();

}  // namespace tavora
