/*
 * Checks how a signature widget is moved to a piece of text in a PDF. apply_text_anchor searches a
 * four-page document built in memory and may rewrite the widget, which starts on page 4 in each
 * case so that a change shows. A match sets page and position and drops the rotation; a miss in a
 * readable document changes the page alone; without a usable anchor the widget stays as it was.
 */
#include <gtest/gtest.h>

#include "pdf/anchor.h"
#include "support/pdf_builder.h"
#include "support/test_env.h"

using namespace vpc::pdf;

namespace {

// Four pages; page 3 prints "Firma del cliente:" at (72, 300) in 12 pt
// Helvetica (no descriptor: ascent 750, descent -220).
std::string anchoredPdf() {
  testsupport::PdfBuilder b;
  const uint32_t font = b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  // Reserved early because each page names the tree as its /Parent, while the tree lists the pages
  // and can be filled in only after the loop.
  const uint32_t pages = b.reserve();
  std::string kids;
  std::vector<uint32_t> ids;
  for (int i = 0; i < 4; ++i) {
    // i counts from 0, so 2 is page 3.
    const std::string text = i == 2 ? "BT /F1 12 Tf 72 300 Td (Firma del cliente:) Tj ET" : "BT /F1 12 Tf 72 700 Td (Texto) Tj ET";
    const uint32_t content = b.addStream("<<>>", text);
    const uint32_t page = b.add("<< /Type /Page /Parent " + std::to_string(pages) +
                                " 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 " + std::to_string(font) +
                                " 0 R >> >> /Contents " + std::to_string(content) + " 0 R >>");
    kids += std::to_string(page) + " 0 R ";
  }
  b.set(pages, "<< /Type /Pages /Kids [" + kids + "] /Count 4 >>");
  b.setRoot(b.add("<< /Type /Catalog /Pages " + std::to_string(pages) + " 0 R >>"));
  return b.write();
}

// A view without a copy: the string has to outlive the span, so the tests keep it in a local.
std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

WidgetSpec widgetOn(uint32_t page) {
  WidgetSpec w;
  w.x = 10;
  w.y = 20;
  w.width = 150;
  w.height = 50;
  w.page = page;
  w.rotation = 1;
  return w;
}

TEST(TextAnchor, PlacesTheWidgetFromTheTopOrBottomOfTheText) {
  const std::string pdf = anchoredPdf();
  struct Case {
    uint8_t above;
    float gapX, gapY, wantY;
  };
  // y is the widget's lower edge: the chosen text edge, less the height of 50, plus gapY. In the
  // third row that is 300 + 9 - 50 + 5 = 264, with x at 72 + 15 = 87.
  const Case cases[] = {
      {1, 0, 0, 300 + 9 - 50},       // top of "F": 300 + 0.75 * 12
      {0, 0, 0, 300 - 2.64f - 50},   // bottom: 300 - 0.22 * 12
      {1, 15, 5, 300 + 9 - 50 + 5},
  };
  for (const auto& c : cases) {
    WidgetSpec w = widgetOn(4);
    AnchorSpec a{"Firma del cliente", c.gapX, c.gapY, c.above};
    EXPECT_EQ(apply_text_anchor(bytes(pdf), a, &w), AnchorOutcome::Found);
    EXPECT_EQ(w.page, 3u);
    EXPECT_FLOAT_EQ(w.x, 72 + c.gapX);
    EXPECT_FLOAT_EQ(w.y, c.wantY);
    EXPECT_FLOAT_EQ(w.width, 150);
    EXPECT_FLOAT_EQ(w.height, 50);
    EXPECT_FALSE(w.rotation.has_value());  // the page's own rotation applies
  }
}

TEST(TextAnchor, OutcomesWhenNoAnchorOrNotFound) {
  const std::string pdf = anchoredPdf();
  struct Case {
    const char* name;
    std::string text;
    uint8_t above;
    bool visible;
    AnchorOutcome want;
    uint32_t wantPage;
  };
  const Case cases[] = {
      {"blank text is no anchor", " \t\xC2\xA0", 1, true, AnchorOutcome::NoAnchor, 4},
      {"anchor_above 2 is no anchor", "Firma", 2, true, AnchorOutcome::NoAnchor, 4},
      {"invisible signature", "Firma", 1, false, AnchorOutcome::NoAnchor, 0},
      {"trailing blank must be drawn", "cliente: ", 1, true, AnchorOutcome::NotFound, 1},
      {"absent text moves to page 1", "Nada", 0, true, AnchorOutcome::NotFound, 1},
  };
  for (const auto& c : cases) {
    WidgetSpec w = widgetOn(4);
    AnchorSpec a{c.text, 0, 0, c.above};
    EXPECT_EQ(apply_text_anchor(bytes(pdf), a, c.visible ? &w : nullptr), c.want) << c.name;
    // A null widget leaves nothing to compare, so wantPage is unused in that row.
    if (!c.visible) continue;
    EXPECT_EQ(w.page, c.wantPage) << c.name;
    EXPECT_FLOAT_EQ(w.x, 10) << c.name;
    EXPECT_FLOAT_EQ(w.y, 20) << c.name;
    EXPECT_TRUE(w.rotation.has_value()) << c.name;
  }
}

TEST(TextAnchor, PasswordProtectedInputNeverFindsItsAnchor) {
  // The user password is needed to open the file, so no page can be searched.
  auto enc = testsupport::encryptWithQpdf(anchoredPdf(), "usr", "own");
  ASSERT_TRUE(enc);
  WidgetSpec w = widgetOn(4);
  AnchorSpec a{"Firma", 0, 0, 1};
  EXPECT_EQ(apply_text_anchor(bytes(*enc), a, &w), AnchorOutcome::NotFound);
  EXPECT_EQ(w.page, 4u);  // untouched when the input can't be read
}

}  // namespace
