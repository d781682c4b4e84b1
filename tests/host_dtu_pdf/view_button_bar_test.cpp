/*
 * Tests the navigation buttons of the DTU view: where they lie, how they are drawn in each state,
 * and what a pen down on them does. Most tests show a generated PDF through the ViewTest fixture,
 * then read pixels from the window or send a point to HandleButtonClick() and look at the page,
 * offset, scale and log lines that result. Enabled states are refreshed when the page changes but
 * not by a zoom, which several tests depend on.
 */
#include "host/assets/button_images.h"
#include "view_fixture.h"

using namespace dtutest;

namespace {

// Works on a captured Picture, so thousands of reads cost one capture. Points outside the picture
// read as 0xDEADBEEF, which matches no 0xRRGGBB colour and so adds nothing.
int rectCount(const OffscreenWindow::Picture& w, int x, int y, int width, int height, uint32_t rgb) {
  int count = 0;
  for (int yy = y; yy < y + height; ++yy)
    for (int xx = x; xx < x + width; ++xx) count += w.pixel(xx, yy) == rgb;
  return count;
}
bool rectHas(const OffscreenWindow::Picture& w, int x, int y, int width, int height, uint32_t rgb) {
  return rectCount(w, x, y, width, height, rgb) > 0;
}

class SmallWindowViewTest : public ViewTest {
 protected:
  // A second surface size shows which positions hang on the right edge, the bottom edge or the
  // centre.
  SmallWindowViewTest() : ViewTest(1280, 800) {}
};

}  // namespace

TEST_F(ViewTest, ButtonLayoutFollowsTheSurface) {
  ASSERT_TRUE(show(pdf(3)));
  const struct {
    const char* id;
    const char* image;
    int x;
    int scrollKind;
  } expected[] = {
      {"firma", "Ofirma", 7, 0},     {"scrollUp", "Oup", 94, 1},       {"scrollDown", "ODown", 181, 2},
      {"first", "Oinicio", 572, 0},  {"prev", "Oanterior", 659, 0},    {"next", "Osiguiente", 746, 0},
      {"last", "Ofin", 833, 0},      {"zoomIn", "OZoomIn", 1746, 0},   {"zoomOut", "OZoomOut", 1833, 0},
  };
  // Fatal, because the loop below indexes both lists. Buttons and hot spots run in parallel: entry
  // i of each has the same id.
  ASSERT_EQ(9u, view->navigationButtons().size());
  ASSERT_EQ(9u, view->hotSpots().size());
  for (size_t i = 0; i < 9; ++i) {
    const auto& b = view->navigationButtons()[i];
    const auto& h = view->hotSpots()[i];
    EXPECT_EQ(expected[i].id, b.id);
    EXPECT_EQ(expected[i].image, b.imageName);
    EXPECT_EQ(expected[i].x, b.x) << b.id;
    // The bar takes the last 94 rows and the buttons start 7 below its top: 1080 - 94 + 7 = 993.
    EXPECT_EQ(993, b.y) << b.id;
    EXPECT_EQ(80, b.width);
    EXPECT_EQ(80, b.height);
    EXPECT_EQ(b.id, h.id);
    EXPECT_EQ(expected[i].scrollKind, h.scrollKind) << b.id;
  }
  EXPECT_TRUE(logged("Botón creado: zoomOut en posición (1833,993)"));
}

TEST_F(SmallWindowViewTest, ButtonsMoveWithASmallerWindow) {
  ASSERT_TRUE(show(pdf(2)));
  EXPECT_EQ(713, button("firma").y);
  // Measured from the right edge: 1280 - 7 - 80 = 1193, just as 1920 - 7 - 80 = 1833 in the large
  // window.
  EXPECT_EQ(1193, button("zoomOut").x);
  // Measured from the centre: 640 - 388 = 252, matching 960 - 388 = 572 in the large window.
  EXPECT_EQ(252, button("first").x);
  EXPECT_EQ(0xA0A0A0u, host.window.pixel(640, 800 - 94));
}

TEST_F(ViewTest, BarOccupiesTheLastRowsWithIconsAndPageIndicator) {
  ASSERT_TRUE(show(pdf(3)));
  const auto w = host.window.capture();
  EXPECT_EQ(0xFFFFFFu, w.pixel(400, 985));  // the page's blank paper
  // Row 1080 - 94 = 986 is the grey separating line, followed by a white one; the light ground is
  // reached by row 990.
  EXPECT_EQ(0xA0A0A0u, w.pixel(400, 986));
  EXPECT_EQ(0xFFFFFFu, w.pixel(400, 987));
  EXPECT_EQ(0xF5F5F5u, w.pixel(400, 1079));
  EXPECT_EQ(0xF5F5F5u, w.pixel(400, 990));
  // Icons: black ground with white line art inside each button.
  for (const auto& b : view->navigationButtons()) {
    EXPECT_EQ(0x000000u, w.pixel(b.x + 1, b.y + 1)) << b.id;
    EXPECT_TRUE(rectHas(w, b.x, b.y, 80, 80, 0xFFFFFF)) << b.id;
  }
  // "1 / 3" in dark grey around the middle.
  bool text = false;
  for (int x = 910; x < 1010 && !text; ++x)
    for (int y = 993; y < 1073 && !text; ++y) text = w.pixel(x, y) < 0x808080u;
  EXPECT_TRUE(text);
}

