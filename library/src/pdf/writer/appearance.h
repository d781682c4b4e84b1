#pragma once
// The widget's normal appearance: the image stretched over the rectangle
// and the text lines in Helvetica from the top left, turned by /Matrix for
// a rotated page.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/library_error.h"
#include "pdf/update.h"
#include "pdf/writer/appearance_image.h"

namespace vpc::pdf {

// Adds soft mask (when the image has alpha), image, font and form XObject
// to the update, in that order; gives the form's identifier.
Result<ObjId> build_appearance(Update& update, const WidgetSpec& widget, uint64_t rotation);

Dict helvetica_font_dictionary();
// Sum of Helvetica advance widths, in thousandths of the font size.
float measure_helvetica(std::string_view utf8);
// Bytes for the inside of a WinAnsi literal string.
std::string escape_pdf_text(std::string_view utf8);

}  // namespace vpc::pdf
