#pragma once
// Recipient certificates for the envelope tests, made with the openssl CLI
// in a temporary folder.

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace biotest {

struct Recipient {
  std::filesystem::path key_pem;
  std::filesystem::path cert_pem;
  std::vector<std::uint8_t> cert_der;
};

// kind: "rsa:2048", "rsa:512" or "ec".
Recipient make_recipient(const testsupport::TempDir& dir, const std::string& name, const std::string& kind);

// `openssl cms -decrypt` of a DER EnvelopedData; the result's exit code and
// the deciphered bytes.
testsupport::ProcessResult openssl_decrypt(const testsupport::TempDir& dir, const Recipient& r,
                                           const std::vector<std::uint8_t>& der);

std::vector<std::uint8_t> inflate(const std::vector<std::uint8_t>& z);
void write_bytes(const std::filesystem::path& p, const std::vector<std::uint8_t>& b);

}  // namespace biotest
