#pragma once
// The small DER writer every CMS structure of the library is built with.

#include <string_view>

#include "base/library_error.h"
#include "cms/ber.h"

namespace vpc::cms {

// Tag byte, definite length, content.
Bytes der_wrap(uint8_t tag, ByteView content);
inline Bytes der_wrap(uint8_t tag, const Bytes& content) { return der_wrap(tag, ByteView(content)); }

// OBJECT IDENTIFIER element from dotted text; "oid der: {}" (Cms) when the text is no identifier.
Result<Bytes> der_oid(std::string_view dotted);
// For the identifiers the library itself names (never fails for them).
Bytes der_oid_known(std::string_view dotted);
// Content octets of an OBJECT IDENTIFIER from dotted text, or empty when invalid.
Bytes oid_content(std::string_view dotted);

Bytes der_null();
Bytes der_integer_one();
Bytes der_octet_string(ByteView content);

// Concatenation of parts.
Bytes der_concat(std::initializer_list<ByteView> parts);

}  // namespace vpc::cms
