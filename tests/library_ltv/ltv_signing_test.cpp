// B-T, B-LT and B-LTA through the C interface, against `openssl ts` and
// `openssl ocsp` on loopback, judged by qpdf, pdfsig and `openssl ts -verify`.

#include <gtest/gtest.h>

#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>

#include "ltv/lt_steps.h"
#include "ltv/revocation_cache.h"
#include "pdf/repair.h"
#include "support/http_stub.h"
#include "support/ltv_services.h"
#include "support/pdf_builder.h"
#include "support/pki_builder.h"
#include "velmora_pades_core.h"
#include "ltv_test_util.h"

using namespace testsupport;
using vpc::pdf::ByteSource;

using namespace ltvtest;

namespace {

bool hasLineStarting(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const auto& l : lines) {
    if (l.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// Byte range and the DER in /Contents of the signature at `dictAt` (the
// offset of its dictionary's /ByteRange, or the last one).
struct Signature {
  std::array<uint64_t, 4> range{};
  std::string covered;
  Der der;
};

Signature signatureAt(const std::string& pdf, size_t byteRangeAt) {
  Signature s;
  std::istringstream in(pdf.substr(pdf.find('[', byteRangeAt) + 1, 100));
  in >> s.range[0] >> s.range[1] >> s.range[2] >> s.range[3];
  s.covered = pdf.substr(s.range[0], s.range[1]) + pdf.substr(s.range[2], s.range[3]);
  const std::string hex = pdf.substr(s.range[1] + 1, s.range[2] - s.range[1] - 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2) s.der.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  size_t len = s.der[1], hdr = 2;
  if (len & 0x80) {
    const size_t n = len & 0x7F;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | s.der[2 + i];
    hdr += n;
  }
  s.der.resize(hdr + len);
  return s;
}

// The signature value and the signature-timestamp token of the CMS's signer.
struct SignerParts {
  Der signatureValue;
  Der token;
};

SignerParts signerParts(const Der& cms) {
  SignerParts out;
  const unsigned char* p = cms.data();
  std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> ci(
      d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(cms.size())), CMS_ContentInfo_free);
  if (!ci) return out;
  CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(ci.get()), 0);
  const ASN1_OCTET_STRING* sig = CMS_SignerInfo_get0_signature(si);
  out.signatureValue.assign(ASN1_STRING_get0_data(sig), ASN1_STRING_get0_data(sig) + ASN1_STRING_length(sig));
  const int idx = CMS_unsigned_get_attr_by_NID(si, NID_id_smime_aa_timeStampToken, -1);
  if (idx < 0) return out;
  ASN1_TYPE* t = X509_ATTRIBUTE_get0_type(CMS_unsigned_get_attr(si, idx), 0);
  if (!t || t->type != V_ASN1_SEQUENCE) return out;
  out.token.assign(t->value.sequence->data, t->value.sequence->data + t->value.sequence->length);
  return out;
}

Der sha256(const std::string& data) {
  Der d(32);
  EVP_Digest(data.data(), data.size(), d.data(), nullptr, EVP_sha256(), nullptr);
  return d;
}

struct Store {
  std::vector<Der> certs, ocsps, crls;
};

Store readStore(const std::string& pdf) {
  Store s;
  auto doc = vpc::pdf::load_pdf(ByteSource::view(std::span(reinterpret_cast<const uint8_t*>(pdf.data()), pdf.size())),
                                std::nullopt);
  if (!doc.ok()) return s;
  auto catalog = (*doc)->object(*(*doc)->root_id());
  const auto* ref = catalog->as_dict().get("DSS");
  if (!ref) return s;
  auto dss = (*doc)->resolve(*ref);
  auto collect = [&](const char* key, std::vector<Der>& out) {
    if (const auto* arr = dss->as_dict().get(key)) {
      for (const auto& r : arr->as_array()) out.push_back(*(*doc)->decoded_stream(r.as_ref(), 1 << 24));
    }
  };
  collect("Certs", s.certs);
  collect("OCSPs", s.ocsps);
  collect("CRLs", s.crls);
  return s;
}

// Whether the OCSP response answers for `id` (the serial of its one CertID).
bool ocspAnswersFor(const Der& der, const Identity& id) {
  const unsigned char* p = der.data();
  std::unique_ptr<OCSP_RESPONSE, decltype(&OCSP_RESPONSE_free)> resp(
      d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(der.size())), OCSP_RESPONSE_free);
  if (!resp) return false;
  std::unique_ptr<OCSP_BASICRESP, decltype(&OCSP_BASICRESP_free)> basic(OCSP_response_get1_basic(resp.get()),
                                                                         OCSP_BASICRESP_free);
  if (!basic || OCSP_resp_count(basic.get()) != 1) return false;
  ASN1_INTEGER* serial = nullptr;
  OCSP_id_get0_info(nullptr, nullptr, nullptr, &serial,
                    const_cast<OCSP_CERTID*>(OCSP_SINGLERESP_get0_id(OCSP_resp_get0(basic.get(), 0))));
  return serial && ASN1_INTEGER_cmp(serial, X509_get0_serialNumber(id.cert.get())) == 0;
}

