#include "view_fixture.h"

using namespace dtutest;

namespace {

// 612 x 2006 points at scale 1: 2006 rows over 986 available, so the
// deepest offset of each page is 1020.
std::string tallPdf(int pages) { return pdf(pages, 612, 2006); }

uint32_t g_ticks = 0;
uint32_t fakeTicks() { return g_ticks; }

}  // namespace

TEST_F(ViewTest, PagingStopsAtBothEndsWithItsWarnings) {
  ASSERT_TRUE(show(pdf(3)));
  EXPECT_FALSE(view->PreviousPage());
  EXPECT_TRUE(logged("⚠️ Ya en la primera página: 1/3"));
  ASSERT_TRUE(view->NextPage());
  EXPECT_TRUE(logged("✅ Navegación completada: página 2"));
  ASSERT_TRUE(view->GoToLastPage());
  EXPECT_EQ(3, view->currentPage());
  host.window.fill(0x654321);
  EXPECT_FALSE(view->NextPage());
  EXPECT_TRUE(logged("⚠️ Ya en la última página: 3/3"));
  EXPECT_EQ(0x654321u, host.window.pixel(960, 1000));  // nothing redrawn
  ASSERT_TRUE(view->GoToFirstPage());
  EXPECT_EQ(1, view->currentPage());
  for (int bad : {0, 4}) {
    EXPECT_FALSE(view->GoToPage(bad));
    EXPECT_TRUE(logged("💥 PASO 2 FALLÓ: Número de página inválido: " + std::to_string(bad) + " (total: 3)"));
  }
  view->UnloadPDF();
  EXPECT_FALSE(view->GoToFirstPage());
  EXPECT_TRUE(logged("💥 PASO 1 FALLÓ: No PDF loaded for GoToPage"));
}

TEST_F(ViewTest, GoToPageShowsThePageFromItsTop) {
  ASSERT_TRUE(show(tallPdf(2)));
  ASSERT_TRUE(view->RenderPage(1, 1.0, 0, 700));
  ASSERT_TRUE(view->GoToPage(1));
  EXPECT_EQ(0, view->offsetY());
}

TEST_F(ViewTest, ZoomStaysWithinItsRangeAndKeepsPageAndOffset) {
  ASSERT_TRUE(show(tallPdf(2)));
  ASSERT_TRUE(view->RenderPage(2, 1.0, 0, 300));
  for (double ok : {0.25, 4.0, 1.5}) {
    EXPECT_TRUE(view->SetZoom(ok)) << ok;
    EXPECT_EQ(ok, view->scale());
  }
  EXPECT_EQ(2, view->currentPage());
  EXPECT_EQ(300, view->offsetY());
  for (double bad : {0.24, 4.01}) EXPECT_FALSE(view->SetZoom(bad)) << bad;
  EXPECT_EQ(1.5, view->scale());
}

TEST_F(ViewTest, StepScrollReachesEachPageBottomBeforeCrossing) {
  ASSERT_TRUE(show(tallPdf(3)));
  ASSERT_TRUE(view->RenderPage(1, 1.0, 0, 1000));
  ASSERT_EQ(1020, view->maxOffsetY());
  const uint64_t before = renders();
  // 1000 + 50 is past the bottom: first the last 20 rows of page 1 ...
  ASSERT_TRUE(view->ScrollDown());
  EXPECT_EQ(1, view->currentPage());
  EXPECT_EQ(1020, view->offsetY());
  EXPECT_TRUE(logged("📜 Scroll DOWN OPTIMIZADO: 1000 → 1020 (max=1020)"));
  // ... then the top of page 2.
  ASSERT_TRUE(view->ScrollDown());
  EXPECT_EQ(2, view->currentPage());
  EXPECT_EQ(0, view->offsetY());
  EXPECT_TRUE(logged("📖 DOCUMENTO CONTINUO: Llegamos al final de página 1, cambiando a página siguiente"));
  ASSERT_TRUE(view->ScrollDown());
  EXPECT_EQ(50, view->offsetY());
  // Upwards the same: page 2's top first, then page 1's bottom.
  ASSERT_TRUE(view->RenderFromCache(0, 30));
  ASSERT_TRUE(view->ScrollUp());
  EXPECT_EQ(2, view->currentPage());
  EXPECT_EQ(0, view->offsetY());
  ASSERT_TRUE(view->ScrollUp());
  EXPECT_EQ(1, view->currentPage());
  EXPECT_EQ(1020, view->offsetY());
  EXPECT_TRUE(logged("📖 DOCUMENTO CONTINUO: Posicionando al final de página 1 (offset=1020)"));
  EXPECT_EQ(before + 1, renders());  // only page 2 was new
  // The last page stops at its bottom; page 1 at its top.
  ASSERT_TRUE(view->GoToLastPage());
  ASSERT_TRUE(view->RenderFromCache(0, 1000));
  ASSERT_TRUE(view->ScrollDown());
  ASSERT_TRUE(view->ScrollDown());
  EXPECT_EQ(3, view->currentPage());
  EXPECT_EQ(1020, view->offsetY());
  ASSERT_TRUE(view->GoToFirstPage());
  ASSERT_TRUE(view->ScrollUp());
  EXPECT_EQ(1, view->currentPage());
  EXPECT_EQ(0, view->offsetY());
}

