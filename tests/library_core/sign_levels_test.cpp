// The level rule against real services on 127.0.0.1: `openssl ts` as the
// timestamp service and `openssl ocsp` as the revocation responder.

#include <gtest/gtest.h>

#include <filesystem>

#include "core_test_util.h"
#include "support/http_stub.h"
#include "support/ltv_services.h"

using namespace coretest;
using testsupport::CertOptions;
using testsupport::HttpStub;
namespace fs = std::filesystem;

namespace {

CertOptions Opts(const std::string& cn) {
  CertOptions o;
  o.commonName = cn;
  return o;
}

class SignLevels : public ::testing::Test {
 protected:
  void SetUp() override {
    root = pki.makeRoot(Opts("Levels Root"));
    intermediate = pki.makeIntermediate(root, Opts("Levels CA"));
    CertOptions so = Opts("Levels Signer");
    so.ocspUrl = stub.url("/ocsp");
    signer = pki.makeSigner(intermediate, so);
    plain = pki.makeSigner(intermediate, Opts("Signer Without Revocation"));
    auto tsa = pki.makeTsa(root, Opts("Levels TSA"));
    auto responder = pki.makeOcspResponder(intermediate, Opts("Levels OCSP"));
    tsaService = testsupport::makeTsaService(pki, tsa, {root});
    ocspService = testsupport::makeOcspService(pki, intermediate, responder, {signer});
    stub.setRoutes({{"/tsa", tsaService.route()}, {"/ocsp", ocspService.route()}, {"/down", {{"drop", true}}}});
  }

