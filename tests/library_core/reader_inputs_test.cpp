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

// MuPDF's own check of every signature in the file (it cannot know the
// test's trust anchor, so only its reading of the byte range and digest
// counts).
std::string mupdfVerify(const std::string& pdf) {
  TempDir dir;
  writeFile(dir / "signed.pdf", pdf);
  auto r = runProcess({"mutool", "sign", "-v", (dir / "signed.pdf").string()});
  return r.out + r.err;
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

struct InputCase {
  const char* name;
  std::string pdf;
  // Rectangles where page 1 must show ink before and after; empty: the
  // whole page must render identically.
  std::vector<std::array<int, 4>> values;
};

std::vector<InputCase> inputCases() {
  // The trailer's /Size above what the table lists.
  std::string size_high = onePage().write();
  size_high.replace(size_high.find("/Size ", size_high.rfind("trailer")), 7, "/Size 30");
  PdfWriteOptions stream;
  stream.xref = XrefForm::Stream;
  return {
      {"reader warning (/Size)", size_high, {}},
      {"reader warning (duplicated key)", onePage("", "/Rotate 0 /Rotate 0").write(), {}},
      {"reader warning (xref stream)", onePage("", "/Tabs /S /Tabs /S").write(stream), {}},
      {"form relying on /NeedAppearances", formRelyingOnNeedAppearances(), {{30, 200, 200, 230}, {30, 100, 200, 130}}},
  };
}

class ReaderInputs : public ::testing::TestWithParam<InputCase> {};

TEST_P(ReaderInputs, SignedValidlyAndShownAsBefore) {
  const InputCase& c = GetParam();
  Material m;
  Der p12 = m.p12("pw");
  VpcSignRequest req{};
  req.pdf_data = reinterpret_cast<const uint8_t*>(c.pdf.data());
  req.pdf_len = c.pdf.size();
  req.pkcs12_data = p12.data();
  req.pkcs12_len = p12.size();
  req.pkcs12_password = "pw";
  SignResult res;
  ::testing::internal::CaptureStderr();
  vpc_sign(&req, &res);
  std::string diag = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(res.code, 0) << res.msg() << diag;
  const std::string out = bytesText(res.pdf, res.pdf_len);
  EXPECT_EQ(out.compare(0, c.pdf.size(), c.pdf), 0) << "the input must lead the output unchanged";

  // qpdf finds nothing in the output that it did not find in the input.
  QpdfReport before = testsupport::qpdfReport(c.pdf), after = testsupport::qpdfReport(out);
  for (const auto& p : after.problems)
    EXPECT_NE(std::find(before.problems.begin(), before.problems.end(), p), before.problems.end()) << p;
  PeerVerdict v = judge(out, m.chain.root);
  if (before.exitCode == 0) {
    EXPECT_TRUE(v.qpdf_ok) << v.detail;
  }
  EXPECT_TRUE(v.pdfsig_valid) << v.detail;
  EXPECT_TRUE(v.pdfsig_whole) << v.detail;
  EXPECT_TRUE(v.cms_verified) << v.detail;
  const std::string mupdf = mupdfVerify(out);
  EXPECT_NE(mupdf.find("The document is unchanged since signing."), std::string::npos) << mupdf;
  EXPECT_EQ(mupdf.find("Verification error"), std::string::npos) << mupdf;

  Raster r0 = renderPageOne(c.pdf), r1 = renderPageOne(out);
  if (c.values.empty()) {
    EXPECT_TRUE(r0.rgb == r1.rgb) << "page 1 renders differently after signing";
  } else {
    for (const auto& box : c.values) {
      EXPECT_GT(r0.ink(box[0], box[1], box[2], box[3]), 50) << "value shown before signing";
      EXPECT_GT(r1.ink(box[0], box[1], box[2], box[3]), 50) << "value shown after signing";
    }
    // And the form no longer depends on the viewer regenerating it.
    EXPECT_EQ(r0.ink(200, 20, 260, 80), r1.ink(200, 20, 260, 80));
  }
}

INSTANTIATE_TEST_SUITE_P(All, ReaderInputs, ::testing::ValuesIn(inputCases()), [](const auto& info) {
  std::string n = info.param.name;
  for (char& ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

}  // namespace
