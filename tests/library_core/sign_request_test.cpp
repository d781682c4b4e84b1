// What the pipeline does with the fields of a request: the reason, the
// biometric requirement, the visible text, the widget's page, an earlier
// signature, and how each kind of failure reaches the caller.

#include <gtest/gtest.h>

#include "base/clock.h"
#include "core_test_util.h"
#include "export_support.h"

using namespace coretest;

namespace {

// An owned copy of the outcome, so the checks can run after the library's result has gone out of
// scope.
struct Signed {
  int32_t code;
  std::string message;
  std::string pdf;
  uint8_t anchor;
};

// Signs with a zeroed request plus the document, the container and its password. The tweak runs
// last, so it can override those as well, as the failure cases do with the container and the
// password.
Signed Sign(const std::string& pdf, const Der& p12, const std::function<void(VpcSignRequest&)>& tweak = {}) {
  VpcSignRequest req{};
  req.pdf_data = reinterpret_cast<const uint8_t*>(pdf.data());
  req.pdf_len = pdf.size();
  req.pkcs12_data = p12.data();
  req.pkcs12_len = p12.size();
  req.pkcs12_password = "pw";
  // A default-constructed std::function tests false, and calling it would throw, so cases without
  // a tweak skip the call.
  if (tweak) tweak(req);
  SignResult res;
  int32_t rc = vpc_sign(&req, &res);
  // A failed call has no document and gives an empty string. Code and message are returned without
  // any check here, which lets the same helper serve the tests that expect failures.
  return {rc, res.msg(), res.pdf ? bytesText(res.pdf, res.pdf_len) : "", res.anchor_found};
}

// The update's objects in readable form (streams decoded).
std::string Readable(const std::string& pdf) {
  testsupport::TempDir dir;
  writeFile(dir / "in.pdf", pdf);
  // The QDF form leaves streams uncompressed, and disabling object streams keeps dictionaries out
  // of compressed containers. Both are needed for a plain text search to find what was written.
  auto r = testsupport::runProcess({"qpdf", "--qdf", "--object-streams=disable", (dir / "in.pdf").string(),
                                    (dir / "out.pdf").string()});
  return readFile(dir / "out.pdf");
}

// A null reason and an empty one must lead to the same default text. The search runs on the raw
// output, so it also requires the reason to stand there as an uncompressed literal string.
TEST(SignRequest, ReasonDefaultsWhenAbsentOrEmpty) {
  Material m;
  Der p12 = m.p12("pw");
  const std::string pdf = testsupport::simplePdf();
  struct Case {
    const char* name;
    const char* reason;
    const char* expected;
  } cases[] = {
      {"absent", nullptr, "/Reason (Signed with VelmoraPadesCore)"},
      {"empty", "", "/Reason (Signed with VelmoraPadesCore)"},
      {"given", "Conforme", "/Reason (Conforme)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Signed s = Sign(pdf, p12, [&](VpcSignRequest& r) { r.reason = c.reason; });
    ASSERT_EQ(s.code, 0) << s.message;
    EXPECT_NE(s.pdf.find(c.expected), std::string::npos);
  }
}

TEST(SignRequest, BiometricRequirementFailsBeforeThePdfIsRead) {
  Material m;
  Der p12 = m.p12("pw");
  // Not a PDF at all: the requirement is checked first.
  Signed s = Sign("no pdf here", p12, [](VpcSignRequest& r) { r.require_biometric = 1; });
  // Code 5 belongs to signature errors. Had the bytes been parsed first, the failure would be a
  // PDF error with code 3.
  EXPECT_EQ(s.code, 5);
  EXPECT_EQ(s.message, "signature error: biometric data is required: cannot sign without a captured signature");
}

TEST(SignRequest, VisibleTextShowsTheSignerAndTheSigningTime) {
  vpc::testing::set_fixed_unix_time_ms(1767225600000);  // 2026-01-01T00:00:00Z
  Material m;
  Der p12 = m.p12("pw");
  const std::string pdf = testsupport::simplePdf();
  // Declared outside the lambda because the request keeps a pointer to the array, which vpc_sign
  // reads after the lambda has returned.
  VpcTextLine lines[2] = {{"Firmado por ##CERT_COMMON_NAME##", 10, {}}, {"el ##TIMESTAMP##", 0, {}}};
  Signed s = Sign(pdf, p12, [&](VpcSignRequest& r) {
    placeWidget(r, 1, 50, 50, 200, 60);
    r.widget.rotation = -1;
    r.widget.text_lines = lines;
    r.widget.text_line_count = 2;
  });
  // The clock is put back before the first ASSERT, which could leave the test early and hand the
  // fixed time on to later tests.
  vpc::testing::set_fixed_unix_time_ms(std::nullopt);
  ASSERT_EQ(s.code, 0) << s.message;
  EXPECT_EQ(s.anchor, 255);
  std::string readable = Readable(s.pdf);
  // The parentheses are the delimiters of a PDF literal string, so the match requires the whole
  // line, with its placeholder replaced, to be drawn as one string.
  EXPECT_NE(readable.find("(Firmado por " + m.chain.signer.subjectCommonName() + ")"), std::string::npos);
  EXPECT_NE(readable.find("(el 2026-01-01T00:00:00Z)"), std::string::npos);
  // The signature dictionary must carry the same instant as the visible text, here in PDF date
  // form.
  EXPECT_NE(s.pdf.find("/M (D:20260101000000Z)"), std::string::npos);
  PeerVerdict v = judge(s.pdf, m.chain.root);
  EXPECT_TRUE(v.qpdf_ok && v.pdfsig_valid && v.pdfsig_whole && v.cms_verified) << v.detail;
}

// Page 1, the last page (named, or by a number past the end) and every
// page (0), on documents of one and of three pages: the widgets stand on
// the chosen pages and every reader takes the signature for sound
// wherever it shows.
TEST(SignRequest, WidgetPageChoiceGivesASoundSignatureOnThosePages) {
  Material m;
  Der p12 = m.p12("pw");
  struct Case {
    int pages;
    uint32_t page;
    // One count for each page in page order, so {0, 0, 1} means a single widget on the third page.
    std::vector<size_t> widgets;
  } cases[] = {
      {1, 1, {1}}, {1, 9, {1}}, {1, 0, {1}}, {3, 1, {1, 0, 0}}, {3, 3, {0, 0, 1}}, {3, 9, {0, 0, 1}}, {3, 0, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.pages) + " page(s), page " + std::to_string(c.page));
    testsupport::SimplePdfOptions o;
    o.pages = c.pages;
    const std::string pdf = testsupport::simplePdf(o);
    Signed s = Sign(pdf, p12, [&](VpcSignRequest& r) { placeWidget(r, c.page, 30, 30, 150, 45); });
    ASSERT_EQ(s.code, 0) << s.message;
    EXPECT_EQ(s.pdf.compare(0, pdf.size(), pdf), 0);
    EXPECT_EQ(widgetsPerPage(s.pdf), c.widgets);
    PeerVerdict v = judge(s.pdf, m.chain.root);
    EXPECT_TRUE(v.qpdf_ok && v.pdfsig_valid && v.pdfsig_whole && v.cms_verified) << v.detail;
    Listings l = listings(s.pdf);
    // Without this, the equality below would also hold for a reader that lists no signature at
    // all, as 0 equals 0.
    EXPECT_GT(l.pdfsig_listed, 0) << l.detail;
    EXPECT_EQ(l.pdfsig_valid, l.pdfsig_listed) << l.detail;
    EXPECT_EQ(l.pdfsig_whole, l.pdfsig_listed) << l.detail;
    EXPECT_GT(l.mupdf_listed, 0) << l.detail;
    EXPECT_EQ(l.mupdf_unchanged, l.mupdf_listed) << l.detail;
    EXPECT_EQ(l.mupdf_digest_errors, 0) << l.detail;
  }
}

TEST(SignRequest, ASecondSignatureKeepsTheFirstValid) {
  Material first, second;
  Der p1 = first.p12("pw"), p2 = second.p12("pw");
  Signed a = Sign(testsupport::simplePdf(), p1);
  ASSERT_EQ(a.code, 0) << a.message;
  Signed b = Sign(a.pdf, p2);
  ASSERT_EQ(b.code, 0) << b.message;
  // The first signature covers the bytes of a.pdf, so the second one has to be appended behind
  // them. Changing a single covered byte would break the first digest.
  EXPECT_EQ(b.pdf.compare(0, a.pdf.size(), a.pdf), 0);
  testsupport::TempDir dir;
  writeFile(dir / "two.pdf", b.pdf);
  auto sig = testsupport::runProcess({"pdfsig", (dir / "two.pdf").string()});
  // Both signatures must be reported valid, so the occurrences are counted. Each search starts one
  // past the last hit, since starting at the hit itself would find it again without end.
  size_t valid = 0;
  for (size_t at = sig.out.find("Signature is Valid."); at != std::string::npos;
       at = sig.out.find("Signature is Valid.", at + 1))
    ++valid;
  EXPECT_EQ(valid, 2u) << sig.out;
  // The verdict is taken against the second signer's root, because the two signers have separate
  // chains and the later signature is the one that covers the whole file.
  PeerVerdict v = judge(b.pdf, second.chain.root);
  EXPECT_TRUE(v.qpdf_ok && v.pdfsig_whole && v.cms_verified) << v.detail;
}

// Each case spoils one input of a request that is otherwise good, then checks the code, the start
// of the message and that no document comes back.
TEST(SignRequest, FailuresCarryTheirKindsCodeAndText) {
  Material m;
  Der p12 = m.p12("pw");
  const std::string pdf = testsupport::simplePdf();
  struct Case {
    const char* name;
    std::string pdf;
    std::function<void(VpcSignRequest&)> tweak;
    int code;
    const char* prefix;
  } cases[] = {
      {"unreadable PDF", "%PDF-1.7\nnothing else", {}, 3, "PDF parse/write error: "},
      {"wrong container password", pdf, [](VpcSignRequest& r) { r.pkcs12_password = "bad"; }, 2,
       "certificate error: "},
      {"container of garbage", pdf,
       [](VpcSignRequest& r) {
         // Static, because the request keeps the pointer and the signing happens after this lambda
         // has returned.
         static const uint8_t junk[] = {0x30, 0x03, 0x02, 0x01, 0x05};
         r.pkcs12_data = junk;
         r.pkcs12_len = sizeof junk;
       },
       2, "certificate error: "},
      {"unknown thumbprint", pdf, [](VpcSignRequest& r) { r.certificate_thumbprint = "00"; }, 2,
       "certificate error: "},
      {"a length but no container bytes uses the default material", pdf,
       [](VpcSignRequest& r) {
         // A null pointer counts as no container even though the length is 10, so the call must
         // neither read through it nor report a damaged container.
         r.pkcs12_data = nullptr;
         r.pkcs12_len = 10;
       },
       2, "certificate error: default signing material is not configured"},
  };
  // Applied before the first call because the last case expects that no default signing material
  // is configured, which must not depend on the environment of the machine running the test.
  testsupport::IsolatedEnv env;
  env.apply();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Signed s = Sign(c.pdf, p12, c.tweak);
    EXPECT_EQ(s.code, c.code) << s.message;
    // rfind with position 0 can match at the very start and nowhere else, which makes it a prefix
    // test. The rest of the message is left open.
    EXPECT_EQ(s.message.rfind(c.prefix, 0), 0u) << s.message;
    EXPECT_TRUE(s.pdf.empty());
  }
}

