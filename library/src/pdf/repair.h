#pragma once
// Loading with the two byte-level repairs: a same-line startxref is parsed
// from a patched copy (base bytes unchanged); damaged cross-reference data
// of an unsigned document is rebuilt from the object headers.

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/library_error.h"
#include "pdf/bytes.h"
#include "pdf/document.h"

namespace vpc::pdf {

// The loader with the same-line startxref repair; the first load error
// unchanged on failure.
std::variant<std::shared_ptr<Document>, LoadError> load_pdf_tolerant(ByteSource input,
                                                                     const std::optional<std::string>& password);

// load_pdf_tolerant with a Pdf error "load PDF: " + error text.
Result<std::shared_ptr<Document>> load_pdf(ByteSource input, const std::optional<std::string>& password);

// The loader of the signature and document-timestamp writers. The
// document's base_bytes() are the bytes the update must be appended to: the
// input, or the rebuilt buffer.
Result<std::shared_ptr<Document>> rebuild_xref(ByteSource input, const std::optional<std::string>& password);

// Texts of the repairs, for callers and tests.
inline constexpr std::string_view kSameLineNotice =
    "PDF uses a same-line `startxref` (non-standard); parsed tolerantly, original bytes kept unchanged";
inline constexpr std::string_view kRebuiltNotice =
    "PDF load failed on a broken xref/trailer; recovered by rebuilding the cross-reference table (unsigned "
    "document, objects intact)";
inline constexpr std::string_view kSignedSuffix =
    " (signed document \xE2\x80\x94 xref repair skipped to preserve the existing signature)";
inline constexpr std::string_view kHeaderAddedNotice =
    "PDF has no %PDF- header; rebuilt with one before its objects (unsigned document, objects intact)";
inline constexpr std::string_view kNoHeaderText =
    "load PDF: the file has no %PDF- header and can't be rebuilt with one (signed, or objects in object streams); "
    "a signature added to it would not verify in every reader";
inline constexpr std::string_view kObjectStreamSuffix =
    " (xref repair not attempted: the document keeps objects in compressed object streams, which a rebuilt "
    "cross-reference table cannot point into)";
inline constexpr std::string_view kRepairFailedSuffix =
    " (xref repair attempted but failed; the document may use compressed xref/object streams or be corrupt beyond "
    "the xref table)";

}  // namespace vpc::pdf
