#include "pipeline_services.h"

#include "cms/tsa.h"
#include "diag.h"

namespace vpc::services {
namespace {
constexpr const char* kBelow = " not available in this build; staying at the level below";
}

cms::TsaSettings signature_timestamp_settings(const std::vector<TimestampService>& services, uint32_t timeout_secs) {
  std::vector<TsaEndpoint> endpoints;
  endpoints.reserve(services.size());
  for (const auto& s : services) endpoints.push_back(TsaEndpoint{s.url, s.user, s.password});
  return cms::tsa_settings(std::move(endpoints), timeout_secs);
}

// Without the DSS writer revocation data could not be stored, so none is
// fetched.
RevocationMaterial gather_revocation(std::span<const Bytes>, uint32_t) {
  diag_line(std::string("revocation data") + kBelow);
  return {};
}

Status write_dss(std::span<const uint8_t>, std::span<const Bytes>, const RevocationMaterial&,
                 const std::optional<std::string>&, pdf::OutputSink&) {
  return LibraryError::pdf("DSS writer not available in this build");
}

Result<std::pair<Bytes, bool>> add_lt_material(std::span<const uint8_t> signed_doc, std::span<const Bytes> chain,
                                               uint32_t timeout_secs, const std::optional<std::string>&) {
  (void)gather_revocation(chain, timeout_secs);
  return std::pair<Bytes, bool>(Bytes(signed_doc.begin(), signed_doc.end()), false);
}

Result<std::pair<Bytes, bool>> add_doc_timestamp(std::span<const uint8_t> doc, const std::vector<TimestampService>&,
                                                 uint32_t, HashAlg, const std::optional<std::string>&) {
  diag_line(std::string("document timestamp") + kBelow);
  return std::pair<Bytes, bool>(Bytes(doc.begin(), doc.end()), false);
}

Result<bool> add_doc_timestamp_file(std::span<const uint8_t>, const std::vector<TimestampService>&, uint32_t, HashAlg,
                                    const std::optional<std::string>&, pdf::OutputSink&) {
  diag_line(std::string("document timestamp") + kBelow);
  return false;
}

Result<std::pair<Bytes, std::string>> default_signing_container() {
  return LibraryError::certificate("default signing material is not configured: default_signing_container");
}

Result<std::vector<cms::CustomAttribute>> biometric_attributes(const BiometricInput& input,
                                                               std::span<const uint8_t> input_pdf) {
  (void)input_pdf;
  if (!input.present()) return std::vector<cms::CustomAttribute>{};
  return LibraryError::invalidArgument("biometric data not available in this build");
}

}  // namespace vpc::services
