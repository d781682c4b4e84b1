/*
 * Keeps rendered bitmaps in a list ordered by last use, so the back is always the next to go.
 * Find() and Insert() move their entry to the front by splicing, which relinks the node without
 * copying the bitmap. Whoever changes the list must keep count and totalBytes in step with it,
 * since eviction relies on both.
 */
#include "host/dtu_pdf/bitmap_lru_cache.h"

#include <utility>

namespace tavora {

const platform::DrawSurface* BitmapLruCache::Find(const BitmapCacheKey& key) {
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->key == key) {
      entries.splice(entries.begin(), entries, it);
      return &entries.front().bitmap;
    }
  }
  return nullptr;
}

void BitmapLruCache::Insert(const BitmapCacheKey& key, platform::DrawSurface bitmap, uint64_t bytes) {
  if (!bitmap) return;
  bool replaced = false;
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->key == key) {
      totalBytes -= it->bytes;
      it->bitmap = std::move(bitmap);
      it->bytes = bytes;
      totalBytes += bytes;
      entries.splice(entries.begin(), entries, it);
      replaced = true;
      break;
    }
  }
  if (!replaced) {
    entries.push_front(BitmapCacheEntry{key, std::move(bitmap), bytes});
    ++count;
    totalBytes += bytes;
  }
  EvictToBudget();
}

// With a budget of 100, entries of 60, 30 and 40 bytes from front to back total 130; dropping the
// 40 leaves 90 and ends the loop.
void BitmapLruCache::EvictToBudget() {
  while (totalBytes > maxBytes && count > 1) {
    totalBytes -= entries.back().bytes;
    entries.pop_back();
    --count;
  }
}

void BitmapLruCache::SyncParameters(double scale, int32_t width, int32_t height) {
  if (paramsValid) {
    if (scale != paramScale || width != paramWidth || height != paramHeight) {
      Clear();
      paramScale = scale;
      paramWidth = width;
      paramHeight = height;
    }
    return;
  }
  paramScale = scale;
  paramWidth = width;
  paramHeight = height;
  paramsValid = true;
}

void BitmapLruCache::Clear() {
  entries.clear();
  count = 0;
  totalBytes = 0;
}

}  // namespace tavora
