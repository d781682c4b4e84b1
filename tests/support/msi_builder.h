#pragma once
// Windows Installer packages for tests: built with wixl from a one-file
// product description, signed with osslsigncode.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/pki_builder.h"

namespace testsupport {

struct MsiOptions {
  std::string productName = "Tavora Vedoze";
  std::string version = "2.0.22";
  std::string upgradeCode = "{6E4B2C1D-9A37-4F0E-B8D5-2C7A1E93F460}";
  std::string payload = "payload";  // content of payload.txt
  // Further files of INSTALLDIR: name -> content.
  std::vector<std::pair<std::string, std::string>> files;
};

// Builds workDir/name; throws when wixl fails.
std::filesystem::path buildMsi(const std::filesystem::path& workDir, const std::string& name,
                               const MsiOptions& options = {});
// Signs `in` into `out` with the signer (the chain's other certificates
// are added as well); throws when osslsigncode fails.
void signMsi(const std::filesystem::path& in, const std::filesystem::path& out, PkiBuilder& pki,
             const Identity& signer, const std::vector<Identity>& chain = {});

}  // namespace testsupport
