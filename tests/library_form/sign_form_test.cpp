// The file exports fill the form before signing: the signature covers the
// filled document, and the readers accept it and show the values.

#include <gtest/gtest.h>

#include "form_pdf.h"
#include "library_core/core_test_util.h"

namespace {

using coretest::Material;
using coretest::SignFileResult;

struct FieldValue {
  const char* name;
  const char* value;
};

// Each test starts with in.pdf, the standard form, in a temporary directory and with PKCS #12 data
// whose password is the one request() passes.
class SignFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p12_ = material_.p12("pw");
    testsupport::writeFile(dir_ / "in.pdf", formtest::standard_form());
  }
  // The request borrows its pointers: the key data belongs to p12_ and the field array to the
  // caller's vector, which must stay alive and unresized until the signing call returns.
  VpcSignRequest request(const std::vector<VpcFormField>& fields) {
    VpcSignRequest r{};
    r.pkcs12_data = p12_.data();
    r.pkcs12_len = p12_.size();
    r.pkcs12_password = "pw";
    r.form_fields = fields.data();
    r.form_field_count = fields.size();
    return r;
  }
  std::string in() const { return (dir_ / "in.pdf").string(); }
  std::string out() const { return (dir_ / "out.pdf").string(); }

  Material material_;
  testsupport::TempDir dir_;
  testsupport::Der p12_;
};

TEST_F(SignFormTest, FilledValuesAreSignedAndShown) {
  // The last two entries have a null name and a null value, and the call must still succeed with
  // them in the list. "B" is the name of the on state in widget 8.
  const std::vector<VpcFormField> fields = {
      {"name", "Ana Pérez"}, {"agree", "1"}, {"choice", "B"}, {nullptr, "skipped"}, {"city", nullptr},
  };
  VpcSignRequest r = request(fields);
  SignFileResult res;
  ASSERT_EQ(vpc_sign_file(&r, in().c_str(), out().c_str(), &res), 0) << res.msg();
  const std::string signed_pdf = testsupport::readFile(dir_ / "out.pdf");
  auto verdict = coretest::judge(signed_pdf, material_.chain.root);
  EXPECT_TRUE(verdict.qpdf_ok) << verdict.detail;
  EXPECT_TRUE(verdict.pdfsig_valid) << verdict.detail;
  EXPECT_TRUE(verdict.pdfsig_whole) << verdict.detail;
  EXPECT_TRUE(verdict.cms_verified) << verdict.detail;

  // The filled objects sit in the signed revision, before the signature's.
  auto parts = coretest::splitSigned(signed_pdf);
  ASSERT_TRUE(parts.has_value());
  // br[1] is the length of the first signed range, so this head stops where the gap for the
  // signature's /Contents value begins.
  const std::string covered_head = signed_pdf.substr(0, parts->br[1]);
  const std::string input = formtest::standard_form();
  // The input must survive byte for byte as the start of the output. The searches below begin
  // after it, so a match can come only from what was added.
  EXPECT_EQ(signed_pdf.compare(0, input.size(), input), 0);
  EXPECT_NE(covered_head.find("/AS /B", input.size()), std::string::npos);
  // The field's /DA gives size 0, which leaves the choice of size to the writer; 12 is expected
  // for this widget, 20 points high.
  EXPECT_NE(covered_head.find("/Tx BMC q BT /Helv 12 Tf", input.size()), std::string::npos);

  // pdftoppm shows the text where the field is; the input showed nothing there.
  auto render = testsupport::runProcess(
      {"pdftoppm", "-r", "72", "-gray", "-singlefile", out(), (dir_ / "page").string()});
  ASSERT_EQ(render.exitCode, 0) << render.err;
  const std::string pgm = testsupport::readFile(dir_ / "page.pgm");
  // P5 header: "P5\n300 400\n255\n".
  const size_t data = pgm.size() - 300 * 400;
  int dark = 0;
  // PDF y grows upwards while image rows grow downwards: the widget's top at 380 becomes row 20
  // and its bottom at 360 becomes row 40.
  for (int y = 400 - 380; y < 400 - 360; ++y)
    for (int x = 20; x < 220; ++x)
      if (static_cast<unsigned char>(pgm[data + static_cast<size_t>(y) * 300 + x]) < 128) ++dark;
  EXPECT_GT(dark, 30);
}

// Signs like a key the library cannot reach.
struct RemoteKey {
  EVP_PKEY* key;
  // Holds the signature bytes that remote_sign hands back by pointer, so the object must outlive
  // the signing call.
  testsupport::Der sig;
};

int32_t remote_sign(uint8_t hash, const uint8_t* data, uint64_t len, uint8_t** sig_out, uint64_t* sig_len,
                    void* user) {
  auto* k = static_cast<RemoteKey*>(user);
  // A failure is reported as 1, and the output pointer and length are then left as they were.
  if (coretest::rsaCallbackSign(k->key, hash, data, len, k->sig) != 0) return 1;
  *sig_out = k->sig.data();
  *sig_len = k->sig.size();
  return 0;
}

TEST_F(SignFormTest, RemoteSignerSignsTheFilledDocument) {
  const std::vector<VpcFormField> fields = {{"name", "Remote"}, {"agree", "false"}, {"city", "Lima"}};
  // No PKCS #12 data is set here: the certificates go in as c_chain and the signature comes from
  // the callback.
  VpcSignRequest r{};
  r.form_fields = fields.data();
  r.form_field_count = fields.size();
  r.biometric.present = 1;
  r.biometric.public_part = "cHVibGlj";
  r.biometric.private_part = "cHJpdmF0ZQ==";
  std::vector<testsupport::Der> chain = material_.chainDer();
  std::vector<VpcBytes> c_chain;
  // These entries point into the buffers of chain, which must stay unchanged until the call is
  // over.
  for (const auto& d : chain) c_chain.push_back({d.data(), d.size()});
  RemoteKey key{material_.chain.signer.key.get(), {}};
  SignFileResult res;
  ASSERT_EQ(vpc_sign_remote_file(&r, c_chain.data(), c_chain.size(), remote_sign, &key, in().c_str(),
                                 out().c_str(), &res),
            0)
      << res.msg();
  const std::string signed_pdf = testsupport::readFile(dir_ / "out.pdf");
  auto verdict = coretest::judge(signed_pdf, material_.chain.root);
  EXPECT_TRUE(verdict.qpdf_ok && verdict.pdfsig_valid && verdict.pdfsig_whole && verdict.cms_verified)
      << verdict.detail;
  auto parts = coretest::splitSigned(signed_pdf);
  ASSERT_TRUE(parts.has_value());
  const std::string covered_head = signed_pdf.substr(0, parts->br[1]);
  EXPECT_NE(covered_head.find("(Remote) Tj", formtest::standard_form().size()), std::string::npos);
}

TEST_F(SignFormTest, FormErrorsFailTheCallWithoutOutput) {
  // Replaces the fixture's input with a document that has no form, so the requested field has
  // nowhere to go.
  testsupport::writeFile(dir_ / "in.pdf", testsupport::simplePdf());
  const std::vector<VpcFormField> fields = {{"name", "x"}};
  VpcSignRequest r = request(fields);
  SignFileResult res;
  EXPECT_EQ(vpc_sign_file(&r, in().c_str(), out().c_str(), &res), 3);
  EXPECT_EQ(res.msg(), "PDF parse/write error: PDF has no AcroForm");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out.pdf"));
}

}  // namespace
