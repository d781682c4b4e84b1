#pragma once
// The library's counting heap allocator. Two process-wide counters, the
// bytes held now and the highest value since the last reset, give the
// memory figures of the signing exports. It counts what the library itself
// allocates through it (its document buffers, containers built on
// CountingAllocator and the result records); the third-party libraries
// (OpenSSL, qpdf, zlib, libjpeg) allocate on their own and are not counted.

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

namespace vpc {

void* counting_alloc(size_t size, size_t align);
void* counting_alloc_zeroed(size_t size, size_t align);
void counting_dealloc(void* ptr, size_t size, size_t align);
void* counting_realloc(void* ptr, size_t old_size, size_t align, size_t new_size);

// Result blocks (the documents and CMS that leave the library). A
// document-sized block given back is kept, its pages still mapped, and
// handed out again for the next result that fits: the next document is then
// written into memory already touched instead of fresh zero pages. One
// block at most is kept; smaller results are ordinary blocks. A block from
// counting_alloc_result goes back only through counting_dealloc_result.
void* counting_alloc_result(size_t size);
void counting_dealloc_result(void* ptr, size_t size);

uint64_t counting_current();
uint64_t counting_peak();
// Starts a call's measurement: the peak becomes the current figure, which
// is returned (mem_start).
uint64_t counting_reset_peak();

// Standard allocator over the counting heap, for the library's own buffers.
template <class T>
struct CountingAllocator {
  using value_type = T;
  CountingAllocator() noexcept = default;
  template <class U>
  CountingAllocator(const CountingAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    void* p = counting_alloc(n * sizeof(T), alignof(T));
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) noexcept { counting_dealloc(p, n * sizeof(T), alignof(T)); }

  // Growth leaves new elements uninitialised: document buffers are read or
  // written into right away, and zero-filling 100 MiB first costs a pass.
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  template <class U>
  bool operator==(const CountingAllocator<U>&) const noexcept { return true; }
};

// A byte buffer that the memory figures see.
using CountedBytes = std::vector<uint8_t, CountingAllocator<uint8_t>>;

}  // namespace vpc
