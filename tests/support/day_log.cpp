/*
 * Reads the matching log files afresh on each call, so waiting and counting both see what has been
 * written up to that moment.
 */
#include "support/day_log.h"

#include <filesystem>
#include <thread>

namespace testsupport {

std::string allDayLogs(const IsolatedEnv& env) {
  std::string text;
  std::error_code ec;
  // With the error code given, a missing Logs folder yields an empty range instead of an
  // exception, so a wait may begin before the folder exists.
  for (const auto& e : std::filesystem::directory_iterator(env.dataDir() / "Logs", ec)) {
    if (e.path().filename().string().rfind("tavora-native-", 0) == 0) text += readFile(e.path());
  }
  return text;
}

bool waitForDayLog(const IsolatedEnv& env, const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Looked at before the deadline, so even a zero timeout checks once.
    if (allDayLogs(env).find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

size_t countInDayLogs(const IsolatedEnv& env, const std::string& text) {
  const std::string all = allDayLogs(env);
  size_t n = 0;
  // Steps past the whole match, so "aa" counts twice in "aaaa", not three times.
  for (size_t pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + text.size())) ++n;
  return n;
}

}  // namespace testsupport
