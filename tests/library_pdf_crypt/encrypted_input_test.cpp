/*
 * Encrypts plain documents with qpdf, signs them with the password and reads the result back, to
 * show that the appended update uses the document's own key while the signature value stays in
 * clear. One body runs for four kinds of encryption and checks the raw bytes, qpdf's verdict and
 * the decrypted strings. The remaining tests cover a missing or wrong password, with a sound and
 * with a broken table, and a plain file that merely mentions encryption. The qpdf command line
 * tool has to be installed.
 */
#include <gtest/gtest.h>

#include "../library_pdf/pdf_test_util.h"
#include "pdf/document.h"
#include "pdf/repair.h"
#include "support/pdf_builder.h"
#include "support/test_env.h"

using namespace testsupport;
using namespace vpc::pdf;

namespace {

// qpdf's own encryption of a plain document, for each handler we accept.
std::string encrypted(const std::string& plain, const std::vector<std::string>& how) {
  TempDir dir;
  writeFile(dir / "in.pdf", plain);
  // qpdf refuses to write RC4 files without the weak crypto option. The two words after --encrypt
  // are the user password, then the owner password; the tests open the files with the first.
  std::vector<std::string> argv = {"qpdf", "--allow-weak-crypto", "--encrypt", "usr", "own"};
  argv.insert(argv.end(), how.begin(), how.end());
  // The "--" closes the group of encryption options; the file names must come after it.
  argv.insert(argv.end(), {"--", (dir / "in.pdf").string(), (dir / "out.pdf").string()});
  auto r = runProcess(argv);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return readFile(dir / "out.pdf");
}

// A missing key and a value that isn't a string both give nullopt. The value is resolved first, so
// a string stored as its own object is found too.
std::optional<std::string> stringEntry(const Document& doc, const Dict& d, const char* key) {
  const Value* v = d.get(key);
  if (!v) return std::nullopt;
  auto r = doc.resolve(*v);
  if (!r || !r->is_string()) return std::nullopt;
  return r->as_string().bytes;
}

struct Handler {
  const char* name;
  // What follows the passwords on the qpdf command line: the key length, then any option that
  // picks the cipher.
  std::vector<std::string> args;
};

class EncryptedInput : public ::testing::TestWithParam<Handler> {};

TEST_P(EncryptedInput, UpdateIsEncryptedWithTheDocumentKey) {
  SimplePdfOptions opt;
  opt.acroform = SimplePdfOptions::Form::Indirect;
  const std::string input = encrypted(simplePdf(opt), GetParam().args);

  SignatureFieldRequest req;
  req.input = pdftest::source(input);
  req.reason = "Conformidad del firmante";
  req.signer_name = std::string("Ana Firmante");
  req.password = std::string("usr");
  WidgetSpec w;
  w.x = 50;
  w.y = 50;
  w.width = 200;
  w.height = 60;
  // The text given here is looked for at the end of the test among the drawing operators of the
  // widget's appearance.
  w.lines.push_back({"Firmado por Ana", 10});
  req.widget = w;
  auto prepared = prepare_signature_field(std::move(req));
  ASSERT_TRUE(prepared.ok()) << prepared.error().detail;
  auto signedBytes = embed_cms(std::move(prepared.value()), pdftest::dummyCms());
  ASSERT_TRUE(signedBytes.ok()) << signedBytes.error().detail;
  const std::string out = pdftest::text(*signedBytes);

  // Nothing readable in clear: the reason is encrypted in the file.
  const std::string update = out.substr(input.size());
  EXPECT_EQ(update.find("Conformidad"), std::string::npos);
  // Readers start from the newest trailer, so the update has to repeat both keys or the file would
  // no longer open as encrypted.
  EXPECT_NE(update.find("/Encrypt"), std::string::npos);
  EXPECT_NE(update.find("/ID"), std::string::npos);
  // The placeholder stays plain hexadecimal: the CMS is readable in the file.
  EXPECT_NE(update.find("/Contents <30ABAB"), std::string::npos) << update.substr(update.find("/Contents"), 40);

  TempDir dir;
  writeFile(dir / "signed.pdf", out);
  // Recovery is off so that qpdf can't cover up a wrong offset in the update.
  auto check = runProcess({"qpdf", "--password=usr", "--suppress-recovery", "--check", (dir / "signed.pdf").string()});
  EXPECT_EQ(check.exitCode, 0) << check.out << check.err;

  // Read back with the password, the strings are what was written.
  auto doc = load_pdf(ByteSource::own(Bytes(out.begin(), out.end())), std::string("usr"));
  ASSERT_TRUE(doc.ok()) << doc.error().detail;
  const Document& d = **doc;
  bool sawReason = false;
  for (uint32_t n = 1; n <= d.highest_object_number(); ++n) {
    auto obj = d.object(ObjId{n, 0}, false);
    // Unused numbers and objects that aren't dictionaries are normal in this scan and are skipped.
    if (!obj || !obj->is_dict()) continue;
    if (auto reason = stringEntry(d, obj->as_dict(), "Reason")) {
      EXPECT_EQ(*reason, "Conformidad del firmante");
      EXPECT_EQ(stringEntry(d, obj->as_dict(), "Name").value_or(""), "Ana Firmante");
      sawReason = true;
    }
  }
  // Without this flag the test would pass if the loop met no /Reason at all.
  EXPECT_TRUE(sawReason);
  // The appearance stream decodes to drawing operators under the password.
  auto text = runProcess({"qpdf", "--password=usr", "--qdf", "--object-streams=disable", (dir / "signed.pdf").string(),
                          (dir / "qdf.pdf").string()});
  EXPECT_EQ(text.exitCode, 0) << text.err;
  EXPECT_NE(readFile(dir / "qdf.pdf").find("(Firmado por Ana) Tj"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Handlers, EncryptedInput,
                         ::testing::Values(Handler{"rc4_40", {"40"}}, Handler{"rc4_128", {"128", "--use-aes=n"}},
                                           Handler{"aes_128", {"128", "--use-aes=y"}}, Handler{"aes_256", {"256"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EncryptedInputPassword, MissingOrWrongPasswordFailsWithClearTexts) {
  const std::string input = encrypted(simplePdf(), {"256"});
  auto none = load_pdf(pdftest::source(input), std::nullopt);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().detail, "PDF is encrypted but no usable password was provided (pdf_password is null)");
  auto wrong = load_pdf(pdftest::source(input), std::string("nope"));
  ASSERT_FALSE(wrong.ok());
  // With a start position of 0, rfind can match only at the beginning, so this tests the prefix.
  EXPECT_EQ(wrong.error().detail.rfind("load PDF: ", 0), 0u) << wrong.error().detail;

  // The signature writer says the same, whether the table was sound or had
  // to be rebuilt before the password could be tried.
  const std::string broken = breakXrefOffsets(input);
  // Even the right password doesn't open this file with the plain loader, which proves that the
  // broken cases below go through a rebuild.
  ASSERT_FALSE(load_pdf(pdftest::source(broken), std::string("usr")).ok());
  struct Case {
    const char* name;
    // A reference is enough, as input and broken both outlive the array.
    const std::string& pdf;
    std::optional<std::string> password;
    // The expected texts are taken from the load_pdf failures above, so both entry points are held
    // to the same wording.
    std::string detail;
  } cases[] = {
      {"sound table, no password", input, std::nullopt, none.error().detail},
      {"broken table, no password", broken, std::nullopt, none.error().detail},
      {"sound table, wrong password", input, "nope", wrong.error().detail},
      {"broken table, wrong password", broken, "nope", wrong.error().detail},
  };
  for (const auto& c : cases) {
    SignatureFieldRequest req;
    req.input = pdftest::source(c.pdf);
    req.password = c.password;
    req.reason = "x";
    auto prepared = prepare_signature_field(std::move(req));
    ASSERT_FALSE(prepared.ok()) << c.name;
    EXPECT_EQ(prepared.error().detail, c.detail) << c.name;
  }
}

TEST(EncryptedInputPassword, PlainInputWithEncryptKeyInAStreamStaysInClear) {
  // "/Encrypt 9 0 R" inside page content is not an encryption dictionary.
  PdfBuilder b = simplePdfBuilder();
  b.addStream("<<>>", "% /Encrypt 9 0 R\n");
  const std::string input = b.write();
  SignatureFieldRequest req;
  req.input = pdftest::source(input);
  req.reason = "En claro";
  auto prepared = prepare_signature_field(std::move(req));
  ASSERT_TRUE(prepared.ok()) << prepared.error().detail;
  auto out = embed_cms(std::move(prepared.value()), pdftest::dummyCms());
  ASSERT_TRUE(out.ok());
  const std::string update = pdftest::text(*out).substr(input.size());
  EXPECT_NE(update.find("(En claro)"), std::string::npos);
  // Only the update is searched: the input itself holds the words in its stream. A match here
  // would mean that the mention had been taken for real encryption.
  EXPECT_EQ(update.find("/Encrypt"), std::string::npos);
}

}  // namespace
