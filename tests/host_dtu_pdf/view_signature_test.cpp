/*
 * Checks signature mode: where the overlay is drawn, which area takes ink, and how the page state
 * is kept and restored. The tests go through show() with or without an overlay, then
 * StartSignatureMode(), then NotifySignatureModeChange(true), after which the host's ovlRect and
 * signatureArea hold the results. The surface is 1920 x 1080, of which 986 rows lie above the
 * button bar.
 */
#include "view_fixture.h"

using namespace dtutest;

namespace {

void expectRect(const DtuRect& r, int x, int y, int w, int h) {
  EXPECT_EQ(x, r.x);
  EXPECT_EQ(y, r.y);
  EXPECT_EQ(w, r.width);
  EXPECT_EQ(h, r.height);
}

}  // namespace

TEST_F(ViewTest, OverlayIsCentredAndTheAreaTakenFromIt) {
  ASSERT_TRUE(show(pdf(2), pngBase64(800, 480)));
  ASSERT_TRUE(view->StartSignatureMode());
  view->NotifySignatureModeChange(true);
  // Centred above the bar: (1920 - 800) / 2 = 560 and (986 - 480) / 2 = 253.
  expectRect(host.ovlRect, 560, 253, 800, 480);
  // The area starts 15% across and 40% down the overlay and takes 70% of its width and 30% of its
  // height: 560 + 120 = 680, 253 + 192 = 445, 560 x 144.
  expectRect(host.signatureArea, 680, 445, 560, 144);
  EXPECT_EQ(0x3366CCu, host.window.pixel(565, 258));
  EXPECT_EQ(0xA0A0A0u, host.window.pixel(400, 986));  // the bar stays under it
  EXPECT_TRUE(logged("📝 Área de firma calculada: (680,445) tamaño: 560x144"));
  ASSERT_EQ(1u, host.modeChanges.size());
  EXPECT_TRUE(host.modeChanges[0]);
}

TEST_F(ViewTest, PageSentAreaBecomesAbsolute) {
  ASSERT_TRUE(show(pdf(1), pngBase64(800, 386)));  // drawn at (560, 300)
  // Relative to the overlay's corner, so (10, 20) becomes (570, 320). It is set before signature
  // mode starts, and being there it replaces the area derived from the overlay.
  host.signatureArea = DtuRect{10, 20, 200, 100};
  ASSERT_TRUE(view->StartSignatureMode());
  view->NotifySignatureModeChange(true);
  expectRect(host.signatureArea, 570, 320, 200, 100);
  EXPECT_TRUE(logged("📝 Área de firma convertida a absoluta: (570,320) tamaño: 200x100"));
}

TEST_F(ViewTest, OverlayLargerThanTheSpaceStartsAtTheCorner) {
  ASSERT_TRUE(show(pdf(1), pngBase64(2000, 1200)));
  ASSERT_TRUE(view->StartSignatureMode());
  view->NotifySignatureModeChange(true);
  // Centring would give (-40, -107); the negative position is held at 0 and the size is left
  // uncut.
  expectRect(host.ovlRect, 0, 0, 2000, 1200);
  expectRect(host.signatureArea, 300, 480, 1400, 360);
  EXPECT_EQ(0x3366CCu, host.window.pixel(2, 2));
}

TEST_F(ViewTest, UndecodableOverlayFallsBackToTextAndDefaultArea) {
  ASSERT_TRUE(show(pdf(1), "@@@ not an image @@@"));
  ASSERT_TRUE(view->StartSignatureMode());
  view->NotifySignatureModeChange(true);
  EXPECT_TRUE(logged("No se pudo crear bitmap del OVL, mostrando mensaje de texto"));
  EXPECT_TRUE(logged("No se pudo obtener dimensiones del OVL, usando área por defecto"));
  expectRect(host.signatureArea, 384, 432, 1152, 295);
  const auto shown = host.window.capture();
  bool text = false;
  // Looks for a single black pixel in a small box, so the check does not depend on the exact shape
  // of the letters.
  for (int x = 50; x < 300 && !text; ++x)
    for (int y = 540; y < 560 && !text; ++y) text = shown.pixel(x, y) == 0;
  EXPECT_TRUE(text);
}

