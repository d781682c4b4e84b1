#pragma once
// One X server for the whole test program: the window layer keeps one
// display connection for the life of the process, so every test of a
// program that runs as one process must talk to the same server.

#include <cstdlib>

#include "support/test_env.h"

namespace x11test {

inline testsupport::XvfbServer& sharedXvfb() {
  static testsupport::XvfbServer server;
  setenv("DISPLAY", server.display().c_str(), 1);
  return server;
}

}  // namespace x11test
