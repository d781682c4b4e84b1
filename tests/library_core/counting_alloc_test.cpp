// The counting allocator: figures, alignment, and reallocation.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "platform/counting_alloc.h"

namespace {

TEST(CountingAlloc, CountsBlocksOfEveryAlignment) {
  for (size_t align : {size_t{1}, size_t{16}, size_t{64}, size_t{4096}}) {
    SCOPED_TRACE(align);
    uint64_t before = vpc::counting_current();
    void* p = vpc::counting_alloc_zeroed(1000, align);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u);
    EXPECT_EQ(static_cast<unsigned char*>(p)[999], 0);
    EXPECT_EQ(vpc::counting_current(), before + 1000);
    EXPECT_GE(vpc::counting_peak(), before + 1000);
    vpc::counting_dealloc(p, 1000, align);
    EXPECT_EQ(vpc::counting_current(), before);
  }
}

TEST(CountingAlloc, RefusedBlockLeavesTheFiguresAlone) {
  uint64_t start = vpc::counting_reset_peak();
  EXPECT_EQ(vpc::counting_alloc(std::numeric_limits<size_t>::max() - 8, 64), nullptr);
  EXPECT_EQ(vpc::counting_current(), start);
  EXPECT_EQ(vpc::counting_peak(), start);
}

TEST(CountingAlloc, GrowingReallocationHoldsBothBlocksForAMoment) {
  uint64_t start = vpc::counting_reset_peak();
  auto* p = static_cast<uint8_t*>(vpc::counting_alloc(100, 1));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 100; ++i) p[i] = static_cast<uint8_t>(i);
  auto* q = static_cast<uint8_t*>(vpc::counting_realloc(p, 100, 1, 110));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q[99], 99);
  EXPECT_EQ(vpc::counting_current(), start + 110);
  EXPECT_EQ(vpc::counting_peak(), start + 210);
  vpc::counting_dealloc(q, 110, 1);
  EXPECT_EQ(vpc::counting_current(), start);
}

TEST(CountingAlloc, ContainersOnItAreSeen) {
  uint64_t before = vpc::counting_current();
  {
    vpc::CountedBytes bytes(4096);
    EXPECT_GE(vpc::counting_current(), before + 4096);
  }
  EXPECT_EQ(vpc::counting_current(), before);
}

}  // namespace

// A document-sized result block given back is handed out again for the
// next result that fits; the figures count only what is held.
TEST(CountingAlloc, ResultBlocksAreReusedAndCountedWhileHeld) {
  constexpr size_t kDoc = 160u << 20;  // above any document another test leaves kept
  const uint64_t start = vpc::counting_reset_peak();
  void* first = vpc::counting_alloc_result(kDoc);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(vpc::counting_current(), start + kDoc);
  vpc::counting_dealloc_result(first, kDoc);
  EXPECT_EQ(vpc::counting_current(), start);

  void* again = vpc::counting_alloc_result(kDoc + 1000);  // a little larger still fits
  EXPECT_EQ(again, first);
  void* other = vpc::counting_alloc_result(kDoc);  // while it is held, a block of its own
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, again);
  EXPECT_EQ(vpc::counting_current(), start + 2 * kDoc + 1000);
  EXPECT_EQ(vpc::counting_peak(), start + 2 * kDoc + 1000);
  vpc::counting_dealloc_result(other, kDoc);
  vpc::counting_dealloc_result(again, kDoc + 1000);
  EXPECT_EQ(vpc::counting_current(), start);

  // Small results are ordinary blocks.
  void* small = vpc::counting_alloc_result(4096);
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(vpc::counting_current(), start + 4096);
  vpc::counting_dealloc_result(small, 4096);
  EXPECT_EQ(vpc::counting_current(), start);
}
