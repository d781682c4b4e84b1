#pragma once
// The encryption step every save runs on its update before serialising: an
// encrypted input's update is encrypted with the document's own key.

#include <optional>

#include "base/library_error.h"
#include "pdf/update.h"

namespace vpc::pdf {

Status handle_encrypted_input(Update& update, bool password_given, std::optional<ObjId> placeholder_dict);

}  // namespace vpc::pdf