std::string pemOf(const char* label, const std::vector<Der>& ders) {
  std::string out;
  for (const Der& d : ders) out += std::string("-----BEGIN ") + label + "-----\n" + base64(d) + "-----END " + label + "-----\n";
  return out;
}

class LongTermSigning : public ::testing::Test {
 protected:
  void SetUp() override {
    vpc::ltv::testing::clear_revocation_cache();
    root = pki.makeRoot(opts("LTV Root"));
    intermediate = pki.makeIntermediate(root, opts("LTV Intermediate"));
    responder = pki.makeOcspResponder(intermediate, opts("LTV Responder"));
    CertOptions so = opts("LTV Signer", stub.url("/ocsp"), stub.url("/int.crl"));
    so.nonRepudiation = true;
    signer = pki.makeSigner(intermediate, so);
    tsa = pki.makeTsa(root, opts("LTV TSA"));
    tsaService = makeTsaService(pki, tsa, {root});
    ocsp = makeOcspService(pki, intermediate, responder, {signer});
    crl = pki.makeCrl(intermediate, {});
    crlFile = pki.writeFile("int.crl", crl);
    rootPem = pki.writeCertPem(root, "root.pem");
    stub.setRoutes({{"/tsa", tsaService.route()}, {"/ocsp", ocsp.route(3)},
                    {"/int.crl", {{"body_file", crlFile.string()}}}});
    p12 = pki.pkcs12(signer, {intermediate, root}, "pw");
    input = simplePdf();
  }

  // Signs `input` at `level` with the given service URLs in the slots.
  VpcSignResult sign(uint32_t level, const std::vector<std::string>& tsaUrls, std::string* err = nullptr) {
    VpcSignRequest req{};
    req.pdf_data = reinterpret_cast<const uint8_t*>(input.data());
    req.pdf_len = input.size();
    req.pkcs12_data = p12.data();
    req.pkcs12_len = p12.size();
    req.pkcs12_password = "pw";
    req.level = level;
    req.docmdp_p = docmdp;
    req.timeout_secs = 10;
    for (size_t i = 0; i < tsaUrls.size() && i < 3; ++i) req.tsa[i].url = tsaUrls[i].c_str();
    VpcSignResult res{};
    ::testing::internal::CaptureStderr();
    vpc_sign(&req, &res);
    const std::string text = ::testing::internal::GetCapturedStderr();
    if (err) *err = text;
    return res;
  }

  // Signs `work`/in.pdf (`input`, written there) into `work`/out.pdf; the
  // caller frees the result.
  VpcSignFileResult signFile(const std::filesystem::path& work, uint32_t level, const std::string& tsaUrl,
                             std::string* err) {
    writeFile(work / "in.pdf", input);
    VpcSignRequest req{};
    req.pkcs12_data = p12.data();
    req.pkcs12_len = p12.size();
    req.pkcs12_password = "pw";
    req.level = level;
    req.timeout_secs = 10;
    req.tsa[0].url = tsaUrl.c_str();
    VpcSignFileResult res{};
    ::testing::internal::CaptureStderr();
    vpc_sign_file(&req, (work / "in.pdf").c_str(), (work / "out.pdf").c_str(), &res);
    *err = ::testing::internal::GetCapturedStderr();
    if (res.message) *err += res.message;
    return res;
  }

  std::string downUrl() {
    HttpStub gone;
    return gone.url("/tsa");
  }

