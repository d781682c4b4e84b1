#pragma once
// The update diagnostics of the command line; each returns the exit code.

#include <string>

namespace tavora {

int RunUpdateSelfTest();
int RunCheckUpdateSelfTest();
// url empty: the built-in feed's latest.yml.
int RunHttpSelfTest(const std::string& url);

}  // namespace tavora
