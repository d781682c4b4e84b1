#pragma once
// The Document Security Store update: the chain's certificates, OCSP
// responses and CRLs as streams under the catalog's /DSS. What an earlier
// /DSS held stays (its arrays, its /VRI and other entries), and material
// already stored there is not stored twice.

#include <optional>
#include <span>
#include <string>

#include "base/library_error.h"
#include "pdf/bytes.h"
#include "pdf/dss_material.h"
#include "pdf/update.h"
#include "pdf/writer/incremental_save.h"

namespace vpc::pdf {

// Loads the document and builds the update (not yet encrypted or written).
Result<Update> write_dss_dictionary(ByteSource document, std::span<const Bytes> certificates,
                                    const DssMaterial& material, const std::optional<std::string>& password);

// The whole new file: base bytes followed by the update. In-memory path.
Result<CountedBytes> add_dss(ByteSource document, std::span<const Bytes> certificates,
                             const DssMaterial& material, const std::optional<std::string>& password);

// Writes base bytes and update to `out`. File path.
Status save_dss_update(Update&& update, const std::optional<std::string>& password, OutputSink& out);

}  // namespace vpc::pdf
