#pragma once
// Serve mode: a console server holding the console-owner lock until it ends.

#include <string>

namespace tavora {

inline constexpr const char* kConsoleOwnerMutexName = "Global\\TavoraVedozeNativeHostConsoleOwner";

// Runs serve mode with the requested ws port; returns the exit code.
int runServeMode(int port, const std::string& accessKey);

// Resolves the ports, starts the server and serves until it ends or a stop
// signal arrives. Returns the exit code (0 after serving, 1 when the server
// did not start). Called with the console-owner lock held.
int serveUntilStopped(int port, const std::string& accessKey);

}  // namespace tavora
