#pragma once
// Waiting for another process and starting a new instance of a program.

#include <cstdint>
#include <string>
#include <vector>

namespace tavora::platform {

enum class ProcessWaitResult { NotFound, Ended, TimedOut, Failed };
// Waits (through a pidfd) until the process ends or timeoutMs passes.
ProcessWaitResult waitForProcessExit(uint32_t pid, uint32_t timeoutMs);

// Starts a program detached from this one: a session of its own, the
// standard streams on /dev/null, the working folder given (none: ours).
// True with its pid; false with the errno of the failure.
bool startDetached(const std::string& path, const std::vector<std::string>& args, const std::string& workingFolder,
                   uint32_t& pid, int& error);

uint32_t currentProcessId();

}  // namespace tavora::platform
