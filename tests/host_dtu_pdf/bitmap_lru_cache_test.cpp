#include "host/dtu_pdf/bitmap_lru_cache.h"

#include <gtest/gtest.h>

using tavora::BitmapCacheKey;
using tavora::BitmapLruCache;
using tavora::platform::DrawSurface;

namespace {

constexpr uint64_t MiB = 1024 * 1024;

// A tiny surface stands in for a page; the byte count is what the cache
// budgets. The test keeps one handle so it can see when the cache lets go.
struct Probe {
  Probe() : s(DrawSurface::white(1, 1)) {}
  DrawSurface give() { return s; }
  bool heldByCache() const { return s.shares() > 1; }
  bool is(const DrawSurface* found) const { return found && *found == s; }
  DrawSurface s;
};

BitmapCacheKey key(int page, double scale = 1.0) { return {page, scale, 100, 100}; }

}  // namespace

TEST(BitmapLruCache, EvictsLeastRecentlyUsedWithinTheBudget) {
  BitmapLruCache cache;
  EXPECT_EQ(134217728u, cache.budget());
  Probe p[4];
  for (int i = 0; i < 3; ++i) cache.Insert(key(i + 1), p[i].give(), 40 * MiB);
  ASSERT_TRUE(p[0].is(cache.Find(key(1))));  // page 1 becomes the most recent
  cache.Insert(key(4), p[3].give(), 40 * MiB);
  EXPECT_EQ(3u, cache.size());
  EXPECT_EQ(120 * MiB, cache.totalBytesUsed());
  EXPECT_FALSE(p[1].heldByCache());  // page 2 was the least recent
  EXPECT_EQ(nullptr, cache.Find(key(2)));
  EXPECT_TRUE(p[0].heldByCache());
  EXPECT_TRUE(p[2].heldByCache());
  EXPECT_TRUE(p[3].heldByCache());
}

TEST(BitmapLruCache, TheNewestPageStaysEvenAboveTheBudget) {
  BitmapLruCache cache;
  Probe small, big;
  cache.Insert(key(1), small.give(), 10 * MiB);
  cache.Insert(key(2), big.give(), 200 * MiB);
  EXPECT_EQ(1u, cache.size());
  EXPECT_EQ(200 * MiB, cache.totalBytesUsed());
  EXPECT_TRUE(big.is(cache.Find(key(2))));
  EXPECT_FALSE(small.heldByCache());
  // Exactly at the budget nothing goes.
  BitmapLruCache exact;
  Probe a, b;
  exact.Insert(key(1), a.give(), 64 * MiB);
  exact.Insert(key(2), b.give(), 64 * MiB);
  EXPECT_EQ(2u, exact.size());
}

TEST(BitmapLruCache, SameKeyReplacesAndMovesToTheFront) {
  BitmapLruCache cache;
  Probe first, second, other;
  cache.Insert(key(1), first.give(), 30 * MiB);
  cache.Insert(key(2), other.give(), 30 * MiB);
  cache.Insert(key(1), second.give(), 50 * MiB);
  EXPECT_FALSE(first.heldByCache());
  EXPECT_EQ(2u, cache.size());
  EXPECT_EQ(80 * MiB, cache.totalBytesUsed());
  // Page 1 is now the most recent: a large insert evicts page 2 first.
  Probe third;
  cache.Insert(key(3), third.give(), 70 * MiB);
  EXPECT_FALSE(other.heldByCache());
  EXPECT_TRUE(second.heldByCache());
  // Re-inserting the very same handle keeps it alive.
  cache.Insert(key(3), *cache.Find(key(3)), 70 * MiB);
  EXPECT_TRUE(third.heldByCache());
  cache.Insert(key(9), DrawSurface(), 1);
  EXPECT_EQ(nullptr, cache.Find(key(9)));
}

TEST(BitmapLruCache, ParameterChangeEmptiesKeysCompareExactly) {
  BitmapLruCache cache;
  Probe a;
  cache.SyncParameters(1.5, 1920, 1080);  // first call only remembers
  cache.Insert(key(1, 1.5), a.give(), MiB);
  cache.SyncParameters(1.5, 1920, 1080);
  EXPECT_EQ(1u, cache.size());
  EXPECT_EQ(nullptr, cache.Find(key(1, 1.5000001)));
  EXPECT_EQ(nullptr, cache.Find({1, 1.5, 101, 100}));
  EXPECT_TRUE(a.is(cache.Find(key(1, 1.5))));
  const struct {
    double scale;
    int w, h;
  } changes[] = {{1.75, 1920, 1080}, {1.75, 1280, 1080}, {1.75, 1280, 800}};
  for (const auto& c : changes) {
    Probe p;
    cache.Insert(key(2), p.give(), MiB);
    cache.SyncParameters(c.scale, c.w, c.h);
    EXPECT_EQ(0u, cache.size()) << c.scale << " " << c.w << "x" << c.h;
    EXPECT_EQ(0u, cache.totalBytesUsed());
    EXPECT_FALSE(p.heldByCache());
  }
}
