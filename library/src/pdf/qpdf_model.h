#pragma once
// The object model's headers, for the few files inside pdf/ that talk to it.

#include "pdf/qpdf_headers.h"

#include "pdf/value.h"

namespace vpc::pdf {

// A qpdf object as a library value; indirect objects below the top stay
// references, and nesting deeper than kMaxNesting reads as null.
Value value_from_model(QPDFObjectHandle h, bool with_stream_data);

}  // namespace vpc::pdf