  // qpdf accepts the file; pdfsig finds `signatures` signatures, each
  // valid, and after them `docTimestamps` document timestamps over the whole
  // file. This pdfsig does not check RFC 3161 document timestamps itself
  // ("not yet been verified"); `openssl ts -verify` does that below.
  void expectPeersAccept(const std::string& pdf, size_t signatures, size_t docTimestamps = 0) {
    std::string report;
    EXPECT_TRUE(qpdfCheck(pdf, &report)) << report;
    writeFile(dir / "signed.pdf", pdf);
    auto sig = runProcess({"pdfsig", (dir / "signed.pdf").string()});
    EXPECT_EQ(findAll(sig.out, "Signature #").size(), signatures + docTimestamps) << sig.out;
    EXPECT_EQ(findAll(sig.out, "Signature Validation: Signature is Valid.").size(), signatures) << sig.out << sig.err;
    EXPECT_EQ(sig.out.find("Invalid"), std::string::npos) << sig.out;
    if (docTimestamps > 0) {
      const std::string last = sig.out.substr(sig.out.rfind("Signature #"));
      EXPECT_NE(last.find("Total document signed"), std::string::npos) << sig.out;
      EXPECT_NE(last.find("Timestamp_"), std::string::npos) << sig.out;
      expectDocTimestampVerifies(pdf);
    }
  }

  // The last signature is a document timestamp whose token `openssl ts`
  // accepts for the digest of the whole file but its /Contents.
  void expectDocTimestampVerifies(const std::string& pdf) {
    const Signature ts = signatureAt(pdf, pdf.rfind("/ByteRange"));
    EXPECT_EQ(ts.range[0], 0u);
    EXPECT_EQ(ts.range[2] + ts.range[3], pdf.size());
    const auto tokenFile = pki.writeFile("doc-token.der", ts.der);
    auto v = runProcess({"openssl", "ts", "-verify", "-digest", hexText(sha256(ts.covered)), "-token_in", "-in",
                         tokenFile.string(), "-CAfile", rootPem.string(), "-untrusted", tsaService.tsaCertPem.string()});
    EXPECT_EQ(v.exitCode, 0) << v.out << v.err;
  }

  // `openssl ts -verify` on the signature timestamp of the first signature.
  void expectSignatureTimestampVerifies(const std::string& pdf) {
    const Signature s = signatureAt(pdf, pdf.find("/ByteRange"));
    const SignerParts parts = signerParts(s.der);
    ASSERT_FALSE(parts.token.empty());
    const auto tokenFile = pki.writeFile("sig-token.der", parts.token);
    const std::string imprint = hexText(sha256(std::string(parts.signatureValue.begin(), parts.signatureValue.end())));
    auto v = runProcess({"openssl", "ts", "-verify", "-digest", imprint, "-token_in", "-in", tokenFile.string(),
                         "-CAfile", rootPem.string(), "-untrusted", tsaService.tsaCertPem.string()});
    EXPECT_EQ(v.exitCode, 0) << v.out << v.err;
  }

  size_t requestsTo(const std::string& path) {
    size_t n = 0;
    for (const auto& r : stub.requests()) n += r["path"] == path;
    return n;
  }

  HttpStub stub;
  TempDir dir;
  PkiBuilder pki{dir.path()};
  Identity root, intermediate, responder, signer, tsa;
  TsaService tsaService;
  OcspService ocsp;
  Der crl, p12;
  std::filesystem::path crlFile, rootPem;
  std::string input;
  uint32_t docmdp = 0;  // certify with this permission (0: no)
};

std::string pdfOf(const VpcSignResult& r) { return std::string(reinterpret_cast<const char*>(r.pdf), r.pdf_len); }

}  // namespace

TEST_F(LongTermSigning, SignatureTimestampFailsOverAndVerifies) {
  std::string err;
  const std::string down = downUrl();
  VpcSignResult r = sign(VPC_LEVEL_B_T, {down, stub.url("/tsa"), stub.url("/never")}, &err);
  ASSERT_EQ(r.code, 0) << (r.message ? r.message : "") << err;
  EXPECT_EQ(r.level, 1u);
  ASSERT_NE(r.tsa_url, nullptr);
  EXPECT_EQ(std::string(r.tsa_url), stub.url("/tsa"));
  const auto errLines = ltvtest::lines(err);
  EXPECT_TRUE(hasLineStarting(errLines, "[pades_core] TSA POST to " + down + " failed: ")) << err;
  EXPECT_TRUE(hasLineStarting(errLines, "[pades_core] TSA failover: endpoint #2 (" + stub.url("/tsa") +
                                         ") succeeded after 1 earlier provider(s) failed"))
      << err;
  EXPECT_EQ(requestsTo("/never"), 0u);
  const std::string pdf = pdfOf(r);
  expectPeersAccept(pdf, 1);
  expectSignatureTimestampVerifies(pdf);
  EXPECT_EQ(pdf.find("/DSS"), std::string::npos);
  vpc_free_sign_result(&r);
}

