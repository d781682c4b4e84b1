#pragma once
// Timestamp and OCSP services for tests: `openssl ts -reply` and
// `openssl ocsp` answering through an HttpStub on 127.0.0.1.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "support/pki_builder.h"

namespace testsupport {

// An `openssl ts` configuration for the TSA identity; `extraCerts` are put
// into its reply beside the TSA certificate.
struct TsaService {
  std::filesystem::path config;
  std::string section = "tsa_config";
  std::filesystem::path tsaCertPem;
  // The route of an HttpStub that answers timestamp requests; with
  // `queryFile` the reply is made for that query instead of the posted one.
  nlohmann::json route(const std::filesystem::path& queryFile = {}) const;
};
TsaService makeTsaService(PkiBuilder& pki, const Identity& tsa, const std::vector<Identity>& extraCerts,
                          const std::string& name = "tsa");

// An `openssl ocsp` responder for `ca`, answering with `responder`'s key;
// `good` certificates are valid, `revoked` ones revoked.
struct OcspService {
  std::filesystem::path index, caPem, signerPem, signerKey;
  // nextUpdate `ndays` ahead; 0 leaves it out.
  nlohmann::json route(int ndays = 1) const;
};
OcspService makeOcspService(PkiBuilder& pki, const Identity& ca, const Identity& responder,
                            const std::vector<Identity>& good, const std::vector<Identity>& revoked = {},
                            const std::string& name = "ocsp");

}  // namespace testsupport
