// The incremental section itself: numbering, trailer, placeholders, the
// byte range and the CMS write, and the literal strings the writer makes.

#include <gtest/gtest.h>

#include "base/clock.h"
#include "library_pdf/pdf_test_util.h"
#include "pdf/repair.h"
#include "pdf/serializer.h"
#include "support/pdf_builder.h"
#include "support/test_env.h"

using namespace testsupport;
using namespace vpc::pdf;
using pdftest::source;

namespace {

// Checks the update writer at two levels. Some tests queue objects on an Update and call
// save_with_placeholders or write_update directly, while others run prepare_signature_field and
// then embed_cms or embed_cms_file. Results are judged by searching the update's text, by loading
// the finished file again, or by qpdf. Offsets in a prepared save count from the start of the
// whole file, so the base length is subtracted before indexing update_bytes(). load() records a
// failure and returns null instead of ending the test, so callers assert on the pointer before
// they use it.
std::shared_ptr<Document> load(const std::string& pdf) {
  auto r = load_pdf(source(pdf), std::nullopt);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().detail);
  return r.ok() ? *r : nullptr;
}

// The widths matter here, not the values, because the real range is later written over this text.
// "big" serialises to "[0 9999999999 9999999999 9999999999]", 36 characters, while any other
// argument gives "[0 1 2 3]", only 9. Each zero byte of /Contents becomes two hex digits, so the
// default of 10 bytes reserves 20.
Dict placeholderDict(const std::string& byterange = "big", size_t zero_bytes = 10) {
  Dict d;
  d.set("Type", Value::name("Sig"));
  const int64_t big = 9999999999LL;
  if (byterange == "big")
    d.set("ByteRange", Value(Array{Value(0), Value(big), Value(big), Value(big)}));
  else
    d.set("ByteRange", Value(Array{Value(0), Value(1), Value(2), Value(3)}));
  d.set("Contents", Value::hex(std::string(zero_bytes, '\0')));
  return d;
}

// Runs the whole prepare and embed sequence, so the returned bytes already hold a filled /Contents
// and /ByteRange that a search over the whole file would find.
std::string signedInput() {
  SignatureFieldRequest req;
  req.input = source(simplePdf());
  req.reason = "first";
  auto p = prepare_signature_field(std::move(req));
  EXPECT_TRUE(p.ok());
  auto b = embed_cms(std::move(p.value()), pdftest::dummyCms());
  return pdftest::text(*b);
}

TEST(IncrementalSave, NewObjectsNumberAboveHighestAndPreviousSize) {
  struct Case {
    uint32_t size_override;
    // New numbers start at the larger of the highest object plus one and the previous /Size. With
    // objects 1 to 4 and no override that is 5; with /Size 40 it is 40, although 5 to 39 are
    // unused.
    uint32_t first_new;
  } cases[] = {{0, 5}, {40, 40}};
  for (const auto& c : cases) {
    SimplePdfOptions o;  // objects 1..4
    o.write.size_override = c.size_override;
    auto doc = load(simplePdf(o));
    ASSERT_TRUE(doc);
    Update u(doc);
    ObjId a = u.add(Value(Dict{}));
    ObjId sig = u.add(Value(placeholderDict()));
    EXPECT_EQ(a.num, c.first_new);
    auto prepared = save_with_placeholders(std::move(u), sig, std::nullopt, false);
    ASSERT_TRUE(prepared.ok()) << prepared.error().detail;
    std::string file(as_text(prepared->update_bytes()));
    // The signature is the second object added, so it gets 6 or 41 and the expected /Size is 7 or
    // 42.
    uint64_t size = std::max<uint64_t>(c.size_override, sig.num + 1);
    EXPECT_NE(file.find("trailer\n<< /Size " + std::to_string(size) + " /Root 1 0 R /Prev "), std::string::npos) << file;
  }
}

