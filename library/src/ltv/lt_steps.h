#pragma once
// The two steps above B-T: revocation data in a Document Security Store
// (B-LT) and a document timestamp over the whole file (B-LTA). Each ends
// done, soft-failed (the services gave nothing; the document is returned
// unchanged) or with a hard LibraryError.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "cms/hash.h"
#include "cms/tsa.h"
#include "library_error.h"
#include "pdf/bytes.h"
#include "pdf/dss_material.h"
#include "pdf/writer/incremental_save.h"

namespace vpc::ltv {

// Size of the document timestamp's /Contents placeholder in hex digits.
inline constexpr uint64_t kDocTimestampContentsDigits = 40960;

struct StepResult {
  pdf::Bytes document;
  bool added = false;  // false: soft failure, `document` is the input
};

Result<StepResult> add_lt_material(pdf::Bytes signed_document, std::span<const Bytes> chain, uint32_t timeout_secs,
                                   const std::optional<std::string>& password);
// File form; its caller gathered `material` and found it not empty.
Status write_dss(pdf::ByteSource signed_document, std::span<const Bytes> chain, const DssMaterial& material,
                 const std::optional<std::string>& password, pdf::OutputSink& out);

Result<StepResult> add_doc_timestamp(pdf::Bytes document, std::span<const TsaEndpoint> endpoints,
                                     uint32_t timeout_secs, HashAlg hash, const std::optional<std::string>& password);
// File form: true when the timestamped document was written; on a soft
// failure nothing is written.
Result<bool> add_doc_timestamp_file(pdf::ByteSource document, std::span<const TsaEndpoint> endpoints,
                                    uint32_t timeout_secs, HashAlg hash, const std::optional<std::string>& password,
                                    pdf::OutputSink& out);

// The digest over the prepared document's ByteRange.
Result<Bytes> hash_prepared_pdf(const pdf::PreparedDocument& doc, HashAlg hash);

}  // namespace vpc::ltv
