#pragma once
// A loopback HTTP service for tests (http_stub.py): static bodies,
// redirects, slow or dropped answers, and `openssl ts` / `openssl ocsp`
// answering the posted request. Every request it sees is logged.

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace testsupport {

// Certificate and key (PEM files) for a stub that speaks TLS.
struct HttpStubTls {
  std::filesystem::path cert;
  std::filesystem::path key;
};

class HttpStub {
 public:
  HttpStub();
  explicit HttpStub(const HttpStubTls& tls);
  ~HttpStub();
  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;

  int port() const { return port_; }
  // http://127.0.0.1:<port><path>, or https:// for a TLS stub.
  std::string url(const std::string& path) const;
  // Replaces the routes (path -> route object; see http_stub.py).
  void setRoutes(const nlohmann::json& routes);
  void setRoute(const std::string& path, const nlohmann::json& route);
  // Requests seen so far, oldest first.
  std::vector<nlohmann::json> requests() const;
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  nlohmann::json routes_ = nlohmann::json::object();
  std::unique_ptr<ChildProcess> child_;
  int port_ = 0;
  bool tls_ = false;

  void start(const std::vector<std::string>& extraArgs);
};

}  // namespace testsupport
