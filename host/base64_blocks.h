#pragma once
// The bulk of base64 work: whole groups only, many at a time where the
// processor allows. The rules (white space, padding, foreign bytes) stay
// with the callers in string_util.cpp; these only ever see runs of plain
// alphabet symbols or whole three-byte groups.

#include <cstddef>
#include <cstdint>

namespace tavora::base64blocks {

// Decodes the four-symbol groups at the start of in (n bytes) for as long
// as they hold alphabet symbols only, three bytes per group at out, and
// returns the number of input bytes taken (a multiple of 4). out may be in
// itself, or anywhere before it: each group is read before its bytes land.
// Nothing at out + 3 * (n / 4) or beyond is written, though a few bytes
// past the decoded ones may be.
size_t decodeGroups(const unsigned char* in, size_t n, uint8_t* out);

// Encodes `groups` whole three-byte groups from in as four symbols each at
// out, front to back. in and out must not overlap.
void encodeGroups(const uint8_t* in, size_t groups, char* out);

// The same with out at or after in inside one block (out >= in), back to
// front, so that bytes are encoded where they lie.
void encodeGroupsBackward(const uint8_t* in, size_t groups, char* out);

// Index of the first byte in [from, n) that is not one of the 64 alphabet
// symbols (padding is not one), or n.
size_t firstNonSymbol(const char* s, size_t n, size_t from);

// Index of the first byte in [from, n) that a JSON dump would escape or
// that is not printable ASCII ('"', '\\', below 0x20, 0x7F and above), or n.
size_t firstNonPlain(const char* s, size_t n, size_t from);

}  // namespace tavora::base64blocks
