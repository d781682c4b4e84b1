/*
 * Runs a Python server as a child process and talks to it through two files in a temporary folder:
 * this side replaces the routes, and requests() parses the log. The port comes back on the child's
 * standard output, so url() is usable once the constructor has returned.
 */
#include "support/http_stub.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

HttpStub::HttpStub() { start({}); }

HttpStub::HttpStub(const HttpStubTls& tls) : tls_(true) { start({tls.cert.string(), tls.key.string()}); }

void HttpStub::start(const std::vector<std::string>& extraArgs) {
  // Both files are written before the child starts, because their paths are on its command line.
  setRoutes(nlohmann::json::object());
  writeFile(dir_ / "log.jsonl", "");
  std::vector<std::string> argv{"python3", std::string(TEST_SOURCE_DIR) + "/tests/support/http_stub.py",
                                (dir_ / "routes.json").string(), (dir_ / "log.jsonl").string()};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  child_ = std::make_unique<ChildProcess>(argv);
  if (!child_->waitForOutput("PORT ", std::chrono::seconds(20))) {
    throw std::runtime_error("http stub did not start: " + child_->errSoFar());
  }
  std::istringstream in(child_->outSoFar());
  std::string line;
  while (std::getline(in, line)) {
    // Lines without the prefix are skipped; "PORT 40123" gives 40123.
    if (line.rfind("PORT ", 0) == 0) port_ = std::stoi(line.substr(5));
  }
  if (port_ <= 0) throw std::runtime_error("http stub gave no port");
}

// Members are destroyed in reverse order of declaration, so child_ goes before the folder dir_ it
// works in.
HttpStub::~HttpStub() = default;

std::string HttpStub::url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpStub::setRoutes(const nlohmann::json& routes) {
  routes_ = routes;
  // Written whole and renamed, so the server never reads half a file.
  writeFile(dir_ / "routes.json.tmp", routes_.dump());
  std::filesystem::rename(dir_ / "routes.json.tmp", dir_ / "routes.json");
}

void HttpStub::setRoute(const std::string& path, const nlohmann::json& route) {
  // Changes the kept copy, so the other paths survive when the whole file is written again.
  routes_[path] = route;
  setRoutes(routes_);
}

std::vector<nlohmann::json> HttpStub::requests() const {
  std::vector<nlohmann::json> out;
  std::istringstream in(readFile(dir_ / "log.jsonl"));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

}  // namespace testsupport
