// Loading with repairs: which inputs load, which are rebuilt, which are
// refused, and what the rebuilt cross-reference section holds.

#include <gtest/gtest.h>

#include <fstream>

#include "library_pdf/pdf_test_util.h"
#include "pdf/repair.h"
#include "support/pdf_builder.h"
#include "support/test_env.h"

using namespace testsupport;
using namespace vpc::pdf;
using pdftest::source;

namespace {

// The tests below damage this one-page document by object number: 1 is the catalog, 2 the page
// tree, 3 the page and 4 its content stream.
std::string base() { return simplePdf(); }

// An empty result means the rebuild failed and the failure is already recorded, so callers assert
// that the text is not empty before they search it.
std::string rebuiltBytes(const std::string& pdf) {
  auto r = rebuild_xref(source(pdf), std::nullopt);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().detail);
  if (!r.ok()) return {};
  return std::string(as_text((*r)->base_bytes()));
}

// The + 1 drops the leading line feed, so the result begins with "xref". A "startxref" line can't
// match, as the pattern wants a line feed right before the x. With no match, npos + 1 wraps to 0
// and the whole text comes back.
std::string xrefPart(const std::string& rebuilt) { return rebuilt.substr(rebuilt.rfind("\nxref\n") + 1); }

TEST(Repair, WhatLoadsAsIsAndWhatIsRebuilt) {
  SimplePdfOptions sameline;
  sameline.write.same_line_startxref = true;
  struct Case {
    const char* name;
    std::string pdf;
    // True when the document must hold the input byte for byte, false when its bytes must differ
    // because a new table was written.
    bool kept;
  } cases[] = {
      {"plain", base(), true},
      {"same-line startxref", simplePdf(sameline), true},
      {"broken offsets", breakXrefOffsets(base()), false},
      {"unreadable startxref", breakStartxref(base()), false},
      {"bad /Prev", appendUpdate(base(), {{3, "<< /Type /Page /Parent 2 0 R >>"}}) + "", true},
  };
  for (const auto& c : cases) {
    auto r = rebuild_xref(source(c.pdf), std::nullopt);
    // An assertion, not an expectation: the lines after it dereference the result.
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().detail;
    EXPECT_EQ(as_text((*r)->base_bytes()) == c.pdf, c.kept) << c.name;
    EXPECT_EQ((*r)->pages().size(), 1u) << c.name;
  }
}

TEST(Repair, RefusalsCarryTheirTexts) {
  std::string broken = breakXrefOffsets(base());
  // Bytes that merely mention a signature anywhere count as signed.
  std::string signed_pdf = broken;
  signed_pdf.insert(signed_pdf.find("%\xE2"), "% (/ByteRange)\n");
  signed_pdf = breakXrefOffsets(simplePdf(), 0);
  PdfBuilder b = simplePdfBuilder();
  // The words stand inside a literal string, not as a dictionary key, and still bring the refusal
  // for signed files.
  b.add("<< /Note (/ByteRange [0 1 2 3]) >>");
  std::string with_byterange = breakXrefOffsets(b.write());
  PdfBuilder t = simplePdfBuilder();
  // A second sign of a signature, tested by itself: this object has no /ByteRange.
  t.add("<< /Type /DocTimeStamp >>");
  std::string with_doctimestamp = breakXrefOffsets(t.write());
  // An encryption dictionary written into the trailer can't be carried.
  PdfWriteOptions inline_encrypt;
  // The dictionary is direct here, where a trailer would otherwise hold a reference to a numbered
  // object.
  inline_encrypt.trailer_extra = "/Encrypt << /Filter /Standard /V 2 /R 3 >>";
  std::string with_encrypt = breakStartxref(simplePdfBuilder().write(inline_encrypt));
  // An object stream next to a broken table.
  PdfBuilder o = simplePdfBuilder();
  // The stream is empty and declares no objects, so its presence alone has to cause the refusal.
  o.addStream("<< /Type /ObjStm /N 0 /First 0 >>", "");
  std::string with_objstm = breakXrefOffsets(o.write());
  std::string no_root = breakXrefOffsets(base());
  {
    // The search runs from the end to reach the last /Root. The replacement has the same 11
    // characters as "/Root 1 0 R", padded with two spaces, so no later byte moves and the unusable
    // value is the only further change.
    size_t at = no_root.rfind("/Root 1 0 R");
    no_root.replace(at, 11, "/Root (x)  ");
  }

  struct Case {
    const char* name;
    std::string pdf;
    std::string_view suffix;
  } cases[] = {
      {"ByteRange", with_byterange, kSignedSuffix},
      {"DocTimeStamp", with_doctimestamp, kSignedSuffix},
      {"Encrypt written in place", with_encrypt, kRepairFailedSuffix},
      {"ObjStm", with_objstm, kObjectStreamSuffix},
      {"last /Root unusable", no_root, kRepairFailedSuffix},
      {"no headers at all", "%PDF-1.4\ngarbage /Root 1 0 R\nstartxref\n9\n%%EOF\n", kRepairFailedSuffix},
  };
  for (const auto& c : cases) {
    auto r = rebuild_xref(source(c.pdf), std::nullopt);
    ASSERT_FALSE(r.ok()) << c.name << " loaded";
    EXPECT_EQ(r.error().kind, vpc::ErrorKind::Pdf);
    // The detail is checked at both ends only: a fixed prefix shared by load errors and a suffix
    // that tells the reason. What stands between them may vary.
    EXPECT_TRUE(r.error().detail.starts_with("load PDF: ")) << c.name << ": " << r.error().detail;
    EXPECT_TRUE(r.error().detail.ends_with(c.suffix)) << c.name << ": " << r.error().detail;
  }
}

