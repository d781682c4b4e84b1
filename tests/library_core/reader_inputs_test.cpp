// Documents that readers take although they are not quite by the book,
// signed end to end: the signature verifies in qpdf, pdfsig, openssl and
// MuPDF, and page 1 looks the same before and after signing.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "core_test_util.h"

using namespace coretest;
using testsupport::PdfBuilder;
using testsupport::PdfWriteOptions;
using testsupport::QpdfReport;
using testsupport::TempDir;
using testsupport::XrefForm;
using testsupport::runProcess;

namespace {

struct Raster {
  int width = 0, height = 0;
  std::string rgb;
  // Dark pixels in the rectangle given in PDF points (72 dpi, origin
  // bottom left).
  // Pixels in the rectangle that are clearly red.
  int red(int x0, int y0, int x1, int y1) const {
    int n = 0;
    for (int y = height - y1; y < height - y0; ++y)
      for (int x = x0; x < x1; ++x) {
        const size_t at = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3;
        if (static_cast<unsigned char>(rgb[at]) > 200 && static_cast<unsigned char>(rgb[at + 1]) < 80) ++n;
      }
    return n;
  }
  int ink(int x0, int y0, int x1, int y1) const {
    int n = 0;
    for (int y = height - y1; y < height - y0; ++y)
      for (int x = x0; x < x1; ++x)
        if (static_cast<unsigned char>(rgb[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3]) < 128) ++n;
    return n;
  }
};

Raster renderPageOne(const std::string& pdf) {
  TempDir dir;
  writeFile(dir / "in.pdf", pdf);
  auto r = runProcess({"pdftoppm", "-r", "72", "-f", "1", "-l", "1", "-singlefile", (dir / "in.pdf").string(),
                       (dir / "out").string()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::istringstream in(readFile(dir / "out.ppm"));
  std::string magic;
  int maxval = 0;
  Raster out;
  in >> magic >> out.width >> out.height >> maxval;
  in.get();
  out.rgb.assign(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(out.rgb.size(), static_cast<size_t>(out.width) * static_cast<size_t>(out.height) * 3);
  return out;
}

// Pages as poppler counts them.
int pageCount(const std::string& pdf) {
  TempDir dir;
  writeFile(dir / "in.pdf", pdf);
  auto r = runProcess({"pdfinfo", (dir / "in.pdf").string()});
  auto at = r.out.find("Pages:");
  return at == std::string::npos ? -1 : std::atoi(r.out.c_str() + at + 6);
}

// Catalog 1, pages 2, page 3 (300 x 300, a grey box), content 4.
PdfBuilder onePage(const std::string& catalog_extra = "", const std::string& page_extra = "") {
  PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R " + catalog_extra + " >>");
  b.add("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  b.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents 4 0 R " + page_extra + " >>");
  b.addStream("<< >>", "0.5 g 200 20 60 60 re f\n");
  return b;
}

// Text fields whose appearances are older than their values (blank), which
// viewers honouring /NeedAppearances redraw: one with its own /V, one whose
// widget inherits /V from its parent field.
std::string formRelyingOnNeedAppearances() {
  PdfBuilder b = onePage("/AcroForm 5 0 R", "/Annots [6 0 R 8 0 R]");
  b.add("<< /Fields [6 0 R 7 0 R] /NeedAppearances true /DA (/Helv 0 Tf 0 g) /DR << /Font << /Helv 9 0 R >> >> >>");
  b.add("<< /FT /Tx /T (name) /V (Hello there) /Type /Annot /Subtype /Widget /P 3 0 R /F 4 /Rect [30 200 200 230] "
        "/DA (/Helv 14 Tf 0 g) /AP << /N 10 0 R >> >>");
  b.add("<< /FT /Tx /T (parent) /V (Inherited) /Kids [8 0 R] >>");
  b.add("<< /T (kid) /Parent 7 0 R /Type /Annot /Subtype /Widget /P 3 0 R /F 4 /Rect [30 100 200 130] "
        "/DA (/Helv 14 Tf 0 g) /AP << /N 10 0 R >> >>");
  b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  b.addStream("<< /Type /XObject /Subtype /Form /BBox [0 0 170 30] >>", "");
  return b.write();
}

// A text field with a red border on a pale background, whose appearance
// viewers make themselves.
std::string formWithFieldColours() {
  PdfBuilder b = onePage("/AcroForm 5 0 R", "/Annots [6 0 R]");
  b.add("<< /Fields [6 0 R] /NeedAppearances true /DA (/Helv 0 Tf 0 g) /DR << /Font << /Helv 7 0 R >> >> >>");
  b.add("<< /FT /Tx /T (name) /V (Hello there) /Type /Annot /Subtype /Widget /P 3 0 R /F 4 /Rect [30 200 200 230] "
        "/DA (/Helv 14 Tf 0 g) /MK << /BC [1 0 0] /BG [0.9 0.9 1] >> /BS << /W 2 /S /B >> >>");
  b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  return b.write();
}

// Page 1 written into the page tree's /Kids as a dictionary, page 2 as an
// object of its own.
std::string directFirstPage() {
  PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R >>");
  b.add("<< /Type /Pages /Kids [<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents 4 0 R >> 3 0 R] "
        "/Count 2 >>");
  b.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] >>");
  b.addStream("<< >>", "0.2 g 200 20 60 60 re f\n");
  return b.write();
}

struct InputCase {
  const char* name;
  std::string pdf;
  // Rectangles where page 1 must show ink before and after; empty: the
  // whole page must render identically.
  std::vector<std::array<int, 4>> values;
  // The cross-reference data is rebuilt, so the input does not lead the
  // output; the pages must still be the same.
  bool rebuilt = false;
  // Rectangles where page 1 must show red after signing (poppler draws no
  // /MK colours of its own).
  std::vector<std::array<int, 4>> red = {};
  // Poppler lists the input's pages but can't draw page 1: the output's
  // page 1 must show the grey box of the content.
  bool input_drawn = true;
};

std::vector<InputCase> inputCases() {
  // The trailer's /Size above what the table lists.
  std::string size_high = onePage().write();
  size_high.replace(size_high.find("/Size ", size_high.rfind("trailer")), 7, "/Size 30");
  PdfWriteOptions stream;
  stream.xref = XrefForm::Stream;
  // No %PDF- header at all: the catalog stands at offset 0, which the table
  // can't express, so the file is rebuilt (and gets a header first).
  PdfWriteOptions no_header;
  no_header.header = "";
  // No header, but a comment first: the table is sound and the file longer
  // than the 1024 bytes where readers look for a header. It loads, but MuPDF
  // would repair it and misread the byte range: rebuilt with a header too.
  PdfWriteOptions comment_first;
  comment_first.header = "%comment, not a header\n";
  PdfBuilder long_file = onePage();
  long_file.add("(" + std::string(1200, 'x') + ")");
  // The page's entry points at the content stream's header.
  std::string misplaced = onePage().write();
  {
    size_t sub = misplaced.find('\n', misplaced.rfind("\nxref\n") + 6) + 1;
    misplaced.replace(sub + 3 * 20, 10, misplaced.substr(sub + 4 * 20, 10));
  }
  return {
      {"reader warning (/Size)", size_high, {}},
      {"reader warning (duplicated key)", onePage("", "/Rotate 0 /Rotate 0").write(), {}},
      {"reader warning (xref stream)", onePage("", "/Tabs /S /Tabs /S").write(stream), {}},
      {"form relying on /NeedAppearances", formRelyingOnNeedAppearances(), {{30, 200, 200, 230}, {30, 100, 200, 130}}},
      {"field border and background colours", formWithFieldColours(), {{30, 200, 200, 230}}, false,
       {{30, 200, 200, 202}, {30, 228, 200, 230}}},
      {"no header", onePage().write(no_header), {}, true},
      {"no header, sound table, longer than 1 KiB", long_file.write(comment_first), {}, true},
      {"page not where the table says", misplaced, {}, true},
      {"page as a direct kid", directFirstPage(), {}, false, {}, false},
  };
}

class ReaderInputs : public ::testing::TestWithParam<InputCase> {};

TEST_P(ReaderInputs, SignedValidlyAndShownAsBefore) {
  const InputCase& c = GetParam();
  Material m;
  Der p12 = m.p12("pw");
  VpcSignRequest req = p12SignRequest(c.pdf, p12);
  SignResult res;
  ::testing::internal::CaptureStderr();
  vpc_sign(&req, &res);
  std::string diag = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(res.code, 0) << res.msg() << diag;
  const std::string out = bytesText(res.pdf, res.pdf_len);
  if (c.rebuilt) {
    EXPECT_TRUE(out.starts_with("%PDF-")) << "readers must find the header first";
    EXPECT_EQ(pageCount(out), pageCount(c.pdf));
  } else {
    EXPECT_EQ(out.compare(0, c.pdf.size(), c.pdf), 0) << "the input must lead the output unchanged";
  }

  // qpdf finds nothing in the output that it did not find in the input.
  QpdfReport before = testsupport::qpdfReport(c.pdf), after = testsupport::qpdfReport(out);
  for (const auto& p : after.problems)
    EXPECT_NE(std::find(before.problems.begin(), before.problems.end(), p), before.problems.end()) << p;
  PeerVerdict v = judge(out, m.chain.root);
  if (before.exitCode == 0 || c.rebuilt) {
    EXPECT_TRUE(v.qpdf_ok) << v.detail;
  }
  EXPECT_TRUE(v.pdfsig_valid) << v.detail;
  EXPECT_TRUE(v.pdfsig_whole) << v.detail;
  EXPECT_TRUE(v.cms_verified) << v.detail;
  const std::string mupdf = mupdfVerify(out);
  EXPECT_NE(mupdf.find("The document is unchanged since signing."), std::string::npos) << mupdf;
  EXPECT_EQ(mupdf.find("Verification error"), std::string::npos) << mupdf;

  Raster r0 = renderPageOne(c.pdf), r1 = renderPageOne(out);
  if (!c.input_drawn) {
    EXPECT_GT(r1.ink(200, 20, 260, 80), 3000);
  } else if (c.values.empty()) {
    EXPECT_TRUE(r0.rgb == r1.rgb) << "page 1 renders differently after signing";
  } else {
    for (const auto& box : c.values) {
      EXPECT_GT(r0.ink(box[0], box[1], box[2], box[3]), 50) << "value shown before signing";
      EXPECT_GT(r1.ink(box[0], box[1], box[2], box[3]), 50) << "value shown after signing";
    }
    // And the form no longer depends on the viewer regenerating it.
    EXPECT_EQ(r0.ink(200, 20, 260, 80), r1.ink(200, 20, 260, 80));
  }
  for (const auto& box : c.red) {
    EXPECT_GT(r1.red(box[0], box[1], box[2], box[3]), 50) << "border shown after signing";
  }
}

INSTANTIATE_TEST_SUITE_P(All, ReaderInputs, ::testing::ValuesIn(inputCases()), [](const auto& info) {
  std::string n = info.param.name;
  for (char& ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

TEST(ReaderInputs, PageObjectNamedTwiceInKidsIsTwoPages) {
  // Page 3 first under the root, then again under node 5 after page 4,
  // which is smaller: three pages, as readers list them.
  PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R >>");
  b.add("<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 3 >>");
  b.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 6 0 R >>");
  b.add("<< /Type /Page /Parent 5 0 R /MediaBox [0 0 300 300] >>");
  b.add("<< /Type /Pages /Parent 2 0 R /Kids [4 0 R 3 0 R] /Count 2 >>");
  b.addStream("<< >>", "0.5 g 200 20 60 60 re f\n");
  const std::string pdf = b.write();
  ASSERT_EQ(pageCount(pdf), 3);

  Material m;
  Der p12 = m.p12("pw");
  struct Case {
    uint32_t page;
    std::vector<size_t> widgets;
  } cases[] = {
      {1, {1, 0, 0}}, {2, {0, 1, 0}}, {3, {0, 0, 1}}, {9, {0, 0, 1}}, {0, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("page " + std::to_string(c.page));
    VpcSignRequest req = p12SignRequest(pdf, p12);
    placeWidget(req, c.page, 20, 20, 120, 40);
    SignResult res;
    ::testing::internal::CaptureStderr();
    vpc_sign(&req, &res);
    const std::string diag = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(res.code, 0) << res.msg() << diag;
    EXPECT_EQ(res.page_count, 3u);
    const std::string out = bytesText(res.pdf, res.pdf_len);
    EXPECT_EQ(out.compare(0, pdf.size(), pdf), 0) << "the input must lead the output unchanged";
    EXPECT_EQ(pageCount(out), 3);
    EXPECT_EQ(widgetsPerPage(out), c.widgets);
    // The second place of page 3 is an object of its own now, so qpdf has
    // nothing to copy and nothing to warn about.
    PeerVerdict v = judge(out, m.chain.root);
    EXPECT_TRUE(v.qpdf_ok) << v.detail;
    EXPECT_TRUE(v.cms_verified) << v.detail;
    Listings l = listings(out);
    EXPECT_TRUE(l.pdfsig_listed > 0 && l.pdfsig_valid == l.pdfsig_listed && l.pdfsig_whole == l.pdfsig_listed)
        << l.detail;
    EXPECT_TRUE(l.mupdf_listed > 0 && l.mupdf_unchanged == l.mupdf_listed) << l.detail;
  }
}

}  // namespace
