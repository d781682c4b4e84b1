/*
 * Wraps malloc and free so that each block adds its requested size to a process-wide current
 * figure, and the peak follows. Callers hand the size back on release, since no block records it,
 * so a wrong size would skew the figures for good. Result blocks of 8 MiB or more take a second
 * path, where a table of lent blocks and one kept block, both under a mutex, allow reuse.
 */
#include "platform/counting_alloc.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/memory.h"

namespace vpc {
namespace {

std::atomic<uint64_t> g_current{0};
std::atomic<uint64_t> g_peak{0};

constexpr size_t kHeapAlign = 16;

// A failed exchange reloads `seen`, so the loop ends once another thread has stored a higher peak:
// with now = 50 and a peak that jumps from 40 to 60, it stops and leaves 60.
void raise_peak(uint64_t now) {
  uint64_t seen = g_peak.load(std::memory_order_relaxed);
  while (seen < now && !g_peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

// Below this a result is cheap to place anywhere.
constexpr size_t kKeptResultMin = 8u << 20;

struct ResultBlock {
  void* ptr = nullptr;
  size_t capacity = 0;
};

std::mutex g_results_mutex;
ResultBlock g_kept;                     // held by nobody, ready for the next result
std::array<ResultBlock, 16> g_lent{};  // large result blocks handed out, with their capacity

void count_in(size_t size) { raise_peak(g_current.fetch_add(size, std::memory_order_relaxed) + size); }

}  // namespace

void* counting_alloc_result(size_t size) {
  if (size < kKeptResultMin) return counting_alloc(size, 1);
  ResultBlock block;
  {
    std::lock_guard<std::mutex> hold(g_results_mutex);
    // A fitting block leaves g_kept under the lock, so two threads can't both get it.
    if (g_kept.ptr && g_kept.capacity >= size) block = std::exchange(g_kept, ResultBlock{});
  }
  if (!block.ptr) {
    // Room for a slightly larger document next time; pages never written
    // cost nothing.
    if (size > SIZE_MAX / 9 * 8) return nullptr;
    // The check above keeps this sum from overflowing. A 16 MiB result gets 18 MiB of capacity,
    // but only the 16 MiB asked for are counted.
    block.capacity = size + size / 8;
    block.ptr = std::malloc(block.capacity);
    if (!block.ptr) return nullptr;
    platform::advise_large_block(block.ptr, block.capacity);
  }
  {
    // A block that finds no slot is simply freed when it comes back.
    std::lock_guard<std::mutex> hold(g_results_mutex);
    for (ResultBlock& slot : g_lent) {
      if (!slot.ptr) {
        slot = block;
        break;
      }
    }
  }
  count_in(size);
  return block.ptr;
}

void counting_dealloc_result(void* ptr, size_t size) {
  if (!ptr) return;
  // The size must be the one asked for, as it alone tells which path the block came from.
  if (size < kKeptResultMin) {
    counting_dealloc(ptr, size, 1);
    return;
  }
  g_current.fetch_sub(size, std::memory_order_relaxed);
  void* drop = ptr;
  {
    std::lock_guard<std::mutex> hold(g_results_mutex);
    ResultBlock back;
    for (ResultBlock& slot : g_lent) {
      if (slot.ptr == ptr) {
        back = std::exchange(slot, ResultBlock{});
        break;
      }
    }
    // The larger of the two stays.
    if (back.ptr && back.capacity > g_kept.capacity) {
      // With 9 MiB kept and 18 MiB coming back, the 9 MiB block is freed and the other kept; with
      // nothing kept, free gets null, which is harmless. The free itself runs after the lock is
      // released.
      drop = g_kept.ptr;
      g_kept = back;
    }
  }
  std::free(drop);
}

void* counting_alloc(size_t size, size_t align) {
  void* out = nullptr;
  if (align <= kHeapAlign) {
    // malloc already gives 16-byte alignment on this platform.
    out = std::malloc(size == 0 ? 1 : size);
    if (!out) return nullptr;
  } else {
    if (size > SIZE_MAX - align) return nullptr;
    void* block = std::malloc(size + align);
    if (!block) return nullptr;
    auto addr = reinterpret_cast<uintptr_t>(block);
    // Moves up to the next multiple of align, by a full align if already on one. With align 64 and
    // a block at 0x1010 this gives 0x1040. The gap is at least 16 bytes, so the block's own
    // address fits just below, where counting_dealloc finds it.
    uintptr_t handed = addr + align - (addr % align);
    std::memcpy(reinterpret_cast<void*>(handed - sizeof(void*)), &block, sizeof(void*));
    out = reinterpret_cast<void*>(handed);
  }
  platform::advise_large_block(out, size);
  count_in(size);
  return out;
}

void* counting_alloc_zeroed(size_t size, size_t align) {
  void* p = counting_alloc(size, align);
  if (p && size) std::memset(p, 0, size);
  return p;
}

void counting_dealloc(void* ptr, size_t size, size_t align) {
  if (!ptr) return;
  g_current.fetch_sub(size, std::memory_order_relaxed);
  if (align <= kHeapAlign) {
    std::free(ptr);
    return;
  }
  void* block = nullptr;
  std::memcpy(&block, static_cast<char*>(ptr) - sizeof(void*), sizeof(void*));
  std::free(block);
}

void* counting_realloc(void* ptr, size_t old_size, size_t align, size_t new_size) {
  // Old and new block are both counted during the copy, so the peak includes their sum. On failure
  // the old block stays valid and still belongs to the caller.
  void* fresh = counting_alloc(new_size, align);
  if (!fresh) return nullptr;
  if (ptr) {
    std::memcpy(fresh, ptr, old_size < new_size ? old_size : new_size);
    counting_dealloc(ptr, old_size, align);
  }
  return fresh;
}

uint64_t counting_current() { return g_current.load(std::memory_order_relaxed); }
uint64_t counting_peak() { return g_peak.load(std::memory_order_relaxed); }

uint64_t counting_reset_peak() {
  uint64_t now = g_current.load(std::memory_order_relaxed);
  g_peak.store(now, std::memory_order_relaxed);
  return now;
}

}  // namespace vpc
