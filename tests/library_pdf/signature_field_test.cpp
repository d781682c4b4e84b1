// The signature field writer over every kind of input, checked by qpdf and
// by reading the ByteRange and /Contents back out of the signed bytes.

#include <gtest/gtest.h>

#include <sstream>

#include "base/clock.h"
#include "library_pdf/pdf_test_util.h"
#include "pdf/repair.h"
#include "support/pdf_builder.h"
#include "support/test_env.h"

using namespace testsupport;
using namespace vpc::pdf;
using pdftest::source;
using pdftest::text;

namespace {

// The defaults double as the failure value: signWith returns them when it can't sign, so an empty
// bytes tells callers to stop.
struct SignedFile {
  std::string bytes;
  // Two pairs of offset and length: the part before the /Contents value and the part after it.
  std::array<uint64_t, 4> range{};
  uint32_t pages = 0;
};

// Whatever input the caller set is replaced, and an empty reason becomes "Test". The other request
// fields pass through, which is how the tests choose between the whole and the split form.
SignedFile signWith(const std::string& input, SignatureFieldRequest req = {}) {
  req.input = source(input);
  if (req.reason.empty()) req.reason = "Test";
  auto prepared = prepare_signature_field(std::move(req));
  EXPECT_TRUE(prepared.ok()) << (prepared.ok() ? "" : prepared.error().detail);
  if (!prepared.ok()) return {};
  SignedFile out;
  // The range and page count are read first because embed_cms takes the prepared document by move.
  out.range = prepared->byte_range();
  out.pages = prepared->page_count;
  auto bytes = embed_cms(std::move(prepared.value()), pdftest::dummyCms());
  EXPECT_TRUE(bytes.ok());
  if (bytes.ok()) out.bytes = text(*bytes);
  return out;
}

// The ByteRange written in the file, the gap exactly "<hex>" and the hex the CMS.
void expectRangeConsistent(const SignedFile& f) {
  // A file signed twice has two ranges; the search from the end takes the one of the newest
  // update.
  size_t at = f.bytes.rfind("/ByteRange");
  ASSERT_NE(at, std::string::npos);
  std::istringstream in(f.bytes.substr(f.bytes.find('[', at) + 1));
  uint64_t a = 1, b = 0, c = 0, d = 0;
  in >> a >> b >> c >> d;
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, f.range[1]);
  EXPECT_EQ(c, f.range[2]);
  // The second part must run to the end of the file, leaving the gap as the only uncovered bytes.
  EXPECT_EQ(c + d, f.bytes.size());
  EXPECT_EQ(f.bytes[b], '<');
  EXPECT_EQ(f.bytes[c - 1], '>');
  // Both angle brackets belong to the gap. With b = 100 and c = 110 they stand at 100 and 109, and
  // the hex between them is c - b - 2 = 8 characters from 101.
  std::string hex = f.bytes.substr(b + 1, c - b - 2);
  EXPECT_EQ(hex.substr(0, 6), "30ABAB");
  EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  // From character 600 on there may be only zeros, the padding of the space reserved for the CMS.
  EXPECT_EQ(hex.find_first_not_of('0', 600), std::string::npos);
}

struct InputCase {
  const char* name;
  std::string pdf;
  bool rebuilt;  // the base bytes are a rebuilt copy, not the input
};

// The input rewritten by the qpdf command line with extra options.
std::string throughQpdf(const std::string& pdf, const std::vector<std::string>& options) {
  TempDir dir;
  writeFile(dir / "in.pdf", pdf);
  std::vector<std::string> argv{"qpdf"};
  // The options go before the two file names, in the order given. An empty list makes qpdf simply
  // rewrite the file.
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back((dir / "in.pdf").string());
  argv.push_back((dir / "out.pdf").string());
  auto r = runProcess(argv);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return readFile(dir / "out.pdf");
}

