#pragma once
// Filling an interactive form before a file is signed: text, choice, check
// box and radio values with fresh appearances for text and choice widgets,
// appended as one incremental update.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/library_error.h"
#include "pdf/bytes.h"
#include "pdf/update.h"

namespace vpc::pdf {

struct RequestedField {
  std::string name;                 // UTF-8
  std::vector<std::string> values;  // UTF-8
};

inline constexpr char kErrNoRoot[] = "no /Root reference in trailer";
inline constexpr char kErrNoAcroForm[] = "PDF has no AcroForm";

// The filled document, or a Pdf error. An empty list gives the input back
// untouched without parsing it.
Result<CountedBytes> fill_form_fields(std::span<const uint8_t> input, const std::vector<RequestedField>& fields,
                                      const std::optional<std::string>& password);

// What a viewer honouring /NeedAppearances would show, made explicit in
// `update`: every text and choice field with a value (inherited ones
// included) gets an appearance of it, every button its /AS from /V.
Status settle_appearances(Update& update, const Dict& acroform);

// A /T string as UTF-8: FE FF means UTF-16BE, anything else is UTF-8 with
// invalid sequences replaced.
std::string decode_field_name(std::string_view bytes);

// The font size a /DA string gives: the number before its first "Tf"
// token; 0 when that token is not a number. Nothing when the text has no
// "Tf" token.
std::optional<float> da_font_size(std::string_view da);

}  // namespace vpc::pdf
