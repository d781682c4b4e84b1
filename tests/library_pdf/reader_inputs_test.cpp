// Inputs that readers open although the object model complains about them:
// what loads with one diagnostic line, what still fails, what is refused
// for the sake of an earlier certification, and what the update counts its
// offsets from when bytes stand before the header.

#include <gtest/gtest.h>

#include <sstream>

#include "library_pdf/pdf_test_util.h"
#include "pdf/form/form_filler.h"
#include "pdf/repair.h"
#include "support/pdf_builder.h"
#include "support/test_env.h"

using namespace testsupport;
using namespace vpc::pdf;
using pdftest::source;

namespace {

// The entry of object `num` in the last classic cross-reference table moved
// by `delta` bytes.
std::string moveXrefEntry(const std::string& pdf, uint32_t num, int delta) {
  size_t xref = pdf.rfind("\nxref\n") + 6;
  size_t sub = pdf.find('\n', xref) + 1;  // "0 n" line read as starting at 0
  size_t entry = sub + static_cast<size_t>(num) * 20;
  long long off = std::stoll(pdf.substr(entry, 10)) + delta;
  char text[16];
  std::snprintf(text, sizeof text, "%010lld", off);
  std::string out = pdf;
  out.replace(entry, 10, text);
  return out;
}

struct Signed {
  std::string bytes;
  std::string error;
  std::string stderr_text;
};

Signed signPdf(const std::string& pdf) {
  SignatureFieldRequest req;
  req.input = source(pdf);
  req.reason = "r";
  ::testing::internal::CaptureStderr();
  auto prepared = prepare_signature_field(std::move(req));
  Signed out;
  if (prepared.ok()) {
    auto bytes = embed_cms(std::move(prepared.value()), pdftest::dummyCms());
    if (bytes.ok()) out.bytes = pdftest::text(*bytes);
  } else {
    out.error = prepared.error().detail;
  }
  out.stderr_text = ::testing::internal::GetCapturedStderr();
  return out;
}

// Every problem qpdf finds in the output it found in the input already.
void expectNoNewProblems(const std::string& input, const std::string& output, const std::string& name) {
  QpdfReport before = qpdfReport(input), after = qpdfReport(output);
  if (before.exitCode == 0) {
    EXPECT_EQ(after.exitCode, 0) << name;
  }
  for (const auto& p : after.problems)
    EXPECT_NE(std::find(before.problems.begin(), before.problems.end(), p), before.problems.end())
        << name << ": new problem " << p;
}

PdfBuilder pageWithDictionary(const std::string& page_entries) {
  PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R >>");
  b.add("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  b.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents 4 0 R " + page_entries + " >>");
  b.addStream("<< >>", "0.5 g 20 20 100 100 re f\n");
  return b;
}

// The same file with `entries` in the page tree's root, an object that every
// load reads (page objects are read only when the signature needs them).
PdfBuilder nodeWithDictionary(const std::string& entries) {
  PdfBuilder b = pageWithDictionary("");
  b.set(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 " + entries + " >>");
  return b;
}

TEST(ReaderInputs, WarningsOfTheReaderGiveOneDiagnosticLineAndTheFileIsSigned) {
  // The trailer's /Size above what the table lists.
  std::string size_high = simplePdf();
  size_high.replace(size_high.find("/Size ", size_high.rfind("trailer")), 7, "/Size 40");
  // The cross-reference stream's /Size leaves out its own entry.
  PdfWriteOptions stream_size_short;
  stream_size_short.xref = XrefForm::Stream;
  stream_size_short.size_override = 5;
  PdfBuilder junk_after_dict = pageWithDictionary("");
  junk_after_dict.set(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >> 7");
  struct Case {
    const char* name;
    std::string pdf;
    const char* warning;  // part of the first warning
  } cases[] = {
      {"/Size above the highest object", size_high, "not one plus the highest object number"},
      {"xref stream /Size short", pageWithDictionary("").write(stream_size_short), "wrong size"},
      {"duplicated key", nodeWithDictionary("/Rotate 0 /Rotate 0").write(), "duplicated key"},
      {"name with a stray #", nodeWithDictionary("/Tabs /S#").write(), "stray #"},
      {"token before endobj", junk_after_dict.write(), "expected endobj"},
  };
  for (const auto& c : cases) {
    Signed s = signPdf(c.pdf);
    ASSERT_TRUE(s.error.empty()) << c.name << ": " << s.error;
    // Loaded as it is: no rebuild, the input leads the output unchanged.
    EXPECT_EQ(s.bytes.compare(0, c.pdf.size(), c.pdf), 0) << c.name;
    EXPECT_EQ(findAll(s.stderr_text, "[pades_core] ").size(), 1u) << c.name << ": " << s.stderr_text;
    EXPECT_NE(s.stderr_text.find("warning(s) of the PDF reader; the first: "), std::string::npos) << s.stderr_text;
    EXPECT_NE(s.stderr_text.find(c.warning), std::string::npos) << c.name << ": " << s.stderr_text;
    expectNoNewProblems(c.pdf, s.bytes, c.name);
  }
}

TEST(ReaderInputs, AnUnreadableObjectThatTheSignatureNeedsFailsTheLoad) {
  PdfBuilder form = pageWithDictionary("/Annots [6 0 R]");
  form.set(1, "<< /Type /Catalog /Pages 2 0 R /AcroForm 5 0 R >>");
  form.add("<< /Fields [6 0 R] >>");
  form.add("<< /FT /Tx /T (name) /Type /Annot /Subtype /Widget /P 3 0 R /Rect [10 10 100 30] >>");
  const std::string with_form = form.write();
  struct Case {
    const char* name;
    std::string pdf;
  } cases[] = {
      {"page", moveXrefEntry(pageWithDictionary("").write(), 3, 3)},
      {"page tree node", moveXrefEntry(pageWithDictionary("").write(), 2, -2)},
      {"form", moveXrefEntry(with_form, 5, 4)},
      {"field", moveXrefEntry(with_form, 6, 2)},
  };
  for (const auto& c : cases) {
    auto loaded = load_pdf(source(c.pdf), std::nullopt);
    ASSERT_FALSE(loaded.ok()) << c.name;
    EXPECT_NE(loaded.error().detail.find("expected n n obj"), std::string::npos) << c.name << ": "
                                                                                 << loaded.error().detail;
    // Such damage is still what the cross-reference rebuild is for.
    Signed s = signPdf(c.pdf);
    ASSERT_TRUE(s.error.empty()) << c.name << ": " << s.error;
    EXPECT_NE(s.stderr_text.find(kRebuiltNotice), std::string::npos) << c.name;
    EXPECT_TRUE(qpdfCheck(s.bytes)) << c.name;
  }
  // The same damage to an object nobody reads at signing loads as it is.
  auto content = load_pdf(source(moveXrefEntry(pageWithDictionary("").write(), 4, 3)), std::nullopt);
  EXPECT_TRUE(content.ok());
}

TEST(ReaderInputs, CertificationWithoutChangesAllowedIsRefused) {
  struct Case {
    const char* name;
    std::string transform_params;
    bool refused;
  } cases[] = {
      {"P 1", "<< /Type /TransformParams /P 1 /V /1.2 >>", true},
      {"P 1 through a reference", "7 0 R", true},
      {"P 2", "<< /Type /TransformParams /P 2 /V /1.2 >>", false},
      {"P 3", "<< /Type /TransformParams /P 3 /V /1.2 >>", false},
      {"no P (means 2)", "<< /Type /TransformParams /V /1.2 >>", false},
  };
  for (const auto& c : cases) {
    PdfBuilder b = pageWithDictionary("");
    b.set(1, "<< /Type /Catalog /Pages 2 0 R /Perms << /DocMDP 5 0 R >> >>");
    b.add("<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /ETSI.CAdES.detached /ByteRange [0 0 0 0] "
          "/Contents <00> /Reference [6 0 R] >>");
    b.add("<< /Type /SigRef /TransformMethod /DocMDP /TransformParams " + c.transform_params + " >>");
    b.add("<< /Type /TransformParams /P 1 /V /1.2 >>");
    Signed s = signPdf(b.write());
    if (c.refused) {
      EXPECT_EQ(s.error, "document is certified with no changes allowed (DocMDP P=1)") << c.name;
      EXPECT_TRUE(s.bytes.empty()) << c.name;
    } else {
      EXPECT_TRUE(s.error.empty()) << c.name << ": " << s.error;
    }
  }
}

TEST(ReaderInputs, BytesBeforeTheHeader) {
  const std::string lead = "garbage a mailer left\r\n";
  PdfBuilder form = pageWithDictionary("/Annots [6 0 R]");
  form.set(1, "<< /Type /Catalog /Pages 2 0 R /AcroForm 5 0 R >>");
  form.add("<< /Fields [6 0 R] >>");
  form.add("<< /FT /Tx /T (name) /Type /Annot /Subtype /Widget /P 3 0 R /Rect [10 10 100 30] >>");
  for (XrefForm xref : {XrefForm::Table, XrefForm::Stream}) {
    PdfWriteOptions o;
    o.xref = xref;
    const std::string pdf = lead + form.write(o);
    ASSERT_TRUE(qpdfCheck(pdf));
    // MuPDF reads any byte range of such a file as past its end: refused
    // before anything is written.
    Signed s = signPdf(pdf);
    EXPECT_EQ(s.error, "PDF has " + std::to_string(lead.size()) +
                           " bytes before its %PDF- header; a signature added to it would not verify in every "
                           "reader (remove the bytes before %PDF- and sign again)");
    EXPECT_TRUE(s.bytes.empty());
    // Other updates count their cross-reference offsets from the header,
    // as the file's own do.
    auto filled = fill_form_fields(std::span(reinterpret_cast<const uint8_t*>(pdf.data()), pdf.size()),
                                   {{"name", {"x"}}}, std::nullopt);
    ASSERT_TRUE(filled.ok()) << filled.error().detail;
    std::string report;
    EXPECT_TRUE(qpdfCheck(pdftest::text(*filled), &report)) << report;
  }
}

// A form whose viewers were told to make the appearances themselves.
std::string needAppearancesForm(const std::string& extra_field = "") {
  PdfBuilder b = pageWithDictionary("/Annots [6 0 R 8 0 R 9 0 R 10 0 R]");
  b.set(1, "<< /Type /Catalog /Pages 2 0 R /AcroForm 5 0 R >>");
  b.add("<< /Fields [6 0 R 7 0 R 9 0 R 10 0 R" + std::string(extra_field.empty() ? "" : " 13 0 R") +
        "] /NeedAppearances true /DA (/Helv 0 Tf 0 g) >>");
  b.add("<< /FT /Tx /T (name) /V (Hello) /Type /Annot /Subtype /Widget /P 3 0 R /Rect [10 200 150 220] >>");
  b.add("<< /FT /Ch /T (list) /V (Beta) /Kids [8 0 R] >>");
  b.add("<< /Parent 7 0 R /Type /Annot /Subtype /Widget /P 3 0 R /Rect [10 150 150 170] >>");
  b.add("<< /FT /Btn /T (agree) /V /Yes /AS /Off /Type /Annot /Subtype /Widget /P 3 0 R /Rect [10 100 30 120] "
        "/AP << /N << /Yes 11 0 R /Off 12 0 R >> >> >>");
  b.add("<< /FT /Btn /Ff 65536 /T (push) /Type /Annot /Subtype /Widget /P 3 0 R /Rect [10 50 60 70] >>");
  b.addStream("<< /Type /XObject /Subtype /Form /BBox [0 0 20 20] >>", "0 g 2 2 16 16 re f\n");
  b.addStream("<< /Type /XObject /Subtype /Form /BBox [0 0 20 20] >>", "");
  if (!extra_field.empty()) b.add(extra_field);
  return b.write();
}

std::string appearanceText(const Document& doc, ObjId widget) {
  auto w = doc.object(widget);
  const Value* ap = w && w->is_dict() ? w->as_dict().get("AP") : nullptr;
  if (!ap || !ap->is_dict()) return "";
  const Value* n = ap->as_dict().get("N");
  if (!n || !n->is_ref()) return "";
  auto data = doc.decoded_stream(n->as_ref(), 1 << 20);
  return data ? std::string(data->begin(), data->end()) : "";
}

std::string stateOf(const Document& doc, ObjId widget) {
  auto w = doc.object(widget);
  const Value* as = w && w->is_dict() ? w->as_dict().get("AS") : nullptr;
  return as && as->is_name() ? as->as_name() : "";
}

TEST(ReaderInputs, NeedAppearancesIsDroppedOnlyAfterTheValuesAreDrawn) {
  Signed s = signPdf(needAppearancesForm());
  ASSERT_TRUE(s.error.empty()) << s.error;
  auto doc = load_pdf(source(s.bytes), std::nullopt);
  ASSERT_TRUE(doc.ok()) << doc.error().detail;
  const Document& d = **doc;
  EXPECT_NE(appearanceText(d, {6, 0}).find("(Hello) Tj"), std::string::npos);
  // The widget of a field that inherits its value from its parent.
  EXPECT_NE(appearanceText(d, {8, 0}).find("(Beta) Tj"), std::string::npos);
  EXPECT_EQ(stateOf(d, {9, 0}), "Yes");
  EXPECT_EQ(appearanceText(d, {10, 0}), "");
  auto form = d.object({5, 0});
  EXPECT_FALSE(form->as_dict().has("NeedAppearances"));
  EXPECT_TRUE(qpdfCheck(s.bytes));

  // A document signed before keeps its fields as they are.
  std::string signed_field =
      "<< /FT /Sig /T (old) /V << /Type /Sig /ByteRange [0 1 2 3] /Contents <00> >> /Rect [0 0 0 0] >>";
  Signed again = signPdf(needAppearancesForm(signed_field));
  ASSERT_TRUE(again.error.empty()) << again.error;
  auto doc2 = load_pdf(source(again.bytes), std::nullopt);
  ASSERT_TRUE(doc2.ok());
  EXPECT_EQ(appearanceText(**doc2, {6, 0}), "");
  EXPECT_EQ(stateOf(**doc2, {9, 0}), "Off");
  EXPECT_FALSE((*doc2)->object({5, 0})->as_dict().has("NeedAppearances"));
}

}  // namespace
