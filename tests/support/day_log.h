#pragma once
// Reading the host's daily log files of an isolated environment.

#include <chrono>
#include <string>

#include "support/test_env.h"

namespace testsupport {

// Every "tavora-native-*.log" of the environment's Logs folder, joined.
std::string allDayLogs(const IsolatedEnv& env);
// Waits until the day logs hold `text` (true) or the time runs out.
bool waitForDayLog(const IsolatedEnv& env, const std::string& text, std::chrono::milliseconds timeout);
// How often `text` occurs in the day logs.
size_t countInDayLogs(const IsolatedEnv& env, const std::string& text);

}  // namespace testsupport
