/*
 * Signs encrypted documents through the C interface and has independent tools judge the output.
 * Each case encrypts a three-page file with qpdf, signs it with the user password, then compares
 * the widgets on each page and runs qpdf and the signature listings on the result. A last test
 * leaves the password out and expects the call to fail with the PDF error code.
 */
#include <gtest/gtest.h>

#include "../library_core/core_test_util.h"

using namespace coretest;
using namespace testsupport;

namespace {

std::string encryptedBy(const std::string& plain, const std::vector<std::string>& how) {
  TempDir dir;
  coretest::writeFile(dir / "in.pdf", plain);
  // The user password comes first, then the owner password. Only the first is used for signing and
  // checking.
  std::vector<std::string> argv = {"qpdf", "--allow-weak-crypto", "--encrypt", "lectura", "propietario"};
  argv.insert(argv.end(), how.begin(), how.end());
  argv.insert(argv.end(), {"--", (dir / "in.pdf").string(), (dir / "out.pdf").string()});
  auto r = runProcess(argv);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return coretest::readFile(dir / "out.pdf");
}

struct Handler {
  const char* name;
  std::vector<std::string> args;
};

class EncryptedSigning : public ::testing::TestWithParam<Handler> {};

// Signed through the C interface with the user password, on one page or on
// every page of three, the output opens with that password, the widgets
// stand on the chosen pages and the validators accept the signature.
TEST_P(EncryptedSigning, SignsWithTheUserPassword) {
  Material m;
  SimplePdfOptions o;
  o.pages = 3;
  const std::string input = encryptedBy(simplePdf(o), GetParam().args);
  const Der p12 = m.p12("clave");
  // Page numbers start at 1, and 0 stands for every page: page 1 gives the counts 1, 0, 0 and page
  // 0 gives 1, 1, 1.
  struct Case {
    uint32_t page;
    std::vector<size_t> widgets;
  } cases[] = {{1, {1, 0, 0}}, {0, {1, 1, 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE("page " + std::to_string(c.page));
    VpcSignRequest req = p12SignRequest(input, p12, "clave");
    req.pdf_password = "lectura";
    req.reason = "Conforme";
    placeWidget(req, c.page, 40, 40, 180, 50);
    // Each case gets a fresh result, so nothing from the previous call can pass for this one's
    // output.
    SignResult res;
    ASSERT_EQ(vpc_sign(&req, &res), 0) << res.msg();
    const std::string out = bytesText(res.pdf, res.pdf_len);
    EXPECT_EQ(out.substr(0, input.size()), input);  // the input's bytes are untouched
    EXPECT_EQ(widgetsPerPage(out, "lectura"), c.widgets);

    TempDir dir;
    coretest::writeFile(dir / "signed.pdf", out);
    auto check =
        runProcess({"qpdf", "--password=lectura", "--suppress-recovery", "--check", (dir / "signed.pdf").string()});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    Listings l = listings(out, "lectura");
    // The equalities below would also hold as 0 == 0, so each tool must first list at least one
    // signature.
    EXPECT_GT(l.pdfsig_listed, 0) << l.detail;
    EXPECT_EQ(l.pdfsig_valid, l.pdfsig_listed) << l.detail;
    EXPECT_EQ(l.pdfsig_whole, l.pdfsig_listed) << l.detail;
    EXPECT_GT(l.mupdf_listed, 0) << l.detail;
    EXPECT_EQ(l.mupdf_unchanged, l.mupdf_listed) << l.detail;
  }
}

INSTANTIATE_TEST_SUITE_P(Handlers, EncryptedSigning,
                         ::testing::Values(Handler{"rc4_40", {"40"}}, Handler{"rc4_128", {"128", "--use-aes=n"}},
                                           Handler{"aes_128", {"128", "--use-aes=y"}}, Handler{"aes_256", {"256"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EncryptedSigningPassword, WithoutPasswordTheCallFailsWithThePdfCode) {
  Material m;
  const std::string input = encryptedBy(simplePdf(), {"256"});
  const Der p12 = m.p12("clave");
  // The request starts zeroed and pdf_password is never set, so it stays null, the state the
  // message names.
  VpcSignRequest req{};
  // The request holds plain pointers into input and p12, so both must live until the call returns.
  req.pdf_data = reinterpret_cast<const uint8_t*>(input.data());
  req.pdf_len = input.size();
  req.pkcs12_data = p12.data();
  req.pkcs12_len = p12.size();
  req.pkcs12_password = "clave";
  SignResult res;
  EXPECT_EQ(vpc_sign(&req, &res), 3);
  // The text is searched for and not compared whole, so the message may carry more around it.
  EXPECT_NE(res.msg().find("PDF is encrypted but no usable password was provided (pdf_password is null)"),
            std::string::npos)
      << res.msg();
}

}  // namespace