TEST_F(LongTermSigning, NoTimestampServiceLeavesBaseline) {
  for (uint32_t level : {VPC_LEVEL_B_T, VPC_LEVEL_B_LT, VPC_LEVEL_B_LTA}) {
    std::string err;
    const std::string a = downUrl(), b = downUrl();
    VpcSignResult r = sign(level, {a, b, stub.url("/missing")}, &err);
    ASSERT_EQ(r.code, 0) << err;
    EXPECT_EQ(r.level, 0u) << level;
    EXPECT_EQ(r.tsa_url, nullptr);
    const auto errLines = ltvtest::lines(err);
    EXPECT_TRUE(hasLineStarting(errLines, "[pades_core] TSA: all 3 configured endpoint(s) failed; staying at the level below"))
        << err;
    EXPECT_TRUE(hasLineStarting(errLines, "[pades_core] B-T requested (3 TSA endpoint(s)) but timestamping failed; "
                                       "staying at B-B"))
        << err;
    const std::string pdf = pdfOf(r);
    expectPeersAccept(pdf, 1);
    EXPECT_EQ(pdf.find("/DSS"), std::string::npos);
    EXPECT_EQ(requestsTo("/ocsp"), 0u);
    vpc_free_sign_result(&r);
  }
}

TEST_F(LongTermSigning, LongTermStoresRevocationDataAndReusesIt) {
  std::string err;
  VpcSignResult r = sign(VPC_LEVEL_B_LT, {stub.url("/tsa")}, &err);
  ASSERT_EQ(r.code, 0) << (r.message ? r.message : "") << err;
  EXPECT_EQ(r.level, 2u) << err;
  const std::string pdf = pdfOf(r);
  expectPeersAccept(pdf, 1);
  expectSignatureTimestampVerifies(pdf);
  const Store store = readStore(pdf);
  // The timestamp's chain follows the signer's: the TSA certificate (the root is there already).
  EXPECT_EQ(store.certs, (std::vector<Der>{signer.certDer(), intermediate.certDer(), root.certDer(), tsa.certDer()}));
  ASSERT_EQ(store.ocsps.size(), 1u);
  EXPECT_EQ(store.crls, std::vector<Der>{crl});
  EXPECT_EQ(requestsTo("/ocsp"), 1u);
  EXPECT_EQ(requestsTo("/int.crl"), 1u);
  vpc_free_sign_result(&r);

  // The same certificate again: revocation data from the cache, no request.
  VpcSignResult again = sign(VPC_LEVEL_B_LT, {stub.url("/tsa")}, &err);
  ASSERT_EQ(again.code, 0) << err;
  EXPECT_EQ(again.level, 2u);
  EXPECT_EQ(requestsTo("/ocsp"), 1u);
  EXPECT_EQ(requestsTo("/int.crl"), 1u);
  EXPECT_EQ(readStore(pdfOf(again)).ocsps, store.ocsps);
  vpc_free_sign_result(&again);
}

TEST_F(LongTermSigning, RevocationServicesDownStaysAtTimestampLevel) {
  stub.setRoutes({{"/tsa", tsaService.route()}, {"/ocsp", {{"drop", true}}}, {"/int.crl", {{"status", 500}}}});
  std::string err;
  VpcSignResult r = sign(VPC_LEVEL_B_LT, {stub.url("/tsa")}, &err);
  ASSERT_EQ(r.code, 0) << err;
  EXPECT_EQ(r.level, 1u);
  const std::string pdf = pdfOf(r);
  EXPECT_EQ(pdf.find("/DSS"), std::string::npos);
  expectPeersAccept(pdf, 1);
  vpc_free_sign_result(&r);
}

