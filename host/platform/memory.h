#pragma once
// Hints to the kernel about large blocks the host fills once.

#include <cstddef>

namespace tavora::platform {

// Asks for huge pages on the whole pages inside a block of `size` bytes
// (before it is first touched), so that filling a document-sized buffer
// takes a few faults, not tens of thousands. Only a hint.
void adviseLargeBlock(void* block, size_t size);

}  // namespace tavora::platform