std::vector<InputCase> inputCases() {
  SimplePdfOptions stream;
  stream.write.xref = XrefForm::Stream;
  // This builds on the stream form because a classic table has no way to locate objects packed
  // inside object streams.
  SimplePdfOptions objstm = stream;
  objstm.write.object_streams = true;
  SimplePdfOptions sameline;
  sameline.write.same_line_startxref = true;
  SimplePdfOptions tagged;
  tagged.tagged = true;
  SimplePdfOptions inlineForm;
  inlineForm.acroform = SimplePdfOptions::Form::Inline;
  SimplePdfOptions indirectForm;
  indirectForm.acroform = SimplePdfOptions::Form::Indirect;
  SimplePdfOptions noEol;
  noEol.write.no_final_newline = true;
  std::string base = simplePdf();
  std::string base_stream = simplePdf(stream);
  return {
      {"xref_table", base, false},
      {"xref_stream", base_stream, false},
      {"object_streams", simplePdf(objstm), false},
      {"update_over_table", appendUpdate(base, {{3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 400] >>"}}), false},
      {"update_over_stream",
       appendUpdate(base_stream, {{3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 400] >>"}}, XrefForm::Stream),
       false},
      {"same_line_startxref", simplePdf(sameline), false},
      {"no_final_newline", simplePdf(noEol), false},
      {"tagged", simplePdf(tagged), false},
      {"inline_acroform", simplePdf(inlineForm), false},
      {"indirect_acroform", simplePdf(indirectForm), false},
      {"linearized", throughQpdf(base, {"--linearize"}), false},
      {"qpdf_object_streams", throughQpdf(base, {"--object-streams=generate"}), false},
      {"broken_xref_table", breakXrefOffsets(base), true},
      {"garbage_startxref", breakStartxref(base), true},
  };
}

class InputKinds : public ::testing::TestWithParam<InputCase> {};

TEST_P(InputKinds, SignsAndPassesQpdfCheck) {
  const InputCase& c = GetParam();
  // Both forms of the request must yield a complete, valid file from each kind of input.
  for (bool split : {false, true}) {
    SignatureFieldRequest req;
    req.update_only = split;
    SignedFile f = signWith(c.pdf, std::move(req));
    ASSERT_FALSE(f.bytes.empty());
    // A rebuilt input can't be a prefix of the output, since its broken table was replaced before
    // signing. In the other cases the update is appended and the input must survive whole.
    if (c.rebuilt)
      EXPECT_NE(f.bytes.substr(0, c.pdf.size()), c.pdf);
    else
      EXPECT_EQ(f.bytes.substr(0, c.pdf.size()), c.pdf) << "base bytes must stay untouched";
    expectRangeConsistent(f);
    EXPECT_EQ(f.pages, 1u);
    std::string report;
    EXPECT_TRUE(qpdfCheck(f.bytes, &report)) << report;
    // Signing the signed file again keeps the first update intact.
    SignedFile again = signWith(f.bytes);
    ASSERT_FALSE(again.bytes.empty());
    EXPECT_EQ(again.bytes.substr(0, f.bytes.size()), f.bytes);
    EXPECT_TRUE(qpdfCheck(again.bytes, &report)) << report;
  }
}

// googletest accepts only letters, digits and underscores in these names and wants them unique,
// which binds the name field of each case.
INSTANTIATE_TEST_SUITE_P(All, InputKinds, ::testing::ValuesIn(inputCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SignatureField, WholeAndSplitFormsGiveTheSameFileAndDigest) {
  SimplePdfOptions two;
  two.pages = 2;
  std::string pdf = simplePdf(two);
  // Two requests are needed because each is moved from; they differ in update_only alone.
  auto request = [&](bool split) {
    SignatureFieldRequest r;
    r.input = source(pdf);
    r.reason = "r";
    r.update_only = split;
    return r;
  };
  // The clock is held still so that both calls see the same time. A tick between them could change
  // the bytes and fail the comparison for no fault of the writer.
  vpc::testing::set_fixed_unix_time_ms(1767605407000);
  auto whole = prepare_signature_field(request(false));
  auto split = prepare_signature_field(request(true));
  // The clock is released before the first assertion, so a failure can't leave later tests with a
  // frozen time.
  vpc::testing::set_fixed_unix_time_ms(std::nullopt);
  ASSERT_TRUE(whole.ok() && split.ok());
  EXPECT_EQ(whole->byte_range(), split->byte_range());
  // The spans may be cut differently in the two forms, so their digests are compared and not the
  // spans.
  EXPECT_EQ(pdftest::sha256(whole->covered_spans()), pdftest::sha256(split->covered_spans()));
  EXPECT_EQ(split->page_count, 2u);
  auto a = embed_cms(std::move(whole.value()), pdftest::dummyCms());
  auto b = embed_cms(std::move(split.value()), pdftest::dummyCms());
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
}

}  // namespace