TEST_F(ViewTest, StatesAreRightAtLoadAndDisabledButtonsAreHatched) {
  // With a single page the first is also the last, so all four paging buttons have nowhere to go.
  ASSERT_TRUE(show(pdf(1)));
  const auto shown = host.window.capture();
  for (const char* id : {"first", "prev", "next", "last"}) {
    EXPECT_FALSE(button(id).enabled) << id;
    EXPECT_EQ(0xC8C8C8u, button(id).fillColor);
    EXPECT_EQ(0x808080u, button(id).textColor);
    const auto& b = button(id);
    // The hatch's lines cross the icon's black ground.
    EXPECT_GT(rectCount(shown, b.x, b.y, 80, 80, 0xC8C8C8), 400) << id;
    // The icon still shows under the hatch.
    EXPECT_TRUE(rectHas(shown, b.x, b.y, 80, 80, 0xFFFFFF)) << id;
  }
  for (const char* id : {"firma", "scrollUp", "scrollDown", "zoomIn", "zoomOut"}) {
    EXPECT_TRUE(button(id).enabled) << id;
    const auto& b = button(id);
    // Not required to be zero, because scaling the 128-pixel icons to 80 can blend some edge
    // pixels into this same grey.
    EXPECT_LT(rectCount(shown, b.x, b.y, 80, 80, 0xC8C8C8), 100) << id;
  }
  // A three-page document at its first page.
  ASSERT_TRUE(show(pdf(3)));
  EXPECT_FALSE(button("first").enabled);
  EXPECT_TRUE(button("next").enabled);
  // Paging refreshes the states by itself, so no UpdateButtonStates() is needed here, unlike after
  // SetZoom() below.
  ASSERT_TRUE(view->GoToLastPage());
  EXPECT_TRUE(button("first").enabled);
  EXPECT_FALSE(button("last").enabled);
  // Zoom at its ends, once the states are refreshed.
  ASSERT_TRUE(view->SetZoom(4.0));
  view->UpdateButtonStates();
  EXPECT_FALSE(button("zoomIn").enabled);
  ASSERT_TRUE(view->SetZoom(0.25));
  view->UpdateButtonStates();
  EXPECT_FALSE(button("zoomOut").enabled);
}

TEST_F(ViewTest, NoDocumentDisablesPagingAndDrawsNoIndicator) {
  // Called directly because no document has been shown that would have set up the buttons.
  view->CreateNavigationButtons();
  for (const char* id : {"first", "prev", "next", "last"}) EXPECT_FALSE(button(id).enabled) << id;
  // Exactly as high as the bar, so row 0 here corresponds to row 986 of a 1080-row window.
  tavora::platform::DrawSurface strip = tavora::platform::DrawSurface::white(1920, 94);
  ASSERT_TRUE(view->DrawButtonBar(&strip));
  auto px = [&](int x, int y) {
    const uint8_t* p = strip.pixels() + y * strip.stride() + x * 4;
    return static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[0];
  };
  // A strip-sized target gets the strip at its top.
  EXPECT_EQ(0xA0A0A0u, px(400, 0));
  EXPECT_EQ(0xFFFFFFu, px(400, 1));
  bool text = false;
  // Starts at column 920 to stay clear of the last-page button, which ends at 913; anything but
  // the ground colour counts as text.
  for (int x = 920; x < 1000; ++x)
    for (int y = 7; y < 87; ++y) text = text || px(x, y) != 0xF5F5F5u;
  EXPECT_FALSE(text);
  EXPECT_FALSE(view->DrawButtonBar(nullptr));
}

