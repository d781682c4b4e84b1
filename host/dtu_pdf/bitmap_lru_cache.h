#pragma once
// Rendered pages of one DTU view, least recently used first out, within a
// byte budget counted as width x height x 4. The newest page always stays,
// however large. Lives on its view's thread; no locks.

#include <cstdint>
#include <list>

#include "host/platform/windowing/draw_surface.h"

namespace tavora {

struct BitmapCacheKey {
  int32_t page = 0;  // 1-based
  double scale = 0;
  int32_t width = 0;  // rendered size in pixels
  int32_t height = 0;
  bool operator==(const BitmapCacheKey&) const = default;  // scale compared exactly
};

struct BitmapCacheEntry {
  BitmapCacheKey key;
  platform::DrawSurface bitmap;
  uint64_t bytes = 0;
};

class BitmapLruCache {
 public:
  static constexpr uint64_t kDefaultMaxBytes = 134217728;  // 128 MiB

  BitmapLruCache() = default;
  BitmapLruCache(const BitmapLruCache&) = delete;
  BitmapLruCache& operator=(const BitmapLruCache&) = delete;
  ~BitmapLruCache() { Clear(); }

  // Null on a miss; a hit becomes the most recent. The pointer holds until
  // the cache next changes.
  const platform::DrawSurface* Find(const BitmapCacheKey& key);
  // Keeps the bitmap (none is ignored).
  void Insert(const BitmapCacheKey& key, platform::DrawSurface bitmap, uint64_t bytes);
  void Clear();
  // Empties the cache when the scale or surface size differs from the
  // remembered one; the first call only remembers.
  void SyncParameters(double scale, int32_t width, int32_t height);
  void EvictToBudget();

  uint64_t totalBytesUsed() const { return totalBytes; }
  uint64_t size() const { return count; }
  uint64_t budget() const { return maxBytes; }

 private:
  std::list<BitmapCacheEntry> entries;  // most recent first
  uint64_t count = 0;
  uint64_t totalBytes = 0;
  uint64_t maxBytes = kDefaultMaxBytes;
  bool paramsValid = false;
  double paramScale = 0;
  int32_t paramWidth = 0;
  int32_t paramHeight = 0;
};

}  // namespace tavora
