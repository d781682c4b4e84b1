#pragma once
// Captures what the process logger delivers, for checking log lines.

#include <mutex>
#include <string>
#include <vector>

#include "host/native_logger.h"

namespace hostsigningtest {

struct LoggedLine {
  tavora::LogLevel level;
  std::string text;
  std::string category;
};

class LogCapture {
 public:
  explicit LogCapture(const char* level = "TRACE") {
    // Records of earlier code still on their way belong to no capture.
    tavora::NativeLogger::instance().flush();
    tavora::NativeLogger::instance().setLevel(level);
    tavora::NativeLogger::instance().setSink(
        [this](tavora::LogLevel l, const std::string& m, const std::string& c, const std::string&) {
          std::lock_guard<std::mutex> hold(mu_);
          lines_.push_back({l, m, c});
        });
  }
  ~LogCapture() {
    tavora::NativeLogger::instance().flush();
    tavora::NativeLogger::instance().setSink(nullptr);
    tavora::NativeLogger::instance().setLevel("INFO");
  }
  std::vector<LoggedLine> take() {
    tavora::NativeLogger::instance().flush();
    std::lock_guard<std::mutex> hold(mu_);
    std::vector<LoggedLine> out;
    out.swap(lines_);
    return out;
  }
  // Texts of one category, in order.
  std::vector<std::string> texts(const std::string& category) {
    std::vector<std::string> out;
    for (const auto& l : take())
      if (l.category == category) out.push_back(l.text);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<LoggedLine> lines_;
};

}  // namespace hostsigningtest
