/*
 * Checks how the view loads, scales, draws and caches documents. Most tests load a built PDF
 * through the fixture's show(), then compare pixels of the offscreen window, log lines and the
 * engine's render count. A count that has not moved shows that a page came from the bitmap cache,
 * so several tests take it just before the step they examine. The two ViewLifecycle tests build
 * their own views, because they check what the first and the last view do to the shared engine.
 */
#include <cmath>

#include "host/dtu_pdf/pdfium_manager.h"
#include "view_fixture.h"

using namespace dtutest;
using tavora::PDFiumManager;
using tavora::WacomDTUPDF;

TEST_F(ViewTest, InitialScaleFitsTheWidthWithinTheZoomRange) {
  const struct {
    float pageWidth;
    int surfaceWidth;
    const char* line;
    double scale;
  } cases[] = {
      {612, 1920, "Escala inicial calculada: 3.137255", 1920.0 / 612},
      {200, 1920, "Escala inicial calculada: 4.000000", 4.0},
      {612, 100, "Escala inicial calculada: 0.250000", 0.25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Set before LoadPDF, which works the first scale out from this width.
    view->screenWidth_ = c.surfaceWidth;
    ASSERT_TRUE(view->LoadPDF(pdf(1, c.pageWidth)));
    EXPECT_DOUBLE_EQ(c.scale, view->scale());
    EXPECT_TRUE(logged(c.line));
    view->UnloadPDF();
  }
}

TEST_F(ViewTest, NarrowPageIsCentredAndTallPageCutAtTheBar) {
  ASSERT_TRUE(show(pdf(1)));
  ASSERT_TRUE(view->RenderPage(1, 1.0, 0, 0));  // 612 x 792 on 1920 x 1080
  const int left = (1920 - 612) / 2;             // 654
  auto& w = host.window;
  // The grey box sits 20..80 points from the page's lower left corner.
  EXPECT_EQ(0xCCCCCCu, w.pixel(left + 50, 792 - 50));
  // Column left - 30 is beside the page and left + 150 is on the page but right of the box, which
  // ends at 80 points.
  EXPECT_EQ(0xFFFFFFu, w.pixel(left - 30, 792 - 50));
  EXPECT_EQ(0xFFFFFFu, w.pixel(left + 150, 792 - 50));
  // At the first scale the page (2484 rows) is cut above the bar.
  ASSERT_TRUE(view->RenderPage(1, 1920.0 / 612, 0, 2484 - 986));
  // Offset 2484 - 986 puts the page's last row on window row 985. The sample 50 points in from
  // both edges is 156 pixels at this scale, so it reads (156, 829).
  EXPECT_EQ(0xCCCCCCu, w.pixel(static_cast<int>(50 * 1920.0 / 612), 985 - static_cast<int>(50 * 1920.0 / 612)));
  EXPECT_EQ(0xA0A0A0u, w.pixel(500, 986));  // the bar's top line
}

TEST_F(ViewTest, SameBytesReuseTheDocumentAndItsRenderedPages) {
  const std::string bytes = pdf(3);
  ASSERT_TRUE(show(bytes));
  ASSERT_TRUE(view->NextPage());
  const uint64_t before = renders();
  ASSERT_TRUE(show(bytes));
  EXPECT_TRUE(logged("PDF ya está cargado en cache, reutilizando"));
  EXPECT_EQ(1, view->currentPage());
  EXPECT_EQ(0, view->offsetY());
  EXPECT_EQ(before, renders());  // page 1 came from the cache
  EXPECT_TRUE(logged("🚀 PASO 8: HIT de caché, reutilizando bitmap (sin PDFium)"));
  // Other bytes: a new document and an empty cache.
  ASSERT_TRUE(show(pdf(2)));
  EXPECT_EQ(2, view->pageCount());
  // One entry, where the old document had left two: its pages 1 and 2 are gone and only the new
  // page 1 is held.
  EXPECT_EQ(1u, view->bitmapCache().size());
  EXPECT_EQ(before + 1, renders());
}

TEST_F(ViewTest, CacheKeepsTheBudgetAndTheNewestPage) {
  ASSERT_TRUE(show(pdf(6)));
  // 2448 x 3168 x 4 = about 29.6 MiB a page at the top zoom.
  ASSERT_TRUE(view->SetZoom(4.0));
  for (int page = 2; page <= 6; ++page) ASSERT_TRUE(view->GoToPage(page));
  EXPECT_LE(view->bitmapCache().totalBytesUsed(), 134217728u);
  // The 128 MiB budget holds four such pages, since a fifth would need about 148 MiB. After pages
  // 1 to 6 these are 3, 4, 5 and 6, so 6 and 3 below cost no rendering.
  EXPECT_EQ(4u, view->bitmapCache().size());
  const uint64_t before = renders();
  ASSERT_TRUE(view->GoToPage(6));
  ASSERT_TRUE(view->GoToPage(3));
  EXPECT_EQ(before, renders());
  ASSERT_TRUE(view->GoToPage(1));  // evicted long ago
  EXPECT_EQ(before + 1, renders());
  // A new scale empties the cache at the next rendering.
  ASSERT_TRUE(view->SetZoom(3.75));
  EXPECT_EQ(1u, view->bitmapCache().size());
}

TEST_F(ViewTest, RenderPageRefusesPagesAndScalesOutOfRange) {
  ASSERT_TRUE(show(pdf(2)));
  const uint64_t before = renders();
  const struct {
    int page;
    double scale;
    const char* line;
  } refused[] = {
      {0, 1.0, "💥 ValidatePageState: Número de página fuera de rango: 0 (total: 2)"},
      {3, 1.0, "💥 ValidatePageState: Número de página fuera de rango: 3 (total: 2)"},
      {1, 0.2499, "💥 PASO 1 FALLÓ: Escala fuera de rango: 0.249900 (rango: 0.250000-4.000000)"},
      {1, 4.0001, "💥 PASO 1 FALLÓ: Escala fuera de rango: 4.000100 (rango: 0.250000-4.000000)"},
      {1, std::nan(""), "💥 PASO 1 FALLÓ: Escala fuera de rango: nan (rango: 0.250000-4.000000)"},
  };
  // Both limits belong to the range: 0.2499 and 4.0001 are refused here, 0.25 and 4.0 are accepted
  // below. NaN needs its own case because it compares false with either limit, so a plain "below
  // or above" test would let it through.
  for (const auto& c : refused) {
    EXPECT_FALSE(view->RenderPage(c.page, c.scale, 0, 0)) << c.line;
    EXPECT_TRUE(logged(c.line)) << c.line;
  }
  EXPECT_EQ(before, renders());
  EXPECT_TRUE(view->RenderPage(2, 0.25, 0, 0));
  EXPECT_TRUE(view->RenderPage(2, 4.0, 0, 0));
}

TEST_F(ViewTest, OversizedRenderIsRefusedBeforeAllocating) {
  // 14400 pt square: 0.25 gives 3600 x 3600 (49 MiB), 1.0 gives 14400 x 14400,
  // inside 20000 a side but 791 MiB: refused by the byte cap.
  ASSERT_TRUE(show(pdf(1, 14400, 14400)));
  const uint64_t before = renders();
  EXPECT_FALSE(view->RenderPage(1, 1.0, 0, 0));
  EXPECT_TRUE(logged("💥 RenderPage: dimensiones de render fuera de rango (14400x14400)"));
  EXPECT_EQ(1.0, view->scale());  // recorded before the size check
  EXPECT_EQ(before, renders());
  // Over 20000 pixels a side.
  EXPECT_FALSE(view->RenderPage(1, 1.5, 0, 0));
  EXPECT_TRUE(logged("💥 RenderPage: dimensiones de render fuera de rango (21600x21600)"));
}

TEST_F(ViewTest, DamagedOrLockedDocumentsTakeTheErrorPath) {
  const std::string good = pdf(2);
  auto locked = testsupport::encryptWithQpdf(good, "u-pass", "o-pass", 256);
  ASSERT_TRUE(locked.has_value());
  // A sound document is open first, so the first bad input also has to drop it and reset the page
  // count and current page.
  ASSERT_TRUE(show(good));
  // In order: no PDF at all, a file cut before its end, a file that needs a password nobody
  // supplies, and no bytes.
  const std::string bad[] = {"garbage, not a document", good.substr(0, good.size() / 3), *locked, ""};
  for (const auto& bytes : bad) {
    EXPECT_FALSE(show(bytes));
    EXPECT_TRUE(logged("Failed to load PDF document"));
    EXPECT_FALSE(view->hasDocument());
    EXPECT_EQ(0, view->pageCount());
    EXPECT_EQ(1, view->currentPage());
    // Everything after it fails cleanly.
    EXPECT_FALSE(view->NextPage());
    EXPECT_FALSE(view->GoToPage(1));
    EXPECT_FALSE(view->ScrollDown());
    EXPECT_FALSE(view->SetZoom(1.0));
    view->ScrollRealTime(10, 10);
  }
}

TEST_F(ViewTest, WindowGoneOrClosingAbandonsTheFrame) {
  ASSERT_TRUE(show(pdf(2)));
  // A marker colour: finding it again after the refused calls shows that nothing was painted.
  host.window.fill(0x123456);
  host.hasWindow = false;
  EXPECT_FALSE(view->RenderPage(2, view->scale(), 0, 0));
  EXPECT_TRUE(logged("💥 PASO 9 FALLÓ: DTU window not available"));
  EXPECT_EQ(2, view->currentPage());  // recorded before the window steps
  EXPECT_FALSE(view->RenderFromCache(0, 10));
  EXPECT_TRUE(logged("Ventana DTU no disponible"));
  EXPECT_EQ(0x123456u, host.window.pixel(960, 500));
  // A window being torn down: its handle no longer names a window.
  host.hasWindow = true;
  host.window.destroy();
  EXPECT_FALSE(view->RenderPage(1, view->scale(), 0, 0));
  EXPECT_TRUE(logged("💥 PASO 10 FALLÓ: DTU window is not valid"));
}

TEST_F(ViewTest, BackBufferIsKeptUntilTheSurfaceSizeChanges) {
  ASSERT_TRUE(show(pdf(2)));
  const tavora::platform::DrawSurface first = view->backBuffer();
  ASSERT_TRUE(first);
  ASSERT_TRUE(view->NextPage());
  EXPECT_TRUE(first == view->backBuffer());
  // The new size goes straight into the fields and EnsureBackBuffer is called directly, with no
  // page drawn in between.
  view->screenWidth_ = 1280;
  view->screenHeight_ = 800;
  ASSERT_TRUE(view->EnsureBackBuffer());
  EXPECT_EQ(1280, view->backBufferWidth());
  EXPECT_EQ(800, view->backBufferHeight());
}

TEST(ViewLifecycle, TwoViewsShareOneEngineStart) {
  hostsigningtest::LogCapture logs("DEBUG");
  auto& manager = PDFiumManager::instance();
  // Needs every earlier view in this process to be gone; otherwise the engine would already be
  // running and no start would be counted.
  ASSERT_FALSE(manager.isInitialized());
  // The checks below use differences from this snapshot, so starts and stops of earlier tests do
  // not matter.
  const auto start = tavora::pdf_engine::counters();
  TestDtuHost hostA, hostB;
  auto a = std::make_unique<WacomDTUPDF>(&hostA);
  auto b = std::make_unique<WacomDTUPDF>(&hostB);
  ASSERT_TRUE(a->Initialize());
  ASSERT_TRUE(b->Initialize());
  EXPECT_EQ(9u, a->navigationButtons().size());
  EXPECT_EQ(1u, tavora::pdf_engine::counters().inits - start.inits);
  a.reset();
  EXPECT_TRUE(manager.isInitialized());
  // Loading after the first view is gone shows that the engine still works for the one left, not
  // just that a flag is set.
  ASSERT_TRUE(b->LoadPDF(pdf(1)));
  b.reset();
  EXPECT_FALSE(manager.isInitialized());
  EXPECT_EQ(1u, tavora::pdf_engine::counters().destroys - start.destroys);
}

TEST(ViewLifecycle, DestroyedInSignatureModeTellsNobody) {
  hostsigningtest::LogCapture logs("DEBUG");
  TestDtuHost host;
  {
    WacomDTUPDF view(&host);
    view.Initialize();
    ASSERT_TRUE(view.LoadPDF(pdf(1)));
    ASSERT_TRUE(view.StartSignatureMode());
    // Filled after signature mode was entered, so a repaint by the destructor would overwrite this
    // colour.
    host.window.fill(0x445566);
  }
  const auto lines = logs.texts("DTU_PDF");
  EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "🔄 Reseteando modo firma durante limpieza"));
  // Covers entering as well: StartSignatureMode reports no change by itself.
  EXPECT_TRUE(host.modeChanges.empty());
  EXPECT_EQ(0x445566u, host.window.pixel(10, 10));
  EXPECT_FALSE(PDFiumManager::instance().isInitialized());
}

TEST_F(ViewTest, ScrollRedrawClampsItsSourceButRecordsTheOffsetAsPassed) {
  // 612 x 2006 at scale 1: offsets beyond 1020 show the page's last rows.
  ASSERT_TRUE(show(pdf(1, 612, 2006)));
  ASSERT_TRUE(view->RenderPage(1, 1.0, 0, 1020));
  const auto atBottom = host.window.capture();
  const uint64_t before = renders();
  // The deepest useful offset is 2006 - 986 = 1020. 5000 must give the same picture as 1020, while
  // offsetY() keeps the 5000 it was given.
  ASSERT_TRUE(view->RenderFromCache(0, 5000));
  EXPECT_EQ(5000, view->offsetY());
  EXPECT_EQ(before, renders());
  const auto beyond = host.window.capture();
  ASSERT_EQ(atBottom.px.size(), beyond.px.size());
  EXPECT_TRUE(atBottom.px == beyond.px);
  // The grey box near the page's bottom is in view.
  EXPECT_EQ(0xCCCCCCu, beyond.pixel(654 + 50, 985 - 50));
}
