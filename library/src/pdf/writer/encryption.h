#pragma once
// The encryption step every save runs on its update before serialising.

#include <optional>

#include "library_error.h"
#include "pdf/update.h"

namespace vpc::pdf {

// Last "/Encrypt n g R" in the bytes, or nothing.
std::optional<ObjId> find_encryption_reference(std::span<const uint8_t> base);

// An input that names an encryption dictionary needs its update encrypted
// with the document's key. Until that is built, such inputs are refused
// here rather than written with a clear update a reader would garble.
Status handle_encrypted_input(Update& update, bool password_given, std::optional<ObjId> placeholder_dict);

}  // namespace vpc::pdf