// An update that only replaces objects numbers nothing new: the trailer's
// /Size then comes from the previous /Size alone, never below it.
TEST(IncrementalSave, UpdateOfReplacementsKeepsThePreviousSize) {
  for (uint32_t previous : {0u, 40u}) {
    SimplePdfOptions o;  // objects 1..4
    o.write.size_override = previous;
    auto doc = load(simplePdf(o));
    ASSERT_TRUE(doc);
    Update u(doc);
    u.put(ObjId{2, 0}, Value(Dict{}));
    vpc::CountedBytes out;
    ASSERT_TRUE(write_update(u, out, 0).ok());
    const std::string file(out.begin(), out.end());
    // Without an override the input's /Size is 5, one above its highest object, and replacing
    // object 2 must not change it.
    const uint32_t size = previous ? previous : 5;
    EXPECT_NE(file.find("trailer\n<< /Size " + std::to_string(size) + " /Root 1 0 R /Prev "), std::string::npos)
        << file;
  }
}

TEST(IncrementalSave, XrefStreamInputGetsAnXrefStreamWithoutTheOldStreamKeys) {
  TempDir dir;
  writeFile(dir / "in.pdf", simplePdf());
  // Object streams can only be indexed by a cross-reference stream, so this option makes qpdf
  // write one in place of the classic table.
  auto r = runProcess({"qpdf", "--object-streams=generate", "--compress-streams=y", (dir / "in.pdf").string(),
                       (dir / "out.pdf").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::string input = readFile(dir / "out.pdf");
  // Guards the checks below: if the input had no /DecodeParms, its absence from the new dictionary
  // would prove nothing.
  ASSERT_NE(input.find("/DecodeParms"), std::string::npos) << "qpdf writes a predictor-encoded xref stream";
  SignatureFieldRequest req;
  req.input = source(input);
  req.reason = "r";
  auto p = prepare_signature_field(std::move(req));
  ASSERT_TRUE(p.ok()) << p.error().detail;
  std::string update(as_text(p->update_bytes()));
  size_t x = update.rfind("/Type /XRef");
  ASSERT_NE(x, std::string::npos);
  // Cuts from the /Type entry up to the stream keyword, so keys of other objects in the update
  // cannot match.
  std::string dict = update.substr(x, update.find("stream", x) - x);
  for (const char* key : {"/Filter", "/DecodeParms", "/XRefStm"}) EXPECT_EQ(dict.find(key), std::string::npos) << key;
  // Both searches must land on the same spot, which means the first width is 1: the entry type
  // takes one byte.
  EXPECT_EQ(dict.find("/W [1 "), 0u + dict.find("/W"));
  EXPECT_EQ(update.find("\ntrailer"), std::string::npos);
  auto bytes = embed_cms(std::move(p.value()), pdftest::dummyCms());
  std::string report;
  EXPECT_TRUE(qpdfCheck(pdftest::text(*bytes), &report)) << report;
}

TEST(IncrementalSave, LiteralStringsSurviveAReader) {
  // A reader turns an unescaped CR or CRLF inside a literal string into a single LF, and the final
  // ")(" would close the string too early. Only correct escaping brings these bytes back.
  const std::string tricky = "a\rb\nc\r\nd(e)f\\g)(";
  SignatureFieldRequest req;
  req.input = source(simplePdf());
  req.reason = tricky;
  req.signer_name = std::string("x\\)");
  auto p = prepare_signature_field(std::move(req));
  ASSERT_TRUE(p.ok());
  auto bytes = embed_cms(std::move(p.value()), pdftest::dummyCms());
  auto doc = load(pdftest::text(*bytes));
  ASSERT_TRUE(doc);
  auto cat = doc->object(*doc->root_id());
  auto form = doc->resolve(*cat->as_dict().get("AcroForm"));
  // The new signature field is expected at the end of /Fields, hence back().
  auto field = doc->resolve(form->as_dict().get("Fields")->as_array().back());
  auto sig = doc->resolve(*field->as_dict().get("V"));
  EXPECT_EQ(sig->as_dict().get("Reason")->as_string().bytes, tricky);
  EXPECT_EQ(sig->as_dict().get("Name")->as_string().bytes, "x\\)");
}

TEST(IncrementalSave, UpdateFramingAfterTheBaseBytes) {
  for (bool eol : {true, false}) {
    SimplePdfOptions o;
    o.write.no_final_newline = !eol;
    std::string pdf = simplePdf(o);
    auto doc = load(pdf);
    ASSERT_TRUE(doc);
    Update u(doc);
    ObjId sig = u.add(Value(placeholderDict()));
    auto p = save_with_placeholders(std::move(u), sig, std::nullopt, true);
    ASSERT_TRUE(p.ok());
    std::string update(as_text(p->update_bytes()));
    // When the base lacks a final newline, the update begins with a line feed of its own so that
    // its first line does not run on from the base's last one.
    EXPECT_TRUE(update.starts_with(eol ? "%PDF-1.4\n" : "\n%PDF-1.4\n")) << eol;
    EXPECT_TRUE(update.ends_with("\n%%EOF"));
    size_t sx = update.rfind("startxref\n");
    // "startxref\n" is 10 characters long, so the number begins at sx + 10. It counts from the
    // start of the file, hence the subtraction of the base size on the next line.
    uint64_t xref = std::stoull(update.substr(sx + 10));
    EXPECT_EQ(update.substr(xref - pdf.size(), 5), "xref\n");
    // The byte range covers the line feed that was added.
    EXPECT_EQ(p->byte_range()[0], 0u);
    EXPECT_GT(p->byte_range()[1], pdf.size());
  }
}

TEST(IncrementalSave, PlaceholdersAreOnlySearchedInTheUpdate) {
  // The input carries a signature; an update without placeholders must
  // fail instead of patching the old signature's bytes.
  std::string input = signedInput();
  for (bool split : {false, true}) {
    auto doc = load(input);
    ASSERT_TRUE(doc);
    Update u(doc);
    // Only /Type is set, so the sole /Contents in reach would be the one in the base.
    Dict d;
    d.set("Type", Value::name("Sig"));
    ObjId id = u.add(Value(std::move(d)));
    auto p = save_with_placeholders(std::move(u), id, std::nullopt, split);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().detail, "no /Contents");
  }
}

TEST(IncrementalSave, LocatorTexts) {
  struct Case {
    std::string bytes;
    std::string contents_error, byterange_error;
  } cases[] = {
      {"nothing", "no /Contents", "no /ByteRange"},
      {"/Contents 12 /ByteRange 3", "no `<` after /Contents", "no `[` after /ByteRange"},
      {"/Contents <00 /ByteRange [0 ", "no `>` closing /Contents", "no `]` closing /ByteRange"},
  };
  for (const auto& c : cases) {
    auto a = locate_contents_placeholder(as_bytes(c.bytes));
    auto b = locate_byterange_placeholder(as_bytes(c.bytes));
    ASSERT_FALSE(a.ok());
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(a.error().detail, c.contents_error);
    EXPECT_EQ(b.error().detail, c.byterange_error);
  }
  // The last match wins for both keys: "abcdef" over "0000", and the four-number array over "[1
  // 2]". The contents span leaves out its angle brackets, whereas the byte range span includes its
  // square ones.
  std::string ok = "/Contents <0000> /Contents <abcdef> /ByteRange [1 2] x /ByteRange [0 1 2 3]";
  auto a = locate_contents_placeholder(as_bytes(ok));
  auto b = locate_byterange_placeholder(as_bytes(ok));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(ok.substr(a->offset, a->length), "abcdef");
  EXPECT_EQ(ok.substr(b->offset, b->length), "[0 1 2 3]");
}

TEST(IncrementalSave, ByteRangeAndContentsCapacity) {
  auto doc = load(simplePdf());
  ASSERT_TRUE(doc);
  {
    Update u(doc);
    // The 9 characters of "[0 1 2 3]" cannot hold real offsets, so saving fails before any CMS is
    // involved.
    ObjId id = u.add(Value(placeholderDict("small")));
    auto p = save_with_placeholders(std::move(u), id, std::nullopt, false);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().detail, "ByteRange placeholder too small");
  }
  Update u(doc);
  ObjId id = u.add(Value(placeholderDict("big", 10)));
  auto p = save_with_placeholders(std::move(u), id, std::nullopt, true);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->contents_capacity, 20u);
  EXPECT_EQ(p->byterange_length, 36u);
  auto br = p->byte_range();
  std::string text = "[0 " + std::to_string(br[1]) + " " + std::to_string(br[2]) + " " + std::to_string(br[3]) + "]";
  std::string written(as_text(p->update_bytes().subspan(p->byterange_offset - p->base_length(), 36)));
  // The shorter final text is padded with blanks after the closing bracket, which keeps the length
  // at 36 and every later offset where it was.
  EXPECT_EQ(written, text + std::string(36 - text.size(), ' '));

  // Eleven bytes need 22 digits and the space holds 20; the message counts digits, not bytes.
  Bytes over(11, 0x30);
  auto too_big = write_contents_hex(*p, over);
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().detail, "CMS too large for Contents placeholder (22 > 20)");
  Bytes exact{0x30, 0x08, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xFE};
  ASSERT_TRUE(write_contents_hex(*p, exact).ok());
  std::string hex(as_text(p->update_bytes().subspan(p->contents_offset - p->base_length(), 20)));
  EXPECT_EQ(hex, "300801020304050607FE");
  // Writes over the full-length value from before. One byte gives "AB" and 18 zeros, so no digit
  // of the longer value may remain. The slice starts one byte early to show both brackets.
  ASSERT_TRUE(write_contents_hex(*p, Bytes{0xAB}).ok());
  hex = std::string(as_text(p->update_bytes().subspan(p->contents_offset - p->base_length() - 1, 22)));
  EXPECT_EQ(hex, "<AB000000000000000000>");
  // The digest never covers the brackets or the digits.
  auto spans = p->covered_spans();
  size_t covered = 0;
  for (auto s : spans) covered += s.size();
  // The 22 bytes left out are the 20 digits and their two brackets.
  EXPECT_EQ(covered, p->total_length() - 22);
}