// The entry of object `num` in the last classic cross-reference table set
// to `offset`.
std::string setXrefEntry(const std::string& pdf, uint32_t num, size_t offset) {
  // Adding 6 steps over "\nxref\n" to the subsection line, and the next line feed ends that line,
  // so sub is the entry of object 0. This holds for a table whose first subsection starts at
  // object 0 and reaches num.
  size_t sub = pdf.find('\n', pdf.rfind("\nxref\n") + 6) + 1;
  char text[16];
  std::snprintf(text, sizeof text, "%010zu", offset);
  std::string out = pdf;
  // Entries are 20 bytes long, so object 3 starts 60 bytes after sub. Just the ten offset digits
  // are overwritten: 15 becomes 0000000015, while the generation, the n or f flag and the file
  // length stay as they were.
  out.replace(sub + static_cast<size_t>(num) * 20, 10, text);
  return out;
}

TEST(Repair, DamageNamedByWhatFailedStartsTheRebuild) {
  const std::string pdf = base();
  // The line feed keeps the search from matching inside a longer number such as 14 0 obj, and + 1
  // moves the offset onto the digit 4, where a sound entry would point.
  const size_t content_at = pdf.find("\n4 0 obj") + 1;
  PdfWriteOptions undecodable;
  undecodable.xref = XrefForm::Stream;
  // With the stream form, the trailer keys live in the dictionary of the cross-reference stream
  // itself, so this key declares a compression for the table's own data.
  undecodable.trailer_extra = "/Filter /FlateDecode";
  PdfBuilder mention = simplePdfBuilder();
  // The string has the shape of a real trailer reference, so a plain text search for /Encrypt
  // would take this file for an encrypted one.
  mention.add("<< /Note (/Encrypt 9 0 R is not this file's) >>");
  struct Case {
    const char* name;
    std::string pdf;
    bool rebuilt;
  } cases[] = {
      // The page's entry points at another object's header.
      {"expected 3 0 obj", setXrefEntry(pdf, 3, content_at), true},
      {"page at offset 0", setXrefEntry(pdf, 3, 0), true},
      {"page tree at offset 0", setXrefEntry(pdf, 2, 0), true},
      {"catalog at offset 0", setXrefEntry(pdf, 1, 0), true},
      {"xref stream that does not decode", simplePdfBuilder().write(undecodable), true},
      {"/Encrypt only mentioned in a string", breakXrefOffsets(mention.write()), true},
      // Damage to an object the signature does not read: loaded as it is.
      {"content stream at offset 0", setXrefEntry(pdf, 4, 0), false},
  };
  for (const auto& c : cases) {
    // The plain loader is the control: it must fail in exactly the cases where a rebuild is
    // expected, which ties the rebuild to a load failure.
    EXPECT_EQ(!load_pdf(source(c.pdf), std::nullopt).ok(), c.rebuilt) << c.name;
    ::testing::internal::CaptureStderr();
    auto r = rebuild_xref(source(c.pdf), std::nullopt);
    // The capture ends before the first assertion, because a failed ASSERT leaves the test and
    // googletest allows one stderr capture at a time.
    std::string diag = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().detail;
    EXPECT_EQ(as_text((*r)->base_bytes()) != c.pdf, c.rebuilt) << c.name;
    // The notice must appear when the table was rebuilt and stay away when the file was loaded as
    // it is.
    EXPECT_EQ(diag.find(kRebuiltNotice) != std::string::npos, c.rebuilt) << c.name << ": " << diag;
    EXPECT_EQ((*r)->pages().size(), 1u) << c.name;
    EXPECT_FALSE((*r)->trailer().has("Encrypt")) << c.name;
  }
}