  testsupport::TempDir dir;
  testsupport::PkiBuilder pki{dir.path()};
  HttpStub stub;
  testsupport::Identity root, intermediate, signer, plain;
  testsupport::TsaService tsaService;
  testsupport::OcspService ocspService;
};

struct LevelCase {
  const char* name;
  uint32_t requested;
  const char* tsa_path;  // null: no endpoint
  bool with_revocation;  // the signer names the OCSP responder
  uint32_t reached;
  bool dss;
  int signatures;  // the signature, plus a document timestamp at B-LTA
};

const LevelCase kLevels[] = {
    {"B-B with a working service gives B-T", 0, "/tsa", true, 1, false, 1},
    {"B-LTA without endpoints stays at B-B", 3, nullptr, true, 0, false, 1},
    {"B-T with the service down falls to B-B", 1, "/down", true, 0, false, 1},
    {"B-LT", 2, "/tsa", true, 2, true, 1},
    {"B-LT without revocation data stays at B-T", 2, "/tsa", false, 1, false, 1},
    {"B-LTA", 3, "/tsa", true, 3, true, 2},
};

TEST_F(SignLevels, InMemoryAndToFilesReachTheSameLevel) {
  const std::string pdf = testsupport::simplePdf();
  for (const auto& c : kLevels) {
    SCOPED_TRACE(c.name);
    const testsupport::Identity& who = c.with_revocation ? signer : plain;
    Der p12 = pki.pkcs12(who, {intermediate, root}, "pw");
    std::string url = c.tsa_path ? stub.url(c.tsa_path) : "";
    VpcSignRequest req{};
    req.pdf_data = reinterpret_cast<const uint8_t*>(pdf.data());
    req.pdf_len = pdf.size();
    req.pkcs12_data = p12.data();
    req.pkcs12_len = p12.size();
    req.pkcs12_password = "pw";
    req.level = c.requested;
    req.timeout_secs = 10;
    if (c.tsa_path) req.tsa[1].url = url.c_str();  // an empty first slot is skipped

    ::testing::internal::CaptureStderr();
    SignResult mem;
    int32_t rc = vpc_sign(&req, &mem);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(rc, 0) << mem.msg();
    EXPECT_EQ(mem.level, c.reached) << err;
    if (c.reached >= 1) {
      ASSERT_NE(mem.tsa_url, nullptr);
      EXPECT_EQ(std::string(mem.tsa_url), url);
    } else {
      EXPECT_EQ(mem.tsa_url, nullptr);
    }
    if (c.tsa_path && c.reached == 0) {
      EXPECT_NE(err.find("[pades_core] B-T requested (1 TSA endpoint(s)) but timestamping failed; staying at B-B"),
                std::string::npos)
          << err;
    }
    if (!c.tsa_path) {
      EXPECT_EQ(err.find("TSA"), std::string::npos) << err;
    }

    testsupport::TempDir work;
    writeFile(work / "in.pdf", pdf);
    ::testing::internal::CaptureStderr();
    SignFileResult file;
    rc = vpc_sign_file(&req, (work / "in.pdf").c_str(), (work / "out.pdf").c_str(), &file);
    ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(rc, 0) << file.msg();
    EXPECT_EQ(file.level, c.reached);
    // Only the output remains beside the input, whatever temporary files the level needed.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(work.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names.size(), 2u);

    for (const std::string& out : {bytesText(mem.pdf, mem.pdf_len), readFile(work / "out.pdf")}) {
      EXPECT_EQ(out.find("/DSS") != std::string::npos, c.dss);
      std::string report;
      EXPECT_TRUE(testsupport::qpdfCheck(out, &report)) << report;
      writeFile(work / "check.pdf", out);
      auto sig = testsupport::runProcess({"pdfsig", (work / "check.pdf").string()});
      EXPECT_EQ(countOf(sig.out, "Signature #"), c.signatures) << sig.out;
      // pdfsig checks the CAdES signature; it leaves a document timestamp
      // unverified, but shows that it covers the whole file. At B-LT the
      // DSS follows the signature, so it covers all but that.
      EXPECT_EQ(countOf(sig.out, "Signature is Valid."), 1) << sig.out;
      auto last = sig.out.rfind("Signature #");
      bool whole = sig.out.find("Total document signed", last) != std::string::npos;
      EXPECT_EQ(whole, c.reached != 2) << sig.out;
      fs::remove(work / "check.pdf");
    }
  }
}

// Widgets on every page of a three-page document: the store and the
// document timestamp come as updates of their own after the signature,
// which stays valid on every page it shows on.
TEST_F(SignLevels, WidgetsOnEveryPageStayValidAtEveryLevel) {
  testsupport::SimplePdfOptions o;
  o.pages = 3;
  const std::string pdf = testsupport::simplePdf(o);
  Der p12 = pki.pkcs12(signer, {intermediate, root}, "pw");
  const std::string url = stub.url("/tsa");
  for (uint32_t level : {1u, 2u, 3u}) {
    SCOPED_TRACE("level " + std::to_string(level));
    VpcSignRequest req = p12SignRequest(pdf, p12);
    req.level = level;
    req.timeout_secs = 10;
    req.tsa[0].url = url.c_str();
    placeWidget(req, 0, 30, 30, 150, 45);
    ::testing::internal::CaptureStderr();
    SignResult res;
    const int32_t rc = vpc_sign(&req, &res);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(rc, 0) << res.msg();
    EXPECT_EQ(res.level, level) << err;
    const std::string out = bytesText(res.pdf, res.pdf_len);
    std::string report;
    EXPECT_TRUE(testsupport::qpdfCheck(out, &report)) << report;
    // The document timestamp's own widget sits on page 1.
    EXPECT_EQ(widgetsPerPage(out), (std::vector<size_t>{level == 3 ? 2u : 1u, 1, 1}));
    // The document timestamp, listed last at B-LTA, is shown but not
    // verified by pdfsig; every other listing is the signature.
    Listings l = listings(out);
    const int timestamps = level == 3 ? 1 : 0;
    EXPECT_GT(l.pdfsig_listed, timestamps) << l.detail;
    EXPECT_EQ(l.pdfsig_valid, l.pdfsig_listed - timestamps) << l.detail;
    EXPECT_GT(l.mupdf_listed, 0) << l.detail;
    EXPECT_EQ(l.mupdf_digest_errors, 0) << l.detail;
    // Only the signature with nothing after it is unchanged since signing.
    EXPECT_EQ(l.mupdf_unchanged, level == 1 ? l.mupdf_listed : 0) << l.detail;
  }
}

TEST_F(SignLevels, TimestampTokenSitsInTheSignerInfo) {
  const std::string pdf = testsupport::simplePdf();
  Der p12 = pki.pkcs12(signer, {intermediate, root}, "pw");
  std::string url = stub.url("/tsa");
  VpcSignRequest req{};
  req.pdf_data = reinterpret_cast<const uint8_t*>(pdf.data());
  req.pdf_len = pdf.size();
  req.pkcs12_data = p12.data();
  req.pkcs12_len = p12.size();
  req.pkcs12_password = "pw";
  req.level = 1;
  req.tsa[0].url = url.c_str();
  ::testing::internal::CaptureStderr();
  SignResult res;
  int32_t rc = vpc_sign(&req, &res);
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(rc, 0) << res.msg();
  EXPECT_EQ(res.level, 1u);
  std::string out = bytesText(res.pdf, res.pdf_len);
  auto facts = cmsFacts(splitSigned(out)->cms);
  ASSERT_TRUE(facts);
  EXPECT_TRUE(facts->has_unsigned);
  EXPECT_EQ(facts->signed_attrs, (std::vector<std::string>{kContentType, kMessageDigest, kSigningCertV2}));
  PeerVerdict v = judge(out, root);
  EXPECT_TRUE(v.qpdf_ok && v.pdfsig_valid && v.pdfsig_whole && v.cms_verified) << v.detail;
}

}  // namespace
