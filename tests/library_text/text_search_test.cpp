/*
 * Checks text search over PDF content streams and the position reported for a match. A helper
 * builds page dictionaries in memory with a Type1 or Type0 font, and the tests hand them to
 * find_text_in_pages and compare the result with coordinates worked out by hand from matrices,
 * widths and spacing. Other cases cover font metrics, ToUnicode decoding and the order of pages.
 * The objects belong to the helper's QPDF, so the helper has to outlive the search.
 */
#include <gtest/gtest.h>

#include <qpdf/QPDF.hh>

#include "pdf/text_search.h"

namespace {

using vpc::pdf::SearchPage;

// Builds page dictionaries in memory: a content stream and a font set.
class Pages {
 public:
  // The QPDF needs a document before indirect objects and streams can be made in it.
  Pages() { q_.emptyPDF(); }

  // With no descriptor given the key is left out, and the search uses its default ascent and
  // descent.
  QPDFObjectHandle simpleFont(const std::string& descriptor = "") {
    std::string d = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /FirstChar 32 /Widths [" + widths() + "]";
    if (!descriptor.empty()) d += " /FontDescriptor " + descriptor;
    return q_.makeIndirectObject(QPDFObjectHandle::parse(d + " >>"));
  }

  // Carries no widths, so each code advances by the default of 500.
  QPDFObjectHandle type0Font(const std::string& cmap) {
    auto tu = QPDFObjectHandle::newStream(&q_, cmap);
    auto f = QPDFObjectHandle::parse("<< /Type /Font /Subtype /Type0 /BaseFont /X /Encoding /Identity-H >>");
    f.replaceKey("/ToUnicode", tu);
    return q_.makeIndirectObject(f);
  }

  // Content streams must use the fixed names /F1 and /X1, the only ones entered in the resources.
  SearchPage page(uint32_t number, const std::string& content, QPDFObjectHandle font,
                  QPDFObjectHandle xobject = QPDFObjectHandle::newNull()) {
    auto res = QPDFObjectHandle::newDictionary();
    auto fonts = QPDFObjectHandle::newDictionary();
    if (!font.isNull()) fonts.replaceKey("/F1", font);
    res.replaceKey("/Font", fonts);
    if (!xobject.isNull()) {
      auto xo = QPDFObjectHandle::newDictionary();
      xo.replaceKey("/X1", xobject);
      res.replaceKey("/XObject", xo);
    }
    auto p = QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 612 792] >>");
    p.replaceKey("/Resources", res);
    p.replaceKey("/Contents", QPDFObjectHandle::newStream(&q_, content));
    return {number, q_.makeIndirectObject(p)};
  }

  QPDFObjectHandle formXObject(const std::string& content) {
    auto s = QPDFObjectHandle::newStream(&q_, content);
    s.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
    s.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
    return s;
  }

 private:
  // Every code from 32 is 600 wide except "i" (105), 250.
  static std::string widths() {
    // 95 entries for codes 32 to 126, in step with /FirstChar 32 in simpleFont. Widths are
    // thousandths of the font size: 600 at size 10 is 6 units.
    std::string w;
    for (int c = 32; c < 127; ++c) w += c == 105 ? "250 " : "600 ";
    return w;
  }
  QPDF q_;
};

