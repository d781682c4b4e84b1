#include "host/dtu_pdf/bitmap_lru_cache.h"

namespace tavora {

cairo_surface_t* BitmapLruCache::Find(const BitmapCacheKey& key) {
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->key == key) {
      entries.splice(entries.begin(), entries, it);
      return entries.front().bitmap;
    }
  }
  return nullptr;
}

void BitmapLruCache::Insert(const BitmapCacheKey& key, cairo_surface_t* bitmap, uint64_t bytes) {
  if (bitmap == nullptr) return;
  bool replaced = false;
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->key == key) {
      if (it->bitmap != bitmap) cairo_surface_destroy(it->bitmap);
      totalBytes -= it->bytes;
      it->bitmap = bitmap;
      it->bytes = bytes;
      totalBytes += bytes;
      entries.splice(entries.begin(), entries, it);
      replaced = true;
      break;
    }
  }
  if (!replaced) {
    entries.push_front(BitmapCacheEntry{key, bitmap, bytes});
    ++count;
    totalBytes += bytes;
  }
  EvictToBudget();
}

void BitmapLruCache::EvictToBudget() {
  while (totalBytes > maxBytes && count > 1) {
    BitmapCacheEntry& last = entries.back();
    cairo_surface_destroy(last.bitmap);
    totalBytes -= last.bytes;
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
  for (auto& e : entries) cairo_surface_destroy(e.bitmap);
  entries.clear();
  count = 0;
  totalBytes = 0;
}

}  // namespace tavora