TEST(Repair, FileWithoutHeaderGetsOneOrIsRefused) {
  PdfWriteOptions comment;
  SimplePdfOptions none;
  // Without a header the first object begins at byte 0, so even a correct table gives the catalog
  // offset 0.
  none.write.header = "";
  comment.header = "%no header here\n";
  PdfBuilder signed_before = simplePdfBuilder();
  signed_before.add("<< /Type /Sig /ByteRange [0 1 2 3] /Contents <00> >>");
  PdfBuilder objstm = simplePdfBuilder();
  objstm.addStream("<< /Type /ObjStm /N 0 /First 0 >>", "");
  struct Case {
    const char* name;
    std::string pdf;
    // False means refused here, unlike in the previous test, where it meant loaded unchanged.
    bool rebuilt;
  } cases[] = {
      {"catalog at offset 0", simplePdf(none), true},
      {"sound table after a comment", simplePdfBuilder().write(comment), true},
      {"signed before", signed_before.write(comment), false},
      {"object streams", objstm.write(comment), false},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    auto r = rebuild_xref(source(c.pdf), std::nullopt);
    std::string diag = ::testing::internal::GetCapturedStderr();
    if (!c.rebuilt) {
      ASSERT_FALSE(r.ok()) << c.name;
      // The whole text is compared. Signed files and files with object streams get the header
      // message here, not the suffixes they get when their table is broken.
      EXPECT_EQ(r.error().detail, kNoHeaderText) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().detail;
    std::string bytes(as_text((*r)->base_bytes()));
    // The new header line goes in front of the old bytes, shown by their first 20. It is 9 bytes
    // long, so an object that began at 0 now begins at 9 and the old offsets no longer hold.
    EXPECT_TRUE(bytes.starts_with("%PDF-1.4\n" + c.pdf.substr(0, 20))) << c.name;
    EXPECT_EQ((*r)->pages().size(), 1u) << c.name;
    EXPECT_TRUE(qpdfCheck(bytes)) << c.name;
  }
}

TEST(Repair, EncryptedFileIsRebuiltWithItsEncryption) {
  // AES-256 (R6) and AES-128 (R4, whose key also depends on /ID).
  for (int bits : {256, 128}) {
    std::optional<std::string> encrypted;
    if (bits == 256) {
      encrypted = encryptWithQpdf(simplePdf(), "user", "owner", bits);
    } else {
      TempDir dir;
      {
        // The inner scope closes and flushes the stream before qpdf opens the file.
        std::ofstream f(dir / "in.pdf", std::ios::binary);
        f << simplePdf();
      }
      // qpdf uses RC4 for 128-bit keys unless it is told to use AES, so the option is what makes
      // this the AES-128 case.
      auto r = runProcess({"qpdf", "--encrypt", "user", "owner", "128", "--use-aes=y", "--", (dir / "in.pdf").string(),
                           (dir / "out.pdf").string()});
      if (r.exitCode == 0) {
        std::ifstream f(dir / "out.pdf", std::ios::binary);
        encrypted = std::string(std::istreambuf_iterator<char>(f), {});
      }
    }
    // A failed qpdf run leaves the optional empty, so it stops the test here and not later as a
    // puzzling load error.
    ASSERT_TRUE(encrypted) << bits;
    const std::string broken = breakXrefOffsets(*encrypted);
    auto r = rebuild_xref(source(broken), std::string("user"));
    ASSERT_TRUE(r.ok()) << bits << ": " << r.error().detail;
    const Document& doc = **r;
    EXPECT_TRUE(doc.encrypted()) << bits;
    EXPECT_TRUE(doc.trailer().has("Encrypt") && doc.trailer().has("ID")) << bits;
    EXPECT_EQ(doc.pages().size(), 1u);

    // Signed on the rebuilt bytes, it opens with the same password.
    SignatureFieldRequest req;
    // The request gets the broken bytes, not the rebuilt ones, so preparing the signature has to
    // do the rebuild itself and carry the encryption through it.
    req.input = source(broken);
    req.password = "user";
    req.reason = "Conformidad";
    auto prepared = prepare_signature_field(std::move(req));
    ASSERT_TRUE(prepared.ok()) << bits << ": " << prepared.error().detail;
    auto bytes = embed_cms(std::move(prepared.value()), pdftest::dummyCms());
    ASSERT_TRUE(bytes.ok());
    TempDir dir;
    const auto path = dir / "signed.pdf";
    {
      std::ofstream f(path, std::ios::binary);
      f.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    }
    // qpdf would otherwise mend a bad table by itself and could hide a wrong offset. With recovery
    // off, the offsets written here have to be right.
    auto check = runProcess({"qpdf", "--check", "--suppress-recovery", "--password=user", path.string()});
    EXPECT_EQ(check.exitCode, 0) << bits << ": " << check.out << check.err;
    auto again = load_pdf(source(pdftest::text(*bytes)), std::string("user"));
    ASSERT_TRUE(again.ok()) << again.error().detail;
    bool reason_found = false;
    // The number of the new signature object isn't known here, so each number up to the highest is
    // tried with generation 0. Numbers that give no object or no dictionary are passed over.
    for (uint32_t n = 1; n <= (*again)->highest_object_number(); ++n) {
      auto o = (*again)->object({n, 0});
      const Value* reason = o && o->is_dict() ? o->as_dict().get("Reason") : nullptr;
      // Once true the flag stays true. The comparison is with the clear text, so it matches only
      // if the string was encrypted and decrypted with the same key.
      reason_found = reason_found || (reason && reason->is_string() && reason->as_string().bytes == "Conformidad");
    }
    EXPECT_TRUE(reason_found) << bits << ": the update's strings decrypt with the file's key";
  }
}

TEST(Repair, LoadPdfNeverRebuilds) {
  auto r = load_pdf(source(breakXrefOffsets(base())), std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().detail.starts_with("load PDF: "));
  // The message must be the plain load error, with no word of a repair that was not tried.
  EXPECT_EQ(r.error().detail.find("repair"), std::string::npos);
}

TEST(Repair, HeadersAreCollectedOutsideStreamBodies) {
  PdfBuilder b = simplePdfBuilder();
  // Stream data that looks like object headers must not enter the table.
  b.addStream("<< >>", "% 99 0 obj << >> endobj\n 3 0 obj (fake)");
  std::string rebuilt = rebuiltBytes(breakXrefOffsets(b.write()));
  ASSERT_FALSE(rebuilt.empty());
  // The highest real object is 5, so /Size is 6. Had the header in the stream data been taken,
  // object 99 would have made it 100.
  EXPECT_NE(rebuilt.find("/Size 6 /Root 1 0 R"), std::string::npos) << xrefPart(rebuilt);
  // Object 3 still points at the real page, which the load walked.
  auto doc = load_pdf(source(rebuilt), std::nullopt);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ((*doc)->pages().size(), 1u);
}

TEST(Repair, RebuiltTableFollowsTheHeaders) {
  // Object 12 twice (the later wins), object 5 with generation 1 (entered
  // as 00000), gaps in the numbers, and text that is not a header.
  std::string body =
      "%PDF-1.4\n"
      "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
      "2 0 obj\n<< /Type /Pages /Kids [12 0 R] /Count 1 >>\nendobj\n"
      "5 1 obj\n(five)\nendobj\n"
      "12 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >>\nendobj\n"
      "% 7obj 8 0obj x9 0 obj\n"
      "12 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 20 20] >>\nendobj\n"
      "trailer << /Root 1 0 R >>\nstartxref\n12345\n%%EOF\n";
  std::string rebuilt = rebuiltBytes(body);
  ASSERT_FALSE(rebuilt.empty());
  // The search from the end finds the second object 12, the one that must win.
  size_t second12 = body.rfind("12 0 obj");
  size_t five = body.find("5 1 obj");
  char e12[32], e5[32];
  // An entry has 20 bytes: ten digits, a space, five digits, a space, n, a space and a line feed.
  std::snprintf(e12, sizeof e12, "%010zu 00000 n \n", second12);
  std::snprintf(e5, sizeof e5, "%010zu 00000 n \n", five);
  std::string x = xrefPart(rebuilt);
  // The 33 characters are 5 for "xref", 4 for "0 1", 20 for the free entry and 4 for "1 2", line
  // feeds included. Objects 1 and 2 are consecutive and share a subsection; object 0 has its own.
  EXPECT_EQ(x.substr(0, 33), "xref\n0 1\n0000000000 65535 f \n1 2\n");
  EXPECT_NE(x.find(std::string("5 1\n") + e5), std::string::npos) << x;
  EXPECT_NE(x.find(std::string("12 1\n") + e12), std::string::npos) << x;
  // None of the three look-alikes counts: 7obj has no generation, 8 0obj has no space before the
  // keyword, and x9 doesn't begin with a digit.
  EXPECT_EQ(x.find("7 1\n"), std::string::npos);
  EXPECT_EQ(x.find("8 1\n"), std::string::npos);
  EXPECT_EQ(x.find("9 1\n"), std::string::npos);
  // /Size is the highest object number plus one, 12 + 1, and takes no notice of the gaps.
  EXPECT_NE(x.find("trailer\n<< /Size 13 /Root 1 0 R >>\nstartxref\n"), std::string::npos) << x;
  // The old trailer and startxref after the last endobj are dropped.
  EXPECT_EQ(rebuilt.find("12345"), std::string::npos);
}

TEST(Repair, LineFeedBeforeTheNewXref) {
  std::string objs =
      "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
      "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"
      "3 0 obj\n<< /Type /Page /Parent 2 0 R >>\nendobj";
  // The kept prefix ends right after the last endobj; one LF follows it.
  std::string rebuilt = rebuiltBytes(objs + "\ntrailer <</Root 1 0 R>>\n");
  ASSERT_FALSE(rebuilt.empty());
  // The input ends objs without a line feed, so the match proves that exactly one separates endobj
  // from xref.
  EXPECT_TRUE(rebuilt.starts_with(objs + "\nxref\n0 1\n"));
}

TEST(Repair, SignedDocumentWithIntactXrefStillLoads) {
  // Only a damaged file is refused; a signed, healthy one loads as it is.
  std::string pdf = base();
  SignatureFieldRequest req;
  req.input = source(pdf);
  req.reason = "r";
  auto prepared = prepare_signature_field(std::move(req));
  ASSERT_TRUE(prepared.ok());
  auto bytes = embed_cms(std::move(prepared.value()), pdftest::dummyCms());
  ASSERT_TRUE(bytes.ok());
  std::string signed_pdf = pdftest::text(*bytes);
  auto r = rebuild_xref(source(signed_pdf), std::nullopt);
  ASSERT_TRUE(r.ok());
  // Equality over all bytes matters here: a rebuild would change the data that the signature
  // covers.
  EXPECT_EQ(as_text((*r)->base_bytes()), signed_pdf);
  // Its own update damaged: refused, not rebuilt.
  auto broken = rebuild_xref(source(breakXrefOffsets(signed_pdf, 3)), std::nullopt);
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().detail.ends_with(kSignedSuffix)) << broken.error().detail;
}

}  // namespace
