/*
 * Opens generated PDFs from memory with pdf_engine and checks page sizes, rendered pixels, refused
 * sizes and error codes. OpenDoc holds a document for the length of a test, while pages are closed
 * by hand, before their document goes. Failed calls give null or false, and lastError() tells the
 * reason for a failed open or page load.
 */
#include "host/platform/media/pdf_engine.h"

#include <gtest/gtest.h>

#include <string>

#include "support/pdf_builder.h"

namespace pe = tavora::pdf_engine;
using testsupport::SimplePdfOptions;
using testsupport::simplePdf;

namespace {

// Keeps its own copy of the bytes for as long as the document is open, because the engine is
// handed only a pointer and a length. On a failed open doc stays null and the destructor has
// nothing to close.
struct OpenDoc {
  explicit OpenDoc(const std::string& b) : bytes(b) {
    doc = pe::loadMemDocument(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  ~OpenDoc() {
    if (doc) pe::closeDocument(doc);
  }
  std::string bytes;
  pe::Document* doc = nullptr;
};

// Pixels lie in memory as blue, green, red, alpha, so p[2] is red. The result is 0xRRGGBB without
// alpha, with y counted from the top.
uint32_t rgbAt(const pe::Bitmap& b, int x, int y) {
  const uint8_t* p = b.pixels.data() + static_cast<size_t>(y) * b.stride() + x * 4;
  return static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[0];
}

}  // namespace

TEST(PdfEngine, PageSizesFollowRotation) {
  SimplePdfOptions o;
  o.pages = 4;
  o.rotate = {0, 90, 180, 270};
  OpenDoc d(simplePdf(o));
  ASSERT_NE(nullptr, d.doc);
  EXPECT_EQ(4, pe::pageCount(d.doc));
  const struct {
    int index;
    // Quarter turns swap the sides: 612 x 792 becomes 792 x 612 at 90 and 270 degrees, and 180
    // leaves it alone.
    double w, h;
  } cases[] = {{0, 612, 792}, {1, 792, 612}, {2, 612, 792}, {3, 792, 612}};
  for (const auto& c : cases) {
    pe::Page* page = pe::loadPage(d.doc, c.index);
    ASSERT_NE(nullptr, page) << c.index;
    EXPECT_DOUBLE_EQ(c.w, pe::pageWidth(page)) << c.index;
    EXPECT_DOUBLE_EQ(c.h, pe::pageHeight(page)) << c.index;
    pe::closePage(page);
  }
  // Indices start at 0, so with four pages 4 is the first one past the end.
  EXPECT_EQ(nullptr, pe::loadPage(d.doc, 4));
  EXPECT_EQ(3u, pe::lastError());
  EXPECT_EQ(nullptr, pe::loadPage(d.doc, -1));
}

TEST(PdfEngine, RendersOnWhiteInBgraTopRowFirst) {
  SimplePdfOptions o;
  o.pages = 2;
  o.rotate = {0, 90};
  OpenDoc d(simplePdf(o));
  ASSERT_NE(nullptr, d.doc);
  // The page's grey box sits 20 to 80 points from its lower left corner.
  pe::Page* upright = pe::loadPage(d.doc, 0);
  pe::Bitmap b;
  // One pixel per point, so the box 20 to 80 points above the bottom covers about rows 712 to 772,
  // and row 742 lies inside it.
  ASSERT_TRUE(pe::renderPage(upright, 612, 792, b));
  EXPECT_EQ(612, b.width);
  EXPECT_EQ(792, b.height);
  ASSERT_EQ(612u * 792u * 4u, b.pixels.size());
  EXPECT_EQ(0xFFFFFFu, rgbAt(b, 5, 5));
  EXPECT_EQ(0xFFFFFFu, rgbAt(b, 50, 50));      // top left is paper
  EXPECT_EQ(0xCCCCCCu, rgbAt(b, 50, 792 - 50)); // bottom left is the box
  EXPECT_EQ(0xFF, b.pixels[3]);
  // Scaled: the same picture at half size.
  pe::Bitmap half;
  ASSERT_TRUE(pe::renderPage(upright, 306, 396, half));
  // At half scale the box spans about 10 to 40 pixels: column 25 is inside, column 100 outside.
  EXPECT_EQ(0xCCCCCCu, rgbAt(half, 25, 396 - 25));
  EXPECT_EQ(0xFFFFFFu, rgbAt(half, 100, 396 - 25));
  pe::closePage(upright);
  // Turned a quarter clockwise, the lower left corner comes to the top left.
  pe::Page* turned = pe::loadPage(d.doc, 1);
  pe::Bitmap t;
  ASSERT_TRUE(pe::renderPage(turned, 792, 612, t));
  EXPECT_EQ(0xCCCCCCu, rgbAt(t, 50, 50));
  EXPECT_EQ(0xFFFFFFu, rgbAt(t, 50, 612 - 50));
  pe::closePage(turned);
}

TEST(PdfEngine, RefusesSizesOutsideTheCapBeforeAllocating) {
  OpenDoc d(simplePdf());
  pe::Page* page = pe::loadPage(d.doc, 0);
  ASSERT_NE(nullptr, page);
  const auto before = pe::counters().renders;
  const struct {
    int w, h;
  } refused[] = {{0, 10}, {10, 0}, {-5, 10}, {8193, 4097}, {20000, 20000}};
  for (const auto& c : refused) {
    pe::Bitmap b;
    EXPECT_FALSE(pe::renderPage(page, c.w, c.h, b)) << c.w << "x" << c.h;
    EXPECT_TRUE(b.pixels.empty());
  }
  // An unchanged counter shows that the refusals came before any render was counted.
  EXPECT_EQ(before, pe::counters().renders);
  // The page itself still renders at a sane size.
  pe::Bitmap ok;
  EXPECT_TRUE(pe::renderPage(page, 1, 1, ok));
  pe::closePage(page);
}

TEST(PdfEngine, UnreadableAndPasswordProtectedInputsDoNotOpen) {
  const std::string good = simplePdf();
  auto locked = testsupport::encryptWithQpdf(good, "user-secret", "owner-secret", 256);
  // Fatal, because the table below dereferences the encrypted bytes.
  ASSERT_TRUE(locked.has_value());
  const struct {
    const char* name;
    std::string bytes;
    uint32_t error;
  } cases[] = {
      {"not a pdf", "hello, this is no document", 1},
      {"header only", "%PDF-1.7\n%%EOF\n", 1},
      {"cut short", good.substr(0, 40), 1},
      {"needs a password", *locked, 2},
  };
  for (const auto& c : cases) {
    OpenDoc d(c.bytes);
    EXPECT_EQ(nullptr, d.doc) << c.name;
    EXPECT_EQ(c.error, pe::lastError()) << c.name;
  }
  EXPECT_EQ(nullptr, pe::loadMemDocument(nullptr, 10));
  EXPECT_EQ(0, pe::pageCount(nullptr));
}