TEST_F(ViewTest, PenDownHitsButtonsIncludingTheirEdges) {
  ASSERT_TRUE(show(pdf(3)));
  const auto next = button("next");
  // The far corner counts as a hit although it lies one pixel beyond the drawn 80 x 80. The
  // 7-pixel gap keeps neighbours from overlapping: this button reaches 826, the following one
  // starts at 833.
  EXPECT_EQ("next", view->HandleButtonClick(next.x + 80, next.y + 80));
  EXPECT_EQ(2, view->currentPage());
  EXPECT_TRUE(logged("Button clicked: next"));
  EXPECT_EQ("prev", view->HandleButtonClick(button("prev").x, button("prev").y));
  EXPECT_EQ(1, view->currentPage());
  // Disabled: a warning and nothing else.
  forgetLines();
  EXPECT_EQ("", view->HandleButtonClick(button("first").x + 40, button("first").y + 40));
  EXPECT_TRUE(logged("Botón first encontrado pero está deshabilitado - ignorando clic"));
  // Meaningful only because forgetLines() dropped the lines of the two earlier clicks.
  EXPECT_FALSE(loggedStartingWith("Button clicked"));
  // Between buttons and over the page: no action; the page starts a drag.
  EXPECT_EQ("", view->HandleButtonClick(400, 1030));
  // Row 1030 is inside the bar, so a miss there must not start dragging the page.
  EXPECT_FALSE(view->gestureActive());
  EXPECT_EQ("", view->HandleButtonClick(400, 300));
  EXPECT_TRUE(view->gestureActive());
  // Ends the drag where it began, so no gesture is left open for the button clicks that follow.
  view->CompleteScrollGesture(400, 300);
  EXPECT_EQ("last", view->HandleButtonClick(button("last").x + 1, button("last").y + 1));
  EXPECT_EQ(3, view->currentPage());
  EXPECT_EQ("scrollDown", view->HandleButtonClick(button("scrollDown").x + 1, button("scrollDown").y + 1));
  // One press scrolls by 50, and the press on scrollUp below takes exactly that back.
  EXPECT_EQ(50, view->offsetY());
  EXPECT_EQ("scrollUp", view->HandleButtonClick(button("scrollUp").x + 1, button("scrollUp").y + 1));
  EXPECT_EQ(0, view->offsetY());
}

TEST_F(ViewTest, ZoomButtonsStepByAQuarterAndStopAtTheEnds) {
  ASSERT_TRUE(show(pdf(1)));
  ASSERT_TRUE(view->SetZoom(3.75));
  EXPECT_EQ("zoomIn", view->HandleButtonClick(button("zoomIn").x + 5, button("zoomIn").y + 5));
  // Exact comparison is fine here: 3.75, 0.25 and 4.0 all have exact binary forms.
  EXPECT_EQ(4.0, view->scale());
  // The button still shows enabled (states follow page changes), the step is refused.
  ASSERT_TRUE(button("zoomIn").enabled);
  // The returned id tells which button was hit, not whether its action worked; the refusal shows
  // only in the log and the unchanged scale.
  EXPECT_EQ("zoomIn", view->HandleButtonClick(button("zoomIn").x + 5, button("zoomIn").y + 5));
  EXPECT_TRUE(logged("Error al hacer zoom in"));
  EXPECT_EQ(4.0, view->scale());
  EXPECT_EQ("zoomOut", view->HandleButtonClick(button("zoomOut").x + 5, button("zoomOut").y + 5));
  EXPECT_EQ(3.75, view->scale());
}

TEST_F(ViewTest, IconsAreDecodedOncePerSize) {
  const tavora::ButtonImage* img = tavora::findButtonImage("Oup");
  const tavora::platform::DrawSurface* a = view->LoadButtonImage(img->data, img->size, 80, 80);
  ASSERT_NE(nullptr, a);
  // The same address means that the stored surface was returned instead of a second decode.
  EXPECT_EQ(a, view->LoadButtonImage(img->data, img->size, 80, 80));
  EXPECT_EQ(80, a->width());
  const tavora::platform::DrawSurface* full = view->LoadButtonImage(img->data, img->size, 128, 128);
  ASSERT_NE(nullptr, full);
  // The target size is part of what identifies a stored icon, so 80 and 128 pixels are kept as
  // separate surfaces.
  EXPECT_NE(a, full);
  EXPECT_EQ(128, full->width());
  EXPECT_EQ(nullptr, view->LoadButtonImage(nullptr, 10, 80, 80));
  const uint8_t junk[] = {1, 2, 3, 4};
  // Undecodable bytes give null, just like missing data, so callers have one failure to check for.
  EXPECT_EQ(nullptr, view->LoadButtonImage(junk, sizeof junk, 80, 80));
}

TEST_F(ViewTest, SignButtonEntersSignatureMode) {
  ASSERT_TRUE(show(pdf(2)));
  EXPECT_EQ("firma", view->HandleButtonClick(button("firma").x + 10, button("firma").y + 10));
  EXPECT_TRUE(view->signatureMode());
  // Fatal, because the next line reads the first entry. The host must hear of the change exactly
  // once.
  ASSERT_EQ(1u, host.modeChanges.size());
  EXPECT_TRUE(host.modeChanges[0]);
  EXPECT_TRUE(logged("Modo de firma iniciado - OVL mostrado"));
}
