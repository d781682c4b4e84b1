#pragma once
// One page of a headless Chromium driven over its DevTools protocol, so a
// test can read the DOM and call the page's script as a user's browser runs
// it.

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "net_client.h"
#include "support/test_env.h"

namespace servertest {

class DevToolsPage {
 public:
  // Starts the browser on about:blank and attaches to its page; ok() tells
  // whether that worked (error() says why not).
  DevToolsPage();
  ~DevToolsPage();
  bool ok() const { return connected_; }
  const std::string& error() const { return error_; }

  // Runs `source` in every document before the document's own scripts.
  bool addInitScript(const std::string& source);
  bool navigate(const std::string& url);
  // The value of a JavaScript expression (promises awaited); null on error.
  nlohmann::json evaluate(const std::string& expression);
  // Polls `expression` until it is true or the time runs out.
  bool waitFor(const std::string& expression, std::chrono::milliseconds timeout);
  std::string browserErrors();

 private:
  nlohmann::json call(const std::string& method, const nlohmann::json& params);
  testsupport::TempDir profile_;
  std::unique_ptr<testsupport::ChildProcess> browser_;
  RawClient socket_;
  bool connected_ = false;
  int nextId_ = 1;
  std::string error_;
};

}  // namespace servertest