TEST_F(ViewTest, StepScrollOnAPageThatFitsCrossesAtOnce) {
  ASSERT_TRUE(show(pdf(2)));
  ASSERT_TRUE(view->RenderPage(1, 1.0, 0, 0));  // 792 rows fit in 986
  ASSERT_EQ(0, view->maxOffsetY());
  ASSERT_TRUE(view->ScrollDown());
  EXPECT_EQ(2, view->currentPage());
  ASSERT_TRUE(view->ScrollDown());  // last page: redrawn in place
  EXPECT_EQ(2, view->currentPage());
  EXPECT_EQ(0, view->offsetY());
}

TEST_F(ViewTest, DragFollowsThePenOutsideTheDeadBand) {
  ASSERT_TRUE(show(tallPdf(3)));
  ASSERT_TRUE(view->RenderPage(2, 1.0, 0, 500));
  EXPECT_EQ("", view->HandleButtonClick(800, 300));
  ASSERT_TRUE(view->gestureActive());
  const struct {
    int y;
    int offset;
  } samples[] = {
      {302, 500},  // 2 down: inside the dead band, but the reference moves
      {304, 500},  // 2 more from 302: still nothing
      {314, 485},  // 10 down: the page follows by 15
      {321, 475},  // 7 down: trunc(10.5)
      {314, 485},  // 7 up
      {1000, 485}, // over the bar: ignored, the reference stays at 314
      {317, 481},  // 3 from 314 is outside the band: trunc(4.5) = 4
  };
  for (const auto& s : samples) {
    view->ScrollRealTime(800, s.y);
    EXPECT_EQ(s.offset, view->offsetY()) << "y=" << s.y;
  }
  EXPECT_EQ(2, view->currentPage());
}

TEST_F(ViewTest, DragCrossesOnlyFromAPageEdge) {
  ASSERT_TRUE(show(tallPdf(3)));
  ASSERT_TRUE(view->RenderPage(3, 1.0, 0, 0));
  view->HandleButtonClick(800, 300);
  view->ScrollRealTime(800, 310);  // target -15 on page 3 at its top
  EXPECT_EQ(2, view->currentPage());
  EXPECT_EQ(1020, view->offsetY());
  EXPECT_TRUE(logged("📖 DOCUMENTO CONTINUO (GESTO): Posicionando al final de página 2 (offset=1020)"));
  // From 5 rows below the top, a 15-row move stops at the top first.
  ASSERT_TRUE(view->RenderFromCache(0, 5));
  view->ScrollRealTime(800, 320);
  EXPECT_EQ(2, view->currentPage());
  EXPECT_EQ(0, view->offsetY());
  EXPECT_TRUE(logged("🔒 Límite superior aplicado: 0"));
  // Downwards: the bottom first, then the next page's top.
  ASSERT_TRUE(view->RenderFromCache(0, 1010));
  view->ScrollRealTime(800, 300);  // 20 up: target 1040
  EXPECT_EQ(1020, view->offsetY());
  EXPECT_EQ(2, view->currentPage());
  view->ScrollRealTime(800, 290);
  EXPECT_EQ(3, view->currentPage());
  EXPECT_EQ(0, view->offsetY());
}

TEST_F(ViewTest, GestureEndLogsOnlyAQuickMostlyVerticalStroke) {
  ASSERT_TRUE(show(tallPdf(2)));
  tavora::setDtuTickSourceForTesting(fakeTicks);
  const struct {
    int endX, endY;
    uint32_t elapsed;
    const char* line;  // null: nothing logged
  } cases[] = {
      {510, 240, 400, "✅ Gesto de scroll completado: ARRIBA (distancia=60, tiempo=400ms)"},
      {500, 360, 1000, "✅ Gesto de scroll completado: ABAJO (distancia=60, tiempo=1000ms)"},
      {510, 240, 1200, nullptr},
      {500, 260, 400, nullptr},  // 40 away
      {580, 260, 400, nullptr},  // mostly sideways
  };
  for (const auto& c : cases) {
    forgetLines();
    g_ticks = 0xFFFFFF00u;  // the counter wraps in the middle of a stroke
    view->HandleButtonClick(500, 300);
    g_ticks += c.elapsed;
    view->CompleteScrollGesture(c.endX, c.endY);
    EXPECT_FALSE(view->gestureActive());
    EXPECT_EQ(c.line != nullptr, loggedStartingWith("✅ Gesto de scroll completado")) << c.elapsed;
    if (c.line) {
      EXPECT_TRUE(logged(c.line));
    }
  }
  tavora::setDtuTickSourceForTesting(nullptr);
  // Without a pen-down on the page nothing happens.
  forgetLines();
  view->HandleButtonClick(500, 1000);
  view->CompleteScrollGesture(500, 100);
  EXPECT_FALSE(loggedStartingWith("✅ Gesto"));
}