TEST_F(ViewTest, WithoutOverlayTheWholePageAreaTakesInk) {
  ASSERT_TRUE(show(pdf(1)));
  host.window.fill(0x224466);
  // Recognisable values: without an overlay the position is reset to 0 while width and height stay
  // untouched.
  host.ovlRect = DtuRect{5, 6, 7, 8};
  ASSERT_TRUE(view->StartSignatureMode());
  view->NotifySignatureModeChange(true);
  expectRect(host.signatureArea, 0, 0, 1920, 986);
  expectRect(host.ovlRect, 0, 0, 7, 8);
  EXPECT_EQ(0x224466u, host.window.pixel(960, 500));  // left as it was
  // Leaving it is told by the caller alone; false keeps the area.
  view->NotifySignatureModeChange(false);
  expectRect(host.signatureArea, 0, 0, 1920, 986);
  EXPECT_EQ((std::vector<bool>{true, false}), host.modeChanges);
}

TEST_F(ViewTest, PageStateComesBackAfterSignatureMode) {
  ASSERT_TRUE(show(pdf(4, 612, 2006), pngBase64(400, 300)));
  ASSERT_TRUE(view->RenderPage(3, 1.5, 0, 200));
  ASSERT_TRUE(view->StartSignatureMode());
  EXPECT_TRUE(logged("Estado PDF guardado - Página: 3, Escala: 1.500000, Offset: (0,200)"));
  view->EndSignatureMode();
  EXPECT_FALSE(view->signatureMode());
  EXPECT_TRUE(logged("Estado PDF restaurado - Página: 3, Escala: 1.500000, Offset: (0,200)"));
  EXPECT_EQ(3, view->currentPage());
  EXPECT_EQ(1.5, view->scale());
  EXPECT_EQ(200, view->offsetY());
  EXPECT_TRUE(view->hasOVLData());  // ready for the next entry
}

TEST_F(ViewTest, ANewDocumentNeverShowsTheOldOverlay) {
  ASSERT_TRUE(show(pdf(1), pngBase64(800, 480)));
  EXPECT_TRUE(view->hasOVLData());
  ASSERT_TRUE(show(pdf(2)));
  EXPECT_FALSE(view->hasOVLData());
  ASSERT_TRUE(view->StartSignatureMode());
  view->NotifySignatureModeChange(true);
  expectRect(host.signatureArea, 0, 0, 1920, 986);
  EXPECT_EQ(0, host.decodes);
  // Unloading drops it as well.
  view->SetOVLData(pngBase64(10, 10));
  view->UnloadPDF();
  EXPECT_FALSE(view->hasOVLData());
}

TEST_F(ViewTest, RestartWipesTheInkWithOrWithoutOverlay) {
  const struct {
    std::string overlay;
  } cases[] = {{""}, {pngBase64(800, 480)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.overlay.empty() ? "no overlay" : "overlay");
    ASSERT_TRUE(show(pdf(1), c.overlay));
    ASSERT_TRUE(view->StartSignatureMode());
    view->NotifySignatureModeChange(true);
    // Ink as the DTU window draws it: into the back buffer, then shown.
    view->backBuffer().fillRect(700, 500, 40, 40, 0x000000);
    ASSERT_TRUE(view->RenderOVL());
    EXPECT_NE(0u, host.window.pixel(720, 520));
    // Leaves the mode so that the second case starts from the page view again.
    view->EndSignatureMode();
  }
}

TEST_F(ViewTest, OverlayWithoutWindowStaysInSignatureMode) {
  ASSERT_TRUE(show(pdf(1), pngBase64(100, 100)));
  host.hasWindow = false;
  // False here means that the overlay could not be drawn, not that the mode was refused: the view
  // is in signature mode afterwards and still has to be taken out of it.
  EXPECT_FALSE(view->StartSignatureMode());
  EXPECT_TRUE(view->signatureMode());
  EXPECT_TRUE(logged("DTU window not available"));
}