TEST(SignRequest, KindsMapToCodesAndDisplayTexts) {
  using vpc::ErrorKind;
  // Five kinds put a fixed label before the detail, while InvalidArgument and Internal pass the
  // detail on as it is.
  struct Case {
    ErrorKind kind;
    int32_t code;
    const char* text;
  } cases[] = {
      {ErrorKind::Io, 6, "I/O error: x"},          {ErrorKind::Pdf, 3, "PDF parse/write error: x"},
      {ErrorKind::Cms, 4, "CMS/ASN.1 error: x"},   {ErrorKind::Certificate, 2, "certificate error: x"},
      {ErrorKind::Signature, 5, "signature error: x"}, {ErrorKind::InvalidArgument, 7, "x"},
      {ErrorKind::Internal, 9, "x"},
  };
  for (const auto& c : cases) {
    auto f = vpc::to_export_failure(vpc::LibraryError{c.kind, "x"});
    EXPECT_EQ(f.code, c.code);
    EXPECT_EQ(f.message, c.text);
  }
  // A text with a NUL byte of its own leaves the library as the empty text.
  char* t = vpc::export_text(std::string_view("a\0b", 3));
  EXPECT_STREQ(t, "");
  // Text made by export_text is given back through release_text, the library's own counterpart.
  vpc::release_text(t);
}

}  // namespace