TEST_F(LongTermSigning, ArchiveTimestampCoversTheWholeFileAfterTheStore) {
  std::string err;
  VpcSignResult r = sign(VPC_LEVEL_B_LTA, {stub.url("/tsa")}, &err);
  ASSERT_EQ(r.code, 0) << (r.message ? r.message : "") << err;
  EXPECT_EQ(r.level, 3u) << err;
  const std::string pdf = pdfOf(r);
  expectPeersAccept(pdf, 1, 1);
  expectSignatureTimestampVerifies(pdf);
  const size_t dssAt = pdf.rfind("/DSS");
  const size_t docTsAt = pdf.rfind("/DocTimeStamp");
  ASSERT_NE(dssAt, std::string::npos);
  ASSERT_NE(docTsAt, std::string::npos);
  EXPECT_LT(dssAt, docTsAt);
  EXPECT_FALSE(readStore(pdf).crls.empty());
  vpc_free_sign_result(&r);
}

TEST_F(LongTermSigning, CertificationAllowingNoChangesStillGetsItsStoreAndArchiveTimestamp) {
  // The store and the archive timestamp are not signatures: they are what a
  // certified document may still receive.
  docmdp = 1;
  for (uint32_t level : {uint32_t{VPC_LEVEL_B_LT}, uint32_t{VPC_LEVEL_B_LTA}}) {
    std::string err;
    VpcSignResult r = sign(level, {stub.url("/tsa")}, &err);
    ASSERT_EQ(r.code, 0) << (r.message ? r.message : "") << err;
    EXPECT_EQ(r.level, level) << err;
    const std::string pdf = pdfOf(r);
    EXPECT_NE(pdf.find("/DocMDP"), std::string::npos);
    EXPECT_NE(pdf.find("/DSS"), std::string::npos);
    expectPeersAccept(pdf, 1, level == VPC_LEVEL_B_LTA ? 1 : 0);
    vpc_free_sign_result(&r);
  }
}

TEST_F(LongTermSigning, ArchiveTimestampThatFailsLeavesTheLongTermDocument) {
  // The service grants the signature timestamp, then refuses.
  nlohmann::json route = tsaService.route();
  route["fail_after"] = 1;
  stub.setRoute("/tsa", route);
  std::string err;
  VpcSignResult r = sign(VPC_LEVEL_B_LTA, {stub.url("/tsa")}, &err);
  ASSERT_EQ(r.code, 0) << err;
  EXPECT_EQ(r.level, 2u) << err;
  const std::string pdf = pdfOf(r);
  EXPECT_EQ(pdf.find("/DocTimeStamp"), std::string::npos);
  EXPECT_FALSE(readStore(pdf).ocsps.empty());
  expectPeersAccept(pdf, 1);
  EXPECT_TRUE(hasLineStarting(lines(err),
                              "[pades_core] TSA: all 1 configured endpoint(s) failed; staying at the level below"));
  // Nothing of the prepared field is left: the file ends with the store's update.
  const size_t lastUpdate = pdf.rfind("%%EOF", pdf.size() - 7);
  EXPECT_NE(pdf.find("/DSS", lastUpdate), std::string::npos);
  vpc_free_sign_result(&r);
}

TEST_F(LongTermSigning, FileFlowReachesEachLevelAndLeavesNoTemporaryFiles) {
  TempDir work;
  struct Case {
    const char* name;
    uint32_t level;
    int tsaFailAfter;  // -1: never
    uint32_t reached;
    size_t docTimestamps;
  };
  const Case cases[] = {
      {"B-LT", VPC_LEVEL_B_LT, -1, 2, 0},
      {"B-LTA", VPC_LEVEL_B_LTA, -1, 3, 1},
      {"B-LTA whose document timestamp fails", VPC_LEVEL_B_LTA, 1, 2, 0},
  };
  for (const auto& c : cases) {
    nlohmann::json route = tsaService.route();
    if (c.tsaFailAfter >= 0) route["fail_after"] = c.tsaFailAfter;
    stub.setRoute("/tsa-" + std::to_string(c.level) + "-" + std::to_string(c.tsaFailAfter), route);
    const std::string url = stub.url("/tsa-" + std::to_string(c.level) + "-" + std::to_string(c.tsaFailAfter));
    std::string err;
    VpcSignFileResult res = signFile(work.path(), c.level, url, &err);
    ASSERT_EQ(res.code, 0) << c.name << ": " << err;
    EXPECT_EQ(res.level, c.reached) << c.name << err;
    vpc_free_sign_file_result(&res);
    const std::string pdf = readFile(work / "out.pdf");
    expectPeersAccept(pdf, 1, c.docTimestamps);
    EXPECT_FALSE(readStore(pdf).ocsps.empty()) << c.name;
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(work.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"in.pdf", "out.pdf"})) << c.name;
  }
  // The file flow gathers through the cache as well: one fetch for all three.
  EXPECT_EQ(requestsTo("/ocsp"), 1u);
  EXPECT_EQ(requestsTo("/int.crl"), 1u);
}

