#pragma once
// The object model's headers, for the few files inside pdf/ that talk to it.

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include "pdf/value.h"

namespace vpc::pdf {

// A qpdf object as a library value; indirect objects below the top stay
// references, and nesting deeper than kMaxNesting reads as null.
Value value_from_model(QPDFObjectHandle h, bool with_stream_data);

}  // namespace vpc::pdf
