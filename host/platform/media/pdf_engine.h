#pragma once
// The PDF rendering engine as the DTU view needs it: start and stop, open a
// document from memory, count and size its pages, rasterise a page into a
// BGRA bitmap. poppler-cpp does the work; this file and its source are the
// only ones that know it. Every engine call runs under one process-wide lock.
//
// Sizes are those a viewer shows: a page rotated by 90 or 270 degrees
// reports its width and height swapped, and it renders rotated. Unlike some
// engines, this one also draws the page's annotations.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavora::pdf_engine {

struct Document;  // opaque
struct Page;      // opaque

// Process-wide start and stop (the engine keeps no global state of its own
// here, but the calls are counted for the reference holder above).
void initLibrary();
void destroyLibrary();

// Opens the bytes in place: they must stay alive and unchanged until
// closeDocument. Null for bytes that are no readable PDF, for a document
// that needs a password, or for a length outside int32.
Document* loadMemDocument(const uint8_t* data, size_t length);
void closeDocument(Document* doc);
int32_t pageCount(const Document* doc);

// 0-based index; null when the page does not exist.
Page* loadPage(Document* doc, int32_t index);
void closePage(Page* page);
double pageWidth(const Page* page);   // points, after the page's rotation
double pageHeight(const Page* page);  // points, after the page's rotation

// Code of the last failure on this thread (0 none, 1 unreadable, 2 needs a
// password, 3 no such page, 4 out of memory); logged, never interpreted.
uint32_t lastError();

// A top-row-first bitmap of width x height, 4 bytes a pixel (blue, green,
// red, unused), rows of width x 4 bytes.
struct Bitmap {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> pixels;
  int32_t stride() const { return width * 4; }
};

// Largest bitmap the engine will allocate: width x height x 4 bytes.
inline constexpr uint64_t kMaxBitmapBytes = 134217728;

// Draws the page scaled to fill width x height, on opaque white, with
// antialiased shapes and text. False for a size below 1, above the cap, or
// when the engine fails; out is then empty.
bool renderPage(const Page* page, int32_t width, int32_t height, Bitmap& out);

// For tests and diagnostics: how often the engine was started, stopped and
// asked to rasterise a page in this process.
struct Counters {
  uint64_t inits = 0;
  uint64_t destroys = 0;
  uint64_t renders = 0;
};
Counters counters();

}  // namespace tavora::pdf_engine
