#pragma once
// Runs a helper program by its absolute path (never through PATH) and
// collects its standard output, with a bound on time and on output size.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace tavora::platform {

struct ProgramResult {
  bool started = false;
  bool timedOut = false;      // killed when the time ran out
  int exitCode = -1;          // -1 unless it exited normally
  std::string out;            // standard output, at most maxOutput bytes
  bool outTruncated = false;  // more than maxOutput bytes were written
};

// Standard input and error go to /dev/null; the child gets only its
// standard streams. A relative path is refused (started stays false).
ProgramResult runProgram(const std::string& absolutePath, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout, size_t maxOutput);

}  // namespace tavora::platform