// Collects the written chunks in order. With fail set, write() returns an Io error before storing
// anything.
class StringSink : public OutputSink {
 public:
  vpc::Status write(std::span<const uint8_t> b) override {
    if (fail) return vpc::LibraryError::io("disk full");
    out.append(as_text(b));
    return vpc::okStatus();
  }
  std::string out;
  bool fail = false;
};

TEST(IncrementalSave, FileEmbeddingStreamsTheSameBytes) {
  std::string pdf = simplePdf();
  auto prepare = [&](bool split) {
    SignatureFieldRequest req;
    req.input = source(pdf);
    req.reason = "r";
    req.update_only = split;
    return prepare_signature_field(std::move(req));
  };
  // The signing time goes into /M, so a and b could differ by a second under a running clock. The
  // override is cleared before the first ASSERT, which could otherwise leave the test with the
  // clock still fixed.
  vpc::testing::set_fixed_unix_time_ms(0);
  auto a = prepare(false);
  auto b = prepare(true);
  auto c = prepare(true);
  vpc::testing::set_fixed_unix_time_ms(std::nullopt);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  auto whole = embed_cms(std::move(a.value()), pdftest::dummyCms());
  StringSink sink;
  ASSERT_TRUE(embed_cms_file(std::move(b.value()), pdftest::dummyCms(), sink).ok());
  // b was prepared with update_only and a without it, yet the sink must receive the complete file,
  // base bytes included.
  EXPECT_EQ(sink.out, pdftest::text(*whole));
  EXPECT_NE(sink.out.find("/M (D:19700101000000Z)"), std::string::npos);
  StringSink failing;
  failing.fail = true;
  auto r = embed_cms_file(std::move(c.value()), pdftest::dummyCms(), failing);
  ASSERT_FALSE(r.ok());
  // The sink's own error kind must reach the caller.
  EXPECT_EQ(r.error().kind, vpc::ErrorKind::Io);
}

}  // namespace
