/*
 * Starts a headless Chromium with its own profile, finds the debugging port it chose, asks over
 * HTTP for the page's WebSocket path and then drives that page with JSON commands. After the
 * handshake, all commands go through call(), which sends one request and reads until its reply
 * arrives. A failed start leaves connected_ false and error_ set, and every later command then
 * returns at once as a failure.
 */
#include "devtools_page.h"

#include <csignal>
#include <fstream>
#include <thread>

#include "support/chromium.h"

namespace servertest {
namespace {

using nlohmann::json;

constexpr auto kStartLimit = std::chrono::seconds(60);

// The DevTools port the browser chose, from the file it writes.
int readActivePort(const std::filesystem::path& profile) {
  std::ifstream in(profile / "DevToolsActivePort");
  int port = 0;
  // A file that is absent or still empty also ends here: 0 means "not yet", and the constructor
  // polls again.
  if (!(in >> port)) return 0;
  return port;
}

// Returns what follows the first blank line, without looking at the status. A failed connection
// gives an empty string, which does not parse as JSON, so the constructor's loop simply tries
// again.
std::string httpGet(int port, const std::string& path) {
  RawClient c;
  if (!c.connect(port)) return {};
  c.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n");
  const std::string all = c.readAll(std::chrono::seconds(10));
  const size_t body = all.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : all.substr(body + 4);
}

}  // namespace

DevToolsPage::DevToolsPage() {
  // Port 0 lets the browser pick a free port, so several tests can run side by side.
  browser_ = std::make_unique<testsupport::ChildProcess>(
      testsupport::chromiumArgs(profile_, "about:blank", {"--remote-debugging-port=0"}));
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  int port = 0;
  std::string wsPath;
  while (std::chrono::steady_clock::now() < deadline && wsPath.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (port == 0) port = readActivePort(profile_.path());
    if (port == 0) continue;
    // With exceptions off, bad JSON gives a discarded value, which is no array.
    const auto list = nlohmann::json::parse(httpGet(port, "/json/list"), nullptr, false);
    if (!list.is_array()) continue;
    for (const auto& target : list) {
      if (target.value("type", "") != "page") continue;
      const std::string url = target.value("webSocketDebuggerUrl", "");
      const size_t slash = url.find("/devtools/");
      if (slash != std::string::npos) wsPath = url.substr(slash);
      // Only the first page target counts; if it has no usable URL, wsPath stays empty and the
      // list is fetched again.
      break;
    }
  }
  if (wsPath.empty()) {
    error_ = "no DevTools page target: " + browser_->errSoFar();
    return;
  }
  connected_ = socket_.wsHandshake(port, wsPath);
  if (!connected_) {
    error_ = "DevTools handshake failed";
    return;
  }
  // Scripts for new documents take effect only with the page domain on.
  if (!call("Page.enable", json::object()).is_object()) {
    connected_ = false;
    error_ = "Page.enable failed";
  }
}

// profile_ is declared before browser_, so its directory is destroyed only after the browser has
// been stopped here.
DevToolsPage::~DevToolsPage() {
  socket_.close();
  if (browser_) browser_->stop(SIGKILL, std::chrono::seconds(10));
}

nlohmann::json DevToolsPage::call(const std::string& method, const nlohmann::json& params) {
  if (!connected_) return nullptr;
  const int id = nextId_++;
  nlohmann::json request = {{"id", id}, {"method", method}, {"params", params}};
  if (!socket_.sendFrame(0x1, request.dump())) return nullptr;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto frame = socket_.readFrame(std::chrono::seconds(30));
    if (!frame.ok) return nullptr;
    if (frame.opcode != 0x1) continue;
    auto message = nlohmann::json::parse(frame.payload, nullptr, false);
    // Events carry no id and read as -1, which no request uses since ids start at 1. A late reply
    // to an earlier call has a lower id and is dropped too.
    if (message.is_object() && message.value("id", -1) == id) return message;
  }
  return nullptr;
}

bool DevToolsPage::addInitScript(const std::string& source) {
  const auto r = call("Page.addScriptToEvaluateOnNewDocument", {{"source", source}});
  return r.is_object() && r.contains("result");
}

bool DevToolsPage::navigate(const std::string& url) {
  const auto r = call("Page.navigate", {{"url", url}});
  // A failed load still comes back as a result, with errorText in it. Success does not mean the
  // page has finished loading; use waitFor() for that.
  return r.is_object() && r.contains("result") && !r["result"].contains("errorText");
}

nlohmann::json DevToolsPage::evaluate(const std::string& expression) {
  const auto r = call("Runtime.evaluate",
                      {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}});
  if (!r.is_object() || !r.contains("result") || r["result"].contains("exceptionDetails")) return nullptr;
  const auto& value = r["result"]["result"];
  // The outer result is the protocol's reply, the inner one the JavaScript value: 1+1 gives 2. An
  // undefined value has no "value" member and gives null, just as an error does.
  return value.contains("value") ? value["value"] : nlohmann::json();
}

bool DevToolsPage::waitFor(const std::string& expression, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // The parentheses keep an expression such as a || b whole, and !! turns it into a boolean. A
    // failed evaluation gives null, which is not true, so polling goes on.
    if (evaluate("!!(" + expression + ")") == true) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::string DevToolsPage::browserErrors() { return browser_ ? browser_->errSoFar() : std::string(); }

}  // namespace servertest