TEST_F(LongTermSigning, SecondSignatureMergesIntoTheEarlierStore) {
  std::string err;
  VpcSignResult first = sign(VPC_LEVEL_B_LT, {stub.url("/tsa")}, &err);
  ASSERT_EQ(first.code, 0) << err;
  ASSERT_EQ(first.level, 2u);
  const Store before = readStore(pdfOf(first));

  // Another signer under the same intermediate signs the B-LT document.
  CertOptions so = opts("LTV Second Signer", stub.url("/ocsp"), stub.url("/int.crl"));
  so.nonRepudiation = true;
  const Identity second = pki.makeSigner(intermediate, so);
  ocsp = makeOcspService(pki, intermediate, responder, {signer, second}, {}, "ocsp-both");
  stub.setRoute("/ocsp", ocsp.route(3));
  p12 = pki.pkcs12(second, {intermediate, root}, "pw");
  input = pdfOf(first);
  vpc_free_sign_result(&first);

  VpcSignResult r = sign(VPC_LEVEL_B_LT, {stub.url("/tsa")}, &err);
  ASSERT_EQ(r.code, 0) << err;
  EXPECT_EQ(r.level, 2u);
  const std::string pdf = pdfOf(r);
  expectPeersAccept(pdf, 2);
  const Store after = readStore(pdf);
  EXPECT_EQ(after.certs, (std::vector<Der>{signer.certDer(), intermediate.certDer(), root.certDer(), tsa.certDer(),
                                           second.certDer()}));
  ASSERT_EQ(after.ocsps.size(), 2u);
  EXPECT_EQ(after.ocsps[0], before.ocsps[0]);
  EXPECT_EQ(after.crls, std::vector<Der>{crl});
  vpc_free_sign_result(&r);
}

TEST_F(LongTermSigning, MemoryFiguresSeeTheDocumentsOfTheLongTermSteps) {
  // In memory each step holds the document it was given while it builds
  // the next one: the peak covers the B-T document beside the final one.
  std::string err;
  VpcSignResult bt = sign(VPC_LEVEL_B_T, {stub.url("/tsa")}, &err);
  ASSERT_EQ(bt.code, 0) << err;
  ASSERT_EQ(bt.level, 1u);
  const uint64_t btLength = bt.pdf_len;
  vpc_free_sign_result(&bt);
  for (uint32_t level : {uint32_t{VPC_LEVEL_B_LT}, uint32_t{VPC_LEVEL_B_LTA}}) {
    VpcSignResult r = sign(level, {stub.url("/tsa")}, &err);
    ASSERT_EQ(r.code, 0) << err;
    ASSERT_EQ(r.level, level);
    EXPECT_GE(r.mem_peak - r.mem_start, r.pdf_len + btLength) << level;
    EXPECT_GE(r.mem_end - r.mem_start, r.pdf_len) << level;
    vpc_free_sign_result(&r);
  }

  // To a file the steps hold the document read back and the update after
  // it, which together are the file written.
  TempDir work;
  for (uint32_t level : {uint32_t{VPC_LEVEL_B_LT}, uint32_t{VPC_LEVEL_B_LTA}}) {
    VpcSignFileResult res = signFile(work.path(), level, stub.url("/tsa"), &err);
    ASSERT_EQ(res.code, 0) << err;
    ASSERT_EQ(res.level, level);
    EXPECT_GE(res.mem_peak - res.mem_start, res.output_size) << level;
    vpc_free_sign_file_result(&res);
  }
}

