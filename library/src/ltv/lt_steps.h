#pragma once
// The two steps above B-T: revocation data in a Document Security Store
// (B-LT) and a document timestamp over the whole file (B-LTA). Each ends
// done, soft-failed (the services gave nothing usable: nothing for the
// signer's certificate, or no token; the document is returned unchanged)
// or with a hard LibraryError.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/library_error.h"
#include "cms/hash.h"
#include "cms/tsa.h"
#include "ltv/revocation.h"
#include "pdf/bytes.h"
#include "pdf/dss_material.h"
#include "pdf/writer/incremental_save.h"

namespace vpc::ltv {

// Size of the document timestamp's /Contents placeholder in hex digits.
inline constexpr uint64_t kDocTimestampContentsDigits = 40960;

// The new document in the library's counted heap.
struct StepResult {
  CountedBytes document;
  bool added = false;  // false: soft failure (see each step)
};

// What the B-LT step stores: the revocation data of both chains (through
// the cache), or nothing when none of it is for the signer's certificate,
// since a store without that does not let a validator check the signature.
// That case, unlike a wholly empty gathering, writes the notice below.
DssMaterial long_term_material(const SignatureChains& chains, uint32_t timeout_secs);
inline std::string signer_uncovered_notice(std::string_view subject) {
  return "B-LT requested but no OCSP response or CRL was obtained for the signer's certificate (" +
         std::string(subject) + "); staying at B-T";
}

// The store holds both chains' certificates and their revocation data. On
// a soft failure `document` is empty: the caller keeps the one it gave.
Result<StepResult> add_lt_material(pdf::ByteSource signed_document, const SignatureChains& chains,
                                   uint32_t timeout_secs, const std::optional<std::string>& password);
// File form; its caller gathered `material` and found it not empty.
Status write_dss(pdf::ByteSource signed_document, const SignatureChains& chains, const DssMaterial& material,
                 const std::optional<std::string>& password, pdf::OutputSink& out);

// On a soft failure `document` holds exactly the bytes given.
Result<StepResult> add_doc_timestamp(pdf::ByteSource document, std::span<const TsaEndpoint> endpoints,
                                     uint32_t timeout_secs, HashAlg hash, const std::optional<std::string>& password);
// File form: true when the timestamped document was written; on a soft
// failure nothing is written.
Result<bool> add_doc_timestamp_file(pdf::ByteSource document, std::span<const TsaEndpoint> endpoints,
                                    uint32_t timeout_secs, HashAlg hash, const std::optional<std::string>& password,
                                    pdf::OutputSink& out);

// The digest over the prepared document's ByteRange.
Result<Bytes> hash_prepared_pdf(const pdf::PreparedDocument& doc, HashAlg hash);

}  // namespace vpc::ltv
