#pragma once
// The steps of the pipeline that other modules serve: signature timestamp,
// revocation data, DSS and document timestamp, default signing material,
// biometric attributes. Each is reached only through these functions, so
// the pipeline reads the same whichever of them this build carries; a
// network step that is not carried acts as a service that gave nothing.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "biometric/biometric_input.h"
#include "cms/cms.h"
#include "cms/hash.h"
#include "library_error.h"
#include "sign_options.h"
#include "pdf/writer/incremental_save.h"

namespace vpc::services {

// The timestamp settings the CMS builder receives for these endpoints.
cms::TsaSettings signature_timestamp_settings(const std::vector<TimestampService>& endpoints, uint32_t timeout_secs);

// OCSP responses and CRLs gathered for a chain (DER).
struct RevocationMaterial {
  std::vector<Bytes> ocsp_responses;
  std::vector<Bytes> crls;
  bool empty() const { return ocsp_responses.empty() && crls.empty(); }
};

// Revocation data of the chain; empty when nothing could be had.
RevocationMaterial gather_revocation(std::span<const Bytes> chain, uint32_t timeout_secs);

// The document with the DSS update appended, written to `out`.
Status write_dss(std::span<const uint8_t> signed_doc, std::span<const Bytes> chain, const RevocationMaterial& material,
                 const std::optional<std::string>& password, pdf::OutputSink& out);
// In memory: the new document and whether the DSS was added.
Result<std::pair<Bytes, bool>> add_lt_material(std::span<const uint8_t> signed_doc, std::span<const Bytes> chain,
                                               uint32_t timeout_secs, const std::optional<std::string>& password);

// Document timestamp over the whole document. In memory: the new document
// (exactly the given bytes when no service answered) and whether it was
// added. To a file: whether it was written (nothing written when not).
Result<std::pair<Bytes, bool>> add_doc_timestamp(std::span<const uint8_t> doc, const std::vector<TimestampService>& tsa,
                                                 uint32_t timeout_secs, HashAlg hash,
                                                 const std::optional<std::string>& password);
Result<bool> add_doc_timestamp_file(std::span<const uint8_t> doc, const std::vector<TimestampService>& tsa,
                                    uint32_t timeout_secs, HashAlg hash,
                                    const std::optional<std::string>& password, pdf::OutputSink& out);

// The default signing container and its password.
Result<std::pair<Bytes, std::string>> default_signing_container();

// The two biometric signed attributes: a prepared input's texts, or the
// captured input turned into its two texts for the document `input_pdf`.
Result<std::vector<cms::CustomAttribute>> biometric_attributes(const BiometricInput& input,
                                                               std::span<const uint8_t> input_pdf);

}  // namespace vpc::services
