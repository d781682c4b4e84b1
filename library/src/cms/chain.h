#pragma once
// Puts a loose set of certificates into chain order, leaf first, each
// followed by its issuer, comparing names byte for byte.

#include <optional>
#include <vector>

#include "cms/ber.h"

namespace vpc::cms {

// Index of a certificate whose subject issued no other certificate of the list.
std::optional<size_t> find_chain_leaf(const std::vector<Bytes>& certificates);

// The list reordered from the leaf (index clamped to the last position).
std::vector<Bytes> order_chain(std::vector<Bytes> certificates, size_t leaf_index);

// The complete issuer / subject Name encoding of a certificate, or none.
std::optional<ByteView> certificate_issuer_name(ByteView certificate);
std::optional<ByteView> certificate_subject_name(ByteView certificate);

}  // namespace vpc::cms
