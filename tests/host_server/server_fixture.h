#pragma once
// A real server on free loopback ports inside an isolated environment.

#include <filesystem>
#include <memory>
#include <string>

#include "host/server/ws_server.h"
#include "net_client.h"
#include "support/test_env.h"

namespace servertest {

inline constexpr const char* kTestKey = "Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4z";

class RunningServer {
 public:
  // settingsJson, when given, is written as a trusted settings.json first
  // (which needs root; trustedSettings then stays false without it).
  explicit RunningServer(const std::string& key = kTestKey, const std::string& settingsJson = "") {
    if (!settingsJson.empty() && testsupport::runningAsRoot()) {
      testsupport::writeFile(env.settingsFile(), settingsJson);
      std::filesystem::permissions(env.settingsFile(), std::filesystem::perms(0644),
                                   std::filesystem::perm_options::replace);
      trustedSettings = true;
    }
    env.apply();
    for (int attempt = 0; attempt < 10 && !server; ++attempt) {
      auto [a, b] = freePortPair();
      auto s = std::make_unique<tavora::WsServer>(a, b, "127.0.0.1", key);
      if (s->start()) {
        server = std::move(s);
        ws = a;
        wss = b;
      }
    }
  }
  testsupport::IsolatedEnv env;
  bool trustedSettings = false;
  std::unique_ptr<tavora::WsServer> server;
  int ws = 0;
  int wss = 0;
  std::string keyPath() const { return std::string("/?key=") + kTestKey; }
};

// A signer of a test PKI, its PKCS#12 ("clave") written into dir, as the
// settings.json that makes the server sign with it.
std::string signingSettings(const testsupport::TempDir& dir);

// Writes a helper script into dir and returns its path.
std::string writeScript(const testsupport::TempDir& dir, const std::string& name, const std::string& text);

}  // namespace servertest
