#pragma once
// An isolated machine for the update code: every location in a temporary
// folder, a test CA trusted through TAVORA_EXTRA_CA_FILE that issues the
// feed's TLS certificate and the publisher's code-signing certificate, and
// a TLS feed on 127.0.0.1 that the machine registry points at.

#include <filesystem>
#include <memory>
#include <string>

#include "support/http_stub.h"
#include "support/msi_builder.h"
#include "support/pki_builder.h"
#include "support/test_env.h"

namespace updatetest {

namespace fs = std::filesystem;

inline const std::string kLegalName = "Velmora Soluciones Digitales S.L.";

class UpdateMachine {
 public:
  UpdateMachine();
  testsupport::IsolatedEnv env;
  testsupport::TempDir work;
  testsupport::PkiBuilder pki{work.path()};
  testsupport::Identity root, tlsServer, publisher;
  fs::path caFile;
  testsupport::HttpStubTls tlsFiles;
  std::unique_ptr<testsupport::HttpStub> feed;

  fs::path updatesDir() const { return env.dataDir() / "Updates"; }
  // A code signer of the test CA with the publisher's names and country.
  testsupport::Identity signer(const std::string& country, const std::string& name = kLegalName);
  // A package of that version, signed by `by` (unsigned when by is null).
  fs::path package(const std::string& fileName, const std::string& version, const testsupport::Identity* by);
  fs::path package(const std::string& fileName, const testsupport::MsiOptions& options,
                   const testsupport::Identity* by);
  // Serves latest.yml with the given text and the file under its name.
  void serveFeed(const std::string& yml);
  void serveFile(const std::string& name, const fs::path& file, nlohmann::json extra = nlohmann::json::object());
  // latest.yml for version with the file's real SHA-512.
  std::string ymlFor(const std::string& version, const std::string& name, const std::string& sha512) const;
  // Every day log of the data directory, concatenated.
  std::string logs() const;
  std::vector<std::string> requestedPaths() const;
};

std::string sha512Base64OfFile(const fs::path& file);

}  // namespace updatetest