TEST_F(LongTermSigning, StoreHoldsBothChainsRevocationDataForEveryEndpointThatAnswers) {
  const EndpointChain ec = pki.makeEndpointChain(endpointUrls(stub));
  const EndpointServices services = makeEndpointServices(pki, ec);
  tsaService = services.tsa;
  rootPem = pki.writeCertPem(ec.root, "endpoint-root.pem");
  // Signers that name no endpoint: under the issuing CA, whose CRL and
  // responder then go unasked, and under the root, whose CRL the TSA names.
  CertOptions bare;
  bare.commonName = "Endpoint Signer Without Endpoints";
  bare.organization = "Tavora Test";
  bare.nonRepudiation = true;
  const Identity bareSigner = pki.makeSigner(ec.issuing, bare);
  bare.commonName = "Endpoint Root Signer Without Endpoints";
  const Identity rootSigner = pki.makeSigner(ec.root, bare);
  const std::vector<std::string> revocation = {"/issuing-ocsp", "/issuing.crl", "/root-ocsp", "/root.crl"};
  struct Case {
    const char* name;
    uint32_t level;
    bool toFile;
    std::vector<std::string> absent;
    uint32_t reached;
    std::vector<const Identity*> ocspFor;
    std::vector<const Der*> crls;
    const Identity* signer = nullptr;  // ec.signer unless given
    bool signerUncovered = false;      // the notice names the signer's certificate
  };
  const Case cases[] = {
      {"B-LT", VPC_LEVEL_B_LT, false, {}, 2, {&ec.signer, &ec.tsa}, {&ec.issuingCrl, &ec.rootCrl}},
      {"B-LTA", VPC_LEVEL_B_LTA, false, {}, 3, {&ec.signer, &ec.tsa}, {&ec.issuingCrl, &ec.rootCrl}},
      {"B-LT to a file", VPC_LEVEL_B_LT, true, {}, 2, {&ec.signer, &ec.tsa}, {&ec.issuingCrl, &ec.rootCrl}},
      {"B-LTA to a file", VPC_LEVEL_B_LTA, true, {}, 3, {&ec.signer, &ec.tsa}, {&ec.issuingCrl, &ec.rootCrl}},
      {"B-LT without the root's CRL", VPC_LEVEL_B_LT, false, {"/root.crl"}, 2, {&ec.signer, &ec.tsa}, {&ec.issuingCrl}},
      {"B-LTA without the root's responder", VPC_LEVEL_B_LTA, false, {"/root-ocsp"}, 3, {&ec.signer},
       {&ec.issuingCrl, &ec.rootCrl}},
      // Data for the CA and the TSA alone does not let a validator check the
      // signature: no store, and no archive timestamp over one.
      {"B-LT to a file without the signer's endpoints", VPC_LEVEL_B_LT, true, {"/issuing-ocsp", "/issuing.crl"}, 1,
       {}, {}, nullptr, true},
      {"B-LT, signer naming no endpoint", VPC_LEVEL_B_LT, false, {}, 1, {}, {}, &bareSigner, true},
      {"B-LTA, signer naming no endpoint", VPC_LEVEL_B_LTA, false, {}, 1, {}, {}, &bareSigner, true},
      {"B-LTA to a file, signer naming no endpoint", VPC_LEVEL_B_LTA, true, {}, 1, {}, {}, &bareSigner, true},
      // The root's CRL, named by the TSA, is the one that covers this signer.
      {"B-LTA, root's signer naming no endpoint", VPC_LEVEL_B_LTA, false, {}, 3, {&ec.tsa}, {&ec.rootCrl},
       &rootSigner},
      {"B-LTA without any revocation endpoint", VPC_LEVEL_B_LTA, false, revocation, 1, {}, {}},
      {"B-LT to a file without any revocation endpoint", VPC_LEVEL_B_LT, true, revocation, 1, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vpc::ltv::testing::clear_revocation_cache();
    stub.setRoutes(services.routes(c.absent));
    const Identity& signerId = c.signer ? *c.signer : ec.signer;
    const bool underRoot = c.signer == &rootSigner;
    std::vector<Identity> issuers = {ec.issuing, ec.root};
    if (underRoot) issuers = {ec.root};
    p12 = pki.pkcs12(signerId, issuers, "pw");
    std::map<std::string, size_t> before;
    for (const auto& path : revocation) before[path] = requestsTo(path);
    std::string err, pdf;
    uint32_t reached = 0;
    if (c.toFile) {
      TempDir work;
      VpcSignFileResult res = signFile(work.path(), c.level, stub.url("/tsa"), &err);
      EXPECT_EQ(res.code, 0);
      reached = res.level;
      if (res.code == 0) pdf = readFile(work / "out.pdf");
      vpc_free_sign_file_result(&res);
    } else {
      VpcSignResult r = sign(c.level, {stub.url("/tsa")}, &err);
      EXPECT_EQ(r.code, 0) << (r.message ? r.message : "");
      reached = r.level;
      pdf = pdfOf(r);
      vpc_free_sign_result(&r);
    }
    ASSERT_FALSE(pdf.empty()) << err;
    EXPECT_EQ(reached, c.reached) << err;
    expectPeersAccept(pdf, 1, c.reached == 3 ? 1 : 0);
    const std::string notice = "[pades_core] " + vpc::ltv::signer_uncovered_notice(
                                                     "CN=" + signerId.subjectCommonName() + ",O=Tavora Test");
    EXPECT_EQ(hasLineStarting(lines(err), notice), c.signerUncovered) << notice << "\n" << err;
    // One OCSP exchange per certificate that names one, each CRL its
    // certificates name (the root's by the issuing CA and the TSA), and
    // nothing for the responders, which carry ocspNoCheck.
    const size_t signerNames = c.signer ? 0 : 1;
    EXPECT_EQ(requestsTo("/issuing-ocsp") - before["/issuing-ocsp"], signerNames);
    EXPECT_EQ(requestsTo("/issuing.crl") - before["/issuing.crl"], signerNames);
    EXPECT_EQ(requestsTo("/root-ocsp") - before["/root-ocsp"], 1u);
    EXPECT_EQ(requestsTo("/root.crl") - before["/root.crl"], underRoot ? 1u : 2u);

    const Store store = readStore(pdf);
    if (c.reached < 2) {
      EXPECT_EQ(pdf.find("/DSS"), std::string::npos);
      EXPECT_EQ(pdf.find("/DocTimeStamp"), std::string::npos);
      continue;
    }
    std::vector<Der> stored = {signerId.certDer()};
    for (const Identity& i : issuers) stored.push_back(i.certDer());
    stored.push_back(ec.tsa.certDer());
    EXPECT_EQ(store.certs, stored);
    ASSERT_EQ(store.ocsps.size(), c.ocspFor.size());
    for (size_t i = 0; i < c.ocspFor.size(); ++i) {
      EXPECT_TRUE(ocspAnswersFor(store.ocsps[i], *c.ocspFor[i])) << c.ocspFor[i]->subjectCommonName();
    }
    std::vector<Der> crls;
    for (const Der* d : c.crls) crls.push_back(*d);
    EXPECT_EQ(store.crls, crls);
    if (c.reached == 3) {
      EXPECT_LT(pdf.rfind("/DSS"), pdf.rfind("/DocTimeStamp"));
    }
    if (!c.absent.empty()) continue;

    // What the store holds is enough for a validator that trusts only the
    // root: every CRL of both chains, and each OCSP response verifies.
    const auto certs = pki.writeFile("dss-certs.pem", pemOf("CERTIFICATE", store.certs));
    const auto crlPem = pki.writeFile("dss-crls.pem", pemOf("X509 CRL", store.crls));
    for (const Identity* leaf : {&signerId, &ec.tsa}) {
      const auto leafPem = pki.writeCertPem(*leaf, "leaf.pem");
      auto v = runProcess({"openssl", "verify", "-crl_check_all", "-purpose", "any", "-CAfile", rootPem.string(),
                           "-untrusted", certs.string(), "-CRLfile", crlPem.string(), leafPem.string()});
      EXPECT_EQ(v.exitCode, 0) << leaf->subjectCommonName() << v.out << v.err;
    }
    for (size_t i = 0; i < store.ocsps.size(); ++i) {
      const auto resp = pki.writeFile("dss-ocsp.der", store.ocsps[i]);
      auto v = runProcess({"openssl", "ocsp", "-respin", resp.string(), "-CAfile", rootPem.string(), "-verify_other",
                           certs.string(), "-resp_text"});
      EXPECT_EQ(v.exitCode, 0) << v.out << v.err;
      EXPECT_NE((v.out + v.err).find("Response verify OK"), std::string::npos) << v.out << v.err;
    }
  }
}