TEST(TextSearch, FindsTextAcrossShowOperatorsAndPlacesItsFirstCharacter) {
  Pages b;
  auto font = b.simpleFont();
  // "Fir" then "ma" with no separator; then a word drawn with a TJ gap.
  auto page = b.page(1,
                     "BT /F1 10 Tf 1 0 0 1 100 700 Tm (Fir) Tj (ma) Tj ET\n"
                     "BT /F1 10 Tf 50 500 Td [(Nom) -500 (bre)] TJ ET\n"
                     "BT /F1 10 Tf 50 400 Td (Con espacio) Tj ET",
                     font);
  struct Case {
    const char* wanted;
    bool found;
    float x, baseline;
  };
  // In the "Nombre" row, -500 moves the pen right by 5 units at size 10, nearly a whole letter of
  // 6, and still no space is read into the text.
  const Case cases[] = {
      {"Firma", true, 100, 700},    // split over two Tj
      {"ma", true, 100, 700},       // a second Tj starts at the same origin
      {"Nombre", true, 50, 500},    // a TJ gap is not a space
      {"Nom bre", false, 0, 0},
      {"Con espacio", true, 50, 400},
      {"firma", false, 0, 0},       // case matters
      {"", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto hit = vpc::pdf::find_text_in_pages({page}, c.wanted);
    ASSERT_EQ(hit.has_value(), c.found) << c.wanted;
    if (!hit) continue;
    EXPECT_EQ(hit->page, 1u);
    EXPECT_FLOAT_EQ(hit->x, c.x) << c.wanted;
    EXPECT_FLOAT_EQ(hit->baseline, c.baseline) << c.wanted;
    // Without a descriptor: ascent 750, descent -220 of the font size.
    EXPECT_FLOAT_EQ(hit->top, c.baseline + 7.5f);
    EXPECT_FLOAT_EQ(hit->bottom, c.baseline - 2.2f);
  }
}

TEST(TextSearch, PositionsFollowMatricesWidthsAndSpacing) {
  Pages b;
  // cm scales by 2 and moves; within the line "i" is narrow, Tc and Tz apply.
  auto page = b.page(1, "q 2 0 0 2 10 20 cm BT /F1 10 Tf 5 6 Td 1 Tc 50 Tz (xiy) Tj ET Q", b.simpleFont());
  auto hit = vpc::pdf::find_text_in_pages({page}, "y");
  ASSERT_TRUE(hit);
  // pen after x and i: ((6+1) + (2.5+1)) * 0.5 = 5.25; x = 2*(5+5.25)+10.
  EXPECT_FLOAT_EQ(hit->x, 30.5f);
  // 2 * 6 + 20 = 32: the cm matrix scales the text position before it is moved.
  EXPECT_FLOAT_EQ(hit->baseline, 32.f);
}

TEST(TextSearch, FontMetricsComeFromTheDescriptorWithinBounds) {
  struct Case {
    const char* descriptor;
    float ascent, descent;
  };
  // An ascent of 0 counts as missing and /CapHeight takes its place. Large values are held to 1000
  // and -500. With neither key, the second and fourth numbers of /FontBBox serve. A descent of 0
  // counts as missing too, which leaves both defaults.
  const Case cases[] = {
      {"<< /Ascent 0 /CapHeight 700 /Descent -200 >>", 700, -200},
      {"<< /Ascent 1200 /Descent -900 >>", 1000, -500},
      {"<< /FontBBox [0 -300 1000 800] >>", 800, -300},
      {"<< /Descent 0 >>", 750, -220},
  };
  for (const auto& c : cases) {
    Pages b;
    // Size 100 on baseline 0 turns the metric into a coordinate a tenth its size: 700 gives 70.
    auto page = b.page(1, "BT /F1 100 Tf 0 0 Td (A) Tj ET", b.simpleFont(c.descriptor));
    auto hit = vpc::pdf::find_text_in_pages({page}, "A");
    ASSERT_TRUE(hit) << c.descriptor;
    EXPECT_FLOAT_EQ(hit->top, c.ascent / 10) << c.descriptor;
    EXPECT_FLOAT_EQ(hit->bottom, c.descent / 10) << c.descriptor;
  }
}

TEST(TextSearch, TwoByteCodesDecodeThroughToUnicode) {
  Pages b;
  // The first bfrange counts up from 0061, giving a, b and c. The second lists a text for each
  // code, and 0020 gets the surrogate pair D83D DE00, which is one emoji.
  const std::string cmap =
      "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
      "1 begincodespacerange <0000> <FFFF> endcodespacerange\n"
      "2 beginbfchar <0001> <0046> <0002> <00ED> endbfchar\n"
      "1 beginbfrange <0010> <0012> <0061> endbfrange\n"
      "1 beginbfrange <0020> <0021> [<D83DDE00> <0041>] endbfrange\n"
      "endcmap end end";
  auto page = b.page(1, "BT /F1 10 Tf 0 0 Td <0001000200100011001200300020> Tj ET", b.type0Font(cmap));
  // codes: F, í, a, b, c, (unmapped 0030), emoji
  auto hit = vpc::pdf::find_text_in_pages({page}, "F\xC3\xAD" "abc\xEF\xBF\xBD\xF0\x9F\x98\x80");
  ASSERT_TRUE(hit);
  auto emoji = vpc::pdf::find_text_in_pages({page}, "\xF0\x9F\x98\x80");
  ASSERT_TRUE(emoji);
  EXPECT_FLOAT_EQ(emoji->x, 30.f);  // six codes at the default 500 before it
}

TEST(TextSearch, ToUnicodeRangesAreBounded) {
  // The first range spans 2^32 codes, yet the map may hold at most 2^17 = 131072 entries. Its
  // start is kept, so code 0 gives "A", and the last range, which also begins at 0 but with half a
  // surrogate pair, must not replace that. Eight hex digits make a code width of 4 bytes.
  auto m = vpc::pdf::parse_to_unicode(
      "1 begincodespacerange <00000000> <FFFFFFFF> endcodespacerange\n"
      "1 beginbfrange <00000000> <FFFFFFFF> <0041> endbfrange\n"
      "1 beginbfrange <0> <5> <DFFE> endbfrange");
  EXPECT_EQ(m.codeWidth, 4u);
  EXPECT_LE(m.entries.size(), 1u << 17);
  EXPECT_EQ(m.entries.at(0), "A");
}

TEST(TextSearch, PagesAreSearchedInNumberOrderAndUnreadablePagesSkipped) {
  Pages b;
  auto font = b.simpleFont();
  auto p5 = b.page(5, "BT /F1 10 Tf 1 1 Td (Aqui) Tj ET", font);
  auto p2 = b.page(2, "BT /F1 10 Tf 2 2 Td (Aqui) Tj ET", font);
  // A name stands where cm wants its first number, so this page gives no match although it draws
  // the word.
  auto broken = b.page(1, "/N 0 0 1 0 0 cm BT /F1 10 Tf 3 3 Td (Aqui) Tj ET", font);
  auto inXObject = b.page(0, "/X1 Do", font, b.formXObject("BT /F1 10 Tf (Aqui) Tj ET"));
  // Passed in the order 5, 0, 1, 2. Page 0 has the word only inside a form XObject and page 1 is
  // broken, so page 2 is the lowest that matches; x = 2 tells it from page 5, where x would be 1.
  auto hit = vpc::pdf::find_text_in_pages({p5, inXObject, broken, p2}, "Aqui");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->page, 2u);
  EXPECT_FLOAT_EQ(hit->x, 2.f);
}

}  // namespace
