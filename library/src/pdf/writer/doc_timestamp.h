#pragma once
// The document timestamp field of B-LTA: an invisible signature field on
// page 1 whose /DocTimeStamp dictionary has /ByteRange and /Contents
// placeholders for an RFC 3161 token over the whole file.

#include <cstdint>
#include <optional>
#include <string>

#include "base/library_error.h"
#include "pdf/bytes.h"
#include "pdf/writer/incremental_save.h"

namespace vpc::pdf {

// `contents_digits`: placeholder size in hexadecimal digits (0: 16384).
// The result's page_count is 0.
Result<PreparedDocument> prepare_doc_timestamp(ByteSource document, uint64_t contents_digits,
                                               const std::optional<std::string>& password, bool update_only);

}  // namespace vpc::pdf
