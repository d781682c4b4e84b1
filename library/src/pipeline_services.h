#pragma once
// The steps of the pipeline that other modules serve: signature timestamp,
// revocation data, DSS and document timestamp, default signing material,
// biometric attributes. The pipeline reaches each only through these
// functions.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/library_error.h"
#include "biometric/biometric_input.h"
#include "cms/cms.h"
#include "cms/hash.h"
#include "cms/tsa.h"
#include "ltv/revocation.h"
#include "pdf/bytes.h"
#include "pdf/dss_material.h"
#include "pdf/writer/incremental_save.h"

namespace vpc::services {

// The timestamp settings the CMS builder receives for these endpoints.
cms::TsaSettings signature_timestamp_settings(const std::vector<TsaEndpoint>& endpoints, uint32_t timeout_secs);

// The signer's chain and the chain of the timestamp inside `signature_cms`.
ltv::SignatureChains signature_chains(std::span<const Bytes> signer_chain, ByteView signature_cms);

// Revocation data of both chains; empty when nothing could be had for the
// signer's certificate.
DssMaterial gather_revocation(const ltv::SignatureChains& chains, uint32_t timeout_secs);

// The document with the DSS update appended, written to `out`.
Status write_dss(pdf::ByteSource signed_doc, const ltv::SignatureChains& chains, const DssMaterial& material,
                 const std::optional<std::string>& password, pdf::OutputSink& out);

// A long-term step in memory: the new document, in the counted heap, and
// whether it was added. When not, the store step gives nothing back (the
// caller keeps its document) and the timestamp step the document given.
struct Step {
  CountedBytes document;
  bool added = false;
};
Result<Step> add_lt_material(pdf::ByteSource signed_doc, const ltv::SignatureChains& chains, uint32_t timeout_secs,
                             const std::optional<std::string>& password);
Result<Step> add_doc_timestamp(pdf::ByteSource doc, const std::vector<TsaEndpoint>& tsa, uint32_t timeout_secs,
                               HashAlg hash, const std::optional<std::string>& password);
// To a file: whether it was written (nothing written when not).
Result<bool> add_doc_timestamp_file(pdf::ByteSource doc, const std::vector<TsaEndpoint>& tsa, uint32_t timeout_secs,
                                    HashAlg hash, const std::optional<std::string>& password, pdf::OutputSink& out);

// The default signing container and its password.
Result<std::pair<Bytes, std::string>> default_signing_container();

// The two biometric signed attributes: a prepared input's texts, or the
// captured input turned into its two texts for the document `input_pdf`.
Result<std::vector<cms::CustomAttribute>> biometric_attributes(const BiometricInput& input,
                                                               std::span<const uint8_t> input_pdf);

}  // namespace vpc::services
