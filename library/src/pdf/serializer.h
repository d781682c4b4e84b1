#pragma once
// Writes an update as an incremental section after the base bytes: header
// line, objects in ascending order, a cross-reference section of the
// input's kind, trailer and startxref. Every byte of the update comes from
// here; the object model never writes.

#include <cstdint>

#include "base/library_error.h"
#include "pdf/bytes.h"
#include "pdf/update.h"

namespace vpc::pdf {

// Appends the update to `out`. `out_offset` is the file offset of out[0]:
// 0 when `out` already holds the base bytes, the base length when `out`
// holds only the update. Offsets in the cross-reference section count from
// the document's header (file offsets when it starts the file) either way.
// `out` is a document buffer of the library's own, so it is a counted one.
Status write_update(const Update& update, CountedBytes& out, uint64_t out_offset);

}  // namespace vpc::pdf
