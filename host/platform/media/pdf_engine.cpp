/*
 * Opens PDFs, measures their pages and draws them into BGRA bitmaps through poppler. A caller
 * loads a Document, takes a Page from it, renders that page as often as needed and closes both
 * handles. Functions that call poppler hold engineLock for the whole call, and the same lock
 * guards the counters. Failures to load a document or page come back as null with a code kept per
 * thread, while renderPage reports failure by its return value alone.
 */
#include "host/platform/media/pdf_engine.h"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>

namespace tavora::pdf_engine {

// Owned by the caller from loadMemDocument until closeDocument.
struct Document {
  std::unique_ptr<poppler::document> doc;
};

// Width and height are in points with the rotation already applied. They are stored at load time,
// so pageWidth and pageHeight need neither poppler nor the lock.
struct Page {
  std::unique_ptr<poppler::page> page;
  double width = 0;
  double height = 0;
};

namespace {

// poppler keeps global state (fonts, caches, the error hook), so every call
// into it is serialised.
std::mutex& engineLock() {
  static std::mutex m;
  return m;
}

Counters g_counters;
// Per thread, so a failure elsewhere cannot replace the code before the caller reads it.
// loadMemDocument and loadPage clear it on entry.
thread_local uint32_t t_lastError = 0;

// poppler's parser warnings would otherwise go to standard error.
void quietDebug(const std::string&, void*) {}

// Called from both initLibrary and loadMemDocument, so the hook is in place even when a document
// is opened without a start call.
void installQuietDebugOnce() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function(quietDebug, nullptr); });
}

}  // namespace

void initLibrary() {
  std::lock_guard<std::mutex> lock(engineLock());
  installQuietDebugOnce();
  ++g_counters.inits;
}

void destroyLibrary() {
  std::lock_guard<std::mutex> lock(engineLock());
  ++g_counters.destroys;
}

Document* loadMemDocument(const uint8_t* data, size_t length) {
  std::lock_guard<std::mutex> lock(engineLock());
  installQuietDebugOnce();
  t_lastError = 0;
  // poppler takes the length as an int, so a larger size_t would be narrowed to a wrong value.
  if (data == nullptr || length == 0 || length > static_cast<size_t>(std::numeric_limits<int>::max())) {
    t_lastError = 1;
    return nullptr;
  }
  try {
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(reinterpret_cast<const char*>(data), static_cast<int>(length)));
    if (!doc) {
      t_lastError = 1;
      return nullptr;
    }
    // A locked document is still a valid object, so this needs its own test. The unique_ptr frees
    // it on return, while the lock is still held.
    if (doc->is_locked()) {
      t_lastError = 2;
      return nullptr;
    }
    auto out = std::make_unique<Document>();
    out->doc = std::move(doc);
    return out.release();
  } catch (const std::bad_alloc&) {
    t_lastError = 4;
    return nullptr;
  }
}

void closeDocument(Document* doc) {
  // Destroying the document runs poppler code, so it needs the lock too. Deleting null does
  // nothing.
  std::lock_guard<std::mutex> lock(engineLock());
  delete doc;
}

int32_t pageCount(const Document* doc) {
  if (doc == nullptr) return 0;
  std::lock_guard<std::mutex> lock(engineLock());
  return doc->doc->pages();
}

Page* loadPage(Document* doc, int32_t index) {
  std::lock_guard<std::mutex> lock(engineLock());
  t_lastError = 0;
  if (doc == nullptr || index < 0 || index >= doc->doc->pages()) {
    t_lastError = 3;
    return nullptr;
  }
  try {
    std::unique_ptr<poppler::page> page(doc->doc->create_page(index));
    if (!page) {
      t_lastError = 3;
      return nullptr;
    }
    auto out = std::make_unique<Page>();
    const poppler::rectf box = page->page_rect(poppler::crop_box);
    double w = box.width(), h = box.height();
    const auto orientation = page->orientation();
    // The crop box is unrotated: a 595 x 842 page turned by 90 degrees must report 842 x 595.
    if (orientation == poppler::page::landscape || orientation == poppler::page::seascape) std::swap(w, h);
    out->width = w;
    out->height = h;
    out->page = std::move(page);
    return out.release();
  } catch (const std::bad_alloc&) {
    t_lastError = 4;
    return nullptr;
  }
}

void closePage(Page* page) {
  std::lock_guard<std::mutex> lock(engineLock());
  delete page;
}

double pageWidth(const Page* page) { return page ? page->width : 0; }
double pageHeight(const Page* page) { return page ? page->height : 0; }

uint32_t lastError() { return t_lastError; }

bool renderPage(const Page* page, int32_t width, int32_t height, Bitmap& out) {
  // Cleared before the checks, so an early return cannot leave an older bitmap in out.
  out = Bitmap{};
  if (page == nullptr || width < 1 || height < 1) return false;
  // The product is taken in 64 bits, where even two int32 maxima times 4 fit. 8192 x 4096 gives
  // exactly 134217728 and passes.
  if (static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4 > kMaxBitmapBytes) return false;
  // Written as a negation so that NaN is refused along with zero and negative sizes; both values
  // are divisors below.
  if (!(page->width > 0) || !(page->height > 0)) return false;
  std::lock_guard<std::mutex> lock(engineLock());
  // Counts attempts that passed the argument checks, including those poppler then fails.
  ++g_counters.renders;
  try {
    poppler::page_renderer renderer;
    renderer.set_render_hints(poppler::page_renderer::antialiasing | poppler::page_renderer::text_antialiasing |
                              poppler::page_renderer::text_hinting);
    renderer.set_paper_color(0xFFFFFFFF);
    renderer.set_image_format(poppler::image::format_argb32);
    // Resolution per axis so the whole page lands on width x height.
    const double xres = 72.0 * width / page->width;
    // A point is 1/72 inch: a page 842 points high drawn 1684 pixels high needs 144 dpi. The two
    // axes may differ, which stretches the page.
    const double yres = 72.0 * height / page->height;
    poppler::image img = renderer.render_page(page->page.get(), xres, yres, 0, 0, width, height);
    if (!img.is_valid() || img.width() < 1 || img.height() < 1) return false;
    out.width = width;
    out.height = height;
    // White where poppler's image falls short of the asked size.
    out.pixels.assign(static_cast<size_t>(width) * height * 4, 0xFF);
    const int rows = std::min(height, img.height());
    // Rows are copied one by one because poppler's row stride may differ from width x 4. Taking
    // the smaller extent on each axis keeps the copy inside both buffers.
    const size_t copy = static_cast<size_t>(std::min(width, img.width())) * 4;
    const char* src = img.const_data();
    for (int y = 0; y < rows; ++y)
      std::memcpy(out.pixels.data() + static_cast<size_t>(y) * width * 4, src + static_cast<size_t>(y) * img.bytes_per_row(),
                  copy);
    // ARGB32 is native-endian: on this little-endian target the bytes are
    // already blue, green, red, alpha; the page is opaque.
    for (size_t i = 3; i < out.pixels.size(); i += 4) out.pixels[i] = 0xFF;
    return true;
  } catch (const std::bad_alloc&) {
    // The size may already be set when allocating the pixels throws, so out is emptied again.
    out = Bitmap{};
    return false;
  }
}

Counters counters() {
  std::lock_guard<std::mutex> lock(engineLock());
  return g_counters;
}

}  // namespace tavora::pdf_engine
