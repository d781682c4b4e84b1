#pragma once
// Timestamp and OCSP services for tests: `openssl ts -reply` and
// `openssl ocsp` answering through an HttpStub on 127.0.0.1.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "support/http_stub.h"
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

// An endpoint chain's URLs on `stub`, and the routes that answer them: the
// root's and the issuing CA's `openssl ocsp` responders, their CRL files,
// and `openssl ts` for the TSA on "/tsa" (the root in its replies).
EndpointUrls endpointUrls(const HttpStub& stub);
struct EndpointServices {
  TsaService tsa;
  OcspService rootOcsp, issuingOcsp;
  std::filesystem::path rootCrl, issuingCrl;
  // Every route; `absent` paths are left out (404).
  nlohmann::json routes(const std::vector<std::string>& absent = {}) const;
};
EndpointServices makeEndpointServices(PkiBuilder& pki, const EndpointChain& chain);

}  // namespace testsupport
