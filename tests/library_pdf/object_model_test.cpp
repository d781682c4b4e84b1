// Objects copied from the input into the update come back unchanged;
// decoding is bounded.

#include <gtest/gtest.h>

#include "library_pdf/pdf_test_util.h"
#include "pdf/repair.h"
#include "support/pdf_builder.h"

using namespace testsupport;
using namespace vpc::pdf;
using pdftest::source;
using vpc::Result;

namespace {

// Signs small built files and reloads them to see whether a page rewritten by the update keeps its
// values, then checks the size limit on stream decoding. signBytes runs prepare and embed in one
// go. The page test reads object 3 before and after signing, takes out the one key that signing
// adds, and compares both dictionaries in serialised form.
Result<vpc::CountedBytes> signBytes(const std::string& pdf) {
  SignatureFieldRequest req;
  req.input = source(pdf);
  req.reason = "r";
  VPC_TRY(p, prepare_signature_field(std::move(req)));
  return embed_cms(std::move(p), pdftest::dummyCms());
}

TEST(ObjectModel, CopiedPageKeepsItsValues) {
  PdfBuilder b;
  b.set(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.set(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  // The values are ones a rewrite could alter: escaped names, a real with decimals, binary hex
  // data, escaped parentheses, a null and a number without a leading zero.
  b.set(3,
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595.276 841.89] /UserUnit 1.0 /Resources << /Font << /F#20A 4 0 R "
        ">> >> /PieceInfo << /X << /Data <00FF0A0D> /Text (a\\(b\\)\\\\c) /B true /N null /Arr [1 -2 .5 /N#23ame] >> "
        ">> >>");
  b.set(4, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  std::string pdf = b.write();
  auto original = load_pdf(source(pdf), std::nullopt);
  ASSERT_TRUE(original.ok());
  auto before = (*original)->object({3, 0});
  auto signed_pdf = signBytes(pdf);
  ASSERT_TRUE(signed_pdf.ok()) << signed_pdf.error().detail;
  std::string text = pdftest::text(*signed_pdf);
  EXPECT_NE(text.find("/F#20A"), std::string::npos);
  EXPECT_NE(text.find("595.276"), std::string::npos) << "reals are written with their input text";
  auto after_doc = load_pdf(source(text), std::nullopt);
  ASSERT_TRUE(after_doc.ok());
  auto after = (*after_doc)->object({3, 0});
  ASSERT_TRUE(before && after);
  Dict expected = before->as_dict();
  Dict got = after->as_dict();
  ASSERT_TRUE(got.has("Annots"));
  got.remove("Annots");
  Bytes a, c;
  // Serialising both sides with the same writer compares all nested values at once.
  write_value(a, Value(expected));
  write_value(c, Value(got));
  EXPECT_EQ(pdftest::text(a), pdftest::text(c));
  // The explicit length is needed because the first byte is NUL, which would otherwise end the
  // literal.
  EXPECT_EQ(got.get("PieceInfo")->as_dict().get("X")->as_dict().get("Data")->as_string().bytes,
            std::string("\x00\xFF\x0A\x0D", 4));
}

TEST(ObjectModel, DecodedStreamsAreCapped) {
  PdfBuilder b = simplePdfBuilder();
  uint32_t s = b.addStream("<< >>", std::string(5000, 'x'));
  auto doc = load_pdf(source(b.write()), std::nullopt);
  ASSERT_TRUE(doc.ok());
  auto whole = (*doc)->decoded_stream({s, 0}, 5000);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), 5000u);
  // The limit is inclusive, and one byte less gives no result instead of a shortened one.
  EXPECT_FALSE((*doc)->decoded_stream({s, 0}, 4999));
  EXPECT_FALSE((*doc)->decoded_stream({1, 0}, 100)) << "not a stream";
}

}  // namespace
