/*
 * Advises the kernel to back the 2 MiB-aligned inside of a block with huge pages, leaving blocks
 * under 8 MiB alone.
 */
#include "host/platform/memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace tavora::platform {

void adviseLargeBlock(void* block, size_t size) {
  constexpr size_t kHuge = 2u << 20;
  if (!block || size < 4 * kHuge) return;
  const auto start = reinterpret_cast<uintptr_t>(block);
  // The start rounds up and the end down, so neighbouring memory is not advised: a block starting
  // at 3 MiB is advised from 4 MiB.
  const uintptr_t first = (start + kHuge - 1) & ~(uintptr_t{kHuge} - 1);
  const uintptr_t end = (start + size) & ~(uintptr_t{kHuge} - 1);
  if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

}  // namespace tavora::platform
