#pragma once
// Hints to the kernel about large blocks the library fills once.

#include <cstddef>

namespace vpc::platform {

// Asks for huge pages on the whole pages inside a block of `size` bytes, so
// that filling a document-sized buffer takes a few faults, not thousands.
// Only a hint: nothing changes when the kernel declines.
void advise_large_block(void* block, size_t size);

}  // namespace vpc::platform
