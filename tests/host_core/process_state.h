#pragma once
// The process-wide state the host_core tests change, put back when a test
// ends, so that they pass alike whether each runs in a process of its own
// or all share one.

#include <string>

#include "host/command_line.h"
#include "host/hostlog.h"
#include "host/native_logger.h"

class ProcessStateGuard {
 public:
  ProcessStateGuard()
      : level_(tavora::NativeLogger::instance().levelName()),
        levelFromCommandLine_(tavora::logLevelFromCommandLine),
        legacyPromptDisabled_(tavora::legacyPromptDisabled.load()) {
    tavora::hostlog::resetForTesting();
  }
  ~ProcessStateGuard() {
    tavora::NativeLogger& log = tavora::NativeLogger::instance();
    log.flush();
    log.setSink({});
    log.setLevel(level_);
    tavora::hostlog::resetForTesting();
    tavora::logLevelFromCommandLine = levelFromCommandLine_;
    tavora::legacyPromptDisabled = legacyPromptDisabled_;
  }
  ProcessStateGuard(const ProcessStateGuard&) = delete;
  ProcessStateGuard& operator=(const ProcessStateGuard&) = delete;

 private:
  std::string level_;
  bool levelFromCommandLine_;
  bool legacyPromptDisabled_;
};
