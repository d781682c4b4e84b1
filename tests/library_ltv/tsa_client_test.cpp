#include <gtest/gtest.h>

#include <openssl/rand.h>


#include "base/network_clock.h"
#include "cms/tsa.h"
#include "support/http_stub.h"
#include "support/ltv_services.h"
#include "support/pki_builder.h"
#include "ltv_test_util.h"

using namespace testsupport;
using vpc::Bytes;
using vpc::HashAlg;
using vpc::TsaEndpoint;

using namespace ltvtest;

namespace {

Bytes hexBytes(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

Bytes randomBytes(size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

// A root, a TSA it issued, and `openssl ts` answering on a loopback stub.
class TsaClient : public ::testing::Test {
 protected:
  void SetUp() override {
    root = pki.makeRoot(opts("Test Root", "", ""));
    tsa = pki.makeTsa(root, opts("Test TSA", "", ""));
    service = makeTsaService(pki, tsa, {root});
    rootPem = pki.writeCertPem(root, "root.pem");
    stub.setRoute("/tsa", service.route());
  }

  std::string closedUrl() {
    HttpStub gone;
    return gone.url("/tsa");
  }

  // `openssl ts -verify` over the token for this imprint.
  ProcessResult verify(const Bytes& token, const Bytes& imprint) {
    const auto file = pki.writeFile("token.der", token);
    return runProcess({"openssl", "ts", "-verify", "-digest", hexText(imprint), "-token_in", "-in", file.string(),
                       "-CAfile", rootPem.string(), "-untrusted", service.tsaCertPem.string()});
  }

  TempDir dir;
  PkiBuilder pki{dir.path()};
  Identity root, tsa;
  TsaService service;
  std::filesystem::path rootPem;
  HttpStub stub;
};

}  // namespace

TEST(TsaRequest, IsVersionImprintAndCertReqOnly) {
  struct Case {
    HashAlg alg;
    size_t len;
    std::string prefix;
  };
  const Case cases[] = {
      {HashAlg::Sha256, 32, "3037020101302f300b0609608648016503040201" "0420"},
      {HashAlg::Sha384, 48, "3047020101303f300b0609608648016503040202" "0430"},
      {HashAlg::Sha512, 64, "3057020101304f300b0609608648016503040203" "0440"},
  };
  for (const auto& c : cases) {
    const Bytes imprint = randomBytes(c.len);
    auto req = vpc::cms::build_timestamp_request(imprint, c.alg);
    ASSERT_TRUE(req.ok());
    EXPECT_EQ(hexText(*req), c.prefix + hexText(imprint) + "0101ff");
  }
}

TEST(TsaReply, OnlyAGrantedStatusWithASignedDataTokenCounts) {
  const std::string token = "300b" "0609" "2a864886f70d010702";  // ContentInfo with only the type
  struct Case {
    std::string reply;
    bool granted;
  };
  const Case cases[] = {
      {"3012" "3003" "020100" + token, true},
      {"3012" "3003" "020101" + token, true},
      {"3013" "3004" "02020001" + token, true},                  // status with a leading zero byte
      {"3016" "3007" "020100" "0c02" "6f6b" + token, true},      // statusString is not looked at
      {"308112" "3003" "020100" + token, true},                  // a non-minimal length is fine
      {"3012" "3003" "020102" + token, false},                   // rejection
      {"3013" "3004" "02020100" + token, false},
      {"3005" "3003" "020100", false},                           // granted, no token
      {"3012" "3003" "020100" "300b" "0609" "2a864886f70d010701", false},  // data, not signed-data
      {"3012" "3002" "0200" "00" + token, false},                // empty status INTEGER
      {"3080" "3003" "020100" + token, false},                   // indefinite length
      {"3012" "3003" "020100" + token.substr(0, 10), false},     // truncated
      {"30850000000012" "3003" "020100" + token, false},         // five length bytes
      {"", false},
      {"30", false},
  };
  for (const auto& c : cases) {
    auto got = vpc::cms::granted_token(hexBytes(c.reply));
    EXPECT_EQ(got.has_value(), c.granted) << c.reply;
    if (got) {
      EXPECT_EQ(hexText(*got), token) << c.reply;
    }
  }
}

TEST_F(TsaClient, GrantedTokenVerifiesWithOpensslForEachDigest) {
  for (auto [alg, len] : {std::pair{HashAlg::Sha256, 32}, {HashAlg::Sha384, 48}, {HashAlg::Sha512, 64}}) {
    const Bytes imprint = randomBytes(len);
    const std::vector<TsaEndpoint> eps = {{stub.url("/tsa"), {}, {}}};
    ::testing::internal::CaptureStderr();
    auto got = vpc::cms::request_timestamp(eps, imprint, alg, 15);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(got.has_value()) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(got->tsa_url, stub.url("/tsa"));
    EXPECT_TRUE(vpc::cms::token_matches_imprint(got->token, imprint, alg));
    auto v = verify(got->token, imprint);
    EXPECT_EQ(v.exitCode, 0) << v.out << v.err;
  }
  auto seen = stub.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0]["headers"]["Content-Type"], "application/timestamp-query");
  EXPECT_EQ(seen[0]["headers"]["Accept"], "application/timestamp-reply");
  EXPECT_FALSE(seen[0]["headers"].contains("Authorization"));
}

TEST_F(TsaClient, FailsOverToTheNextServiceAndSaysSo) {
  HttpStub third;
  const std::string down = closedUrl();
  const std::vector<TsaEndpoint> eps = {{down, {}, {}}, {stub.url("/tsa"), {}, {}}, {third.url("/tsa"), {}, {}}};
  const Bytes imprint = randomBytes(32);
  vpc::reset_network_clock();
  ::testing::internal::CaptureStderr();
  auto got = vpc::cms::request_timestamp(eps, imprint, HashAlg::Sha256, 15);
  auto err = lines(::testing::internal::GetCapturedStderr());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->tsa_url, stub.url("/tsa"));
  ASSERT_EQ(err.size(), 2u);
  EXPECT_EQ(err[0].rfind("[pades_core] TSA POST to " + down + " failed: ", 0), 0u) << err[0];
  EXPECT_EQ(err[1], "[pades_core] TSA failover: endpoint #2 (" + stub.url("/tsa") +
                        ") succeeded after 1 earlier provider(s) failed");
  EXPECT_TRUE(third.requests().empty());
  EXPECT_EQ(verify(got->token, imprint).exitCode, 0);
}

TEST_F(TsaClient, UnusableRepliesAreFailedServices) {
  // A real token, but for a different request: it must not count.
  const Bytes other = randomBytes(32);
  const auto otherQuery = pki.writeFile("other.tsq", *vpc::cms::build_timestamp_request(other, HashAlg::Sha256));
  // A real rejection: openssl refuses a digest it is not configured for.
  ProcessResult q = runProcess({"openssl", "ts", "-query", "-digest", std::string(32, 'a'), "-md5", "-no_nonce",
                                "-out", (dir / "md5.tsq").string()});
  ASSERT_EQ(q.exitCode, 0) << q.err;
  stub.setRoutes({{"/tsa", service.route()},
                  {"/mismatch", service.route(otherQuery)},
                  {"/rejected", service.route(dir / "md5.tsq")},
                  {"/big", {{"repeat", {{"byte", 0x30}, {"count", 300000}}}}},
                  {"/server-error", {{"status", 503}, {"repeat", {{"byte", 0}, {"count", 1}}}}}});
  const std::string rejected =
      " bytes) but the token was rejected or unparsable (non-granted PKIStatus or malformed TimeStampResp)";
  struct Case {
    std::string path;
    std::string prefix;  // after "[pades_core] "
    std::string suffix;
  };
  const Case cases[] = {
      {"/mismatch", "TSA at " + stub.url("/mismatch") + " responded (",
       " bytes) but the token's messageImprint does not match the request"},
      {"/rejected", "TSA at " + stub.url("/rejected") + " responded (", rejected},
      {"/big", "TSA at " + stub.url("/big") + " responded (262144", rejected},
      {"/server-error", "TSA POST to " + stub.url("/server-error") + " failed: HTTP status 503", ""},
  };
  const Bytes imprint = randomBytes(32);
  for (const auto& c : cases) {
    const std::vector<TsaEndpoint> eps = {{stub.url(c.path), {}, {}}, {stub.url("/tsa"), {}, {}}};
    ::testing::internal::CaptureStderr();
    auto got = vpc::cms::request_timestamp(eps, imprint, HashAlg::Sha256, 15);
    auto err = lines(::testing::internal::GetCapturedStderr());
    ASSERT_TRUE(got.has_value()) << c.path;
    EXPECT_EQ(got->tsa_url, stub.url("/tsa"));
    ASSERT_EQ(err.size(), 2u) << c.path;
    const std::string& line = err[0];
    const std::string head = "[pades_core] " + c.prefix;
    EXPECT_EQ(line.rfind(head, 0), 0u) << line;
    EXPECT_TRUE(line.size() >= head.size() + c.suffix.size() &&
                line.compare(line.size() - c.suffix.size(), c.suffix.size(), c.suffix) == 0)
        << line;
    EXPECT_NE(err[1].find("failover: endpoint #2"), std::string::npos);
  }
}

TEST_F(TsaClient, AllServicesDownGivesNothingWithTheLevelLine) {
  const std::string down = closedUrl();
  struct Case {
    std::vector<TsaEndpoint> eps;
    std::vector<std::string> prefixes;
  };
  const Case cases[] = {
      {{{down, {}, {}}},
       {"[pades_core] TSA POST to " + down + " failed: ",
        "[pades_core] TSA: all 1 configured endpoint(s) failed; staying at the level below"}},
      {{{down, {}, {}}, {stub.url("/nothing-here"), {}, {}}, {"ftp://127.0.0.1/x", {}, {}}},
       {"[pades_core] TSA POST to " + down + " failed: ", "[pades_core] TSA POST to " + stub.url("/nothing-here") +
        " failed: HTTP status 404", "[pades_core] TSA POST to ftp://127.0.0.1/x failed: ",
        "[pades_core] TSA: all 3 configured endpoint(s) failed; staying at the level below"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    auto got = vpc::cms::request_timestamp(c.eps, randomBytes(32), HashAlg::Sha256, 15);
    auto err = lines(::testing::internal::GetCapturedStderr());
    EXPECT_FALSE(got.has_value());
    ASSERT_EQ(err.size(), c.prefixes.size());
    for (size_t i = 0; i < err.size(); ++i) EXPECT_EQ(err[i].rfind(c.prefixes[i], 0), 0u) << err[i];
  }
}

TEST_F(TsaClient, CredentialsGoOnlyWhenBothAreGivenAndNeverIntoTheLog) {
  const std::string port = std::to_string(stub.port());
  struct Case {
    TsaEndpoint ep;
    std::string authorization;  // empty: no header
  };
  const Case cases[] = {
      {{stub.url("/tsa"), "alice", "pa:ss word"}, "Basic YWxpY2U6cGE6c3Mgd29yZA=="},
      {{stub.url("/tsa"), "alice", ""}, ""},
      {{stub.url("/tsa"), "", "secret"}, ""},
      {{stub.url("/tsa"), "alice", std::nullopt}, ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(vpc::cms::request_timestamp({&c.ep, 1}, randomBytes(32), HashAlg::Sha256, 15).has_value());
    const auto seen = stub.requests().back();
    if (c.authorization.empty()) {
      EXPECT_FALSE(seen["headers"].contains("Authorization"));
    } else {
      EXPECT_EQ(seen["headers"]["Authorization"], c.authorization);
    }
  }

  const TsaEndpoint withUserInfo{"http://bob:hunter2@127.0.0.1:" + port + "/none", "bob", "hunter2"};
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(vpc::cms::request_timestamp({&withUserInfo, 1}, randomBytes(32), HashAlg::Sha256, 15).has_value());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("hunter2"), std::string::npos) << err;
  EXPECT_NE(err.find("TSA POST to http://127.0.0.1:" + port + "/none failed"), std::string::npos) << err;
}

TEST_F(TsaClient, SlowServiceIsCutAtTheTimeoutAndCountsAsNetworkTime) {
  stub.setRoute("/slow", {{"sleep", 5}, {"tsa", service.route()["tsa"]}});
  const std::vector<TsaEndpoint> eps = {{stub.url("/slow"), {}, {}}};
  vpc::reset_network_clock();
  const auto start = std::chrono::steady_clock::now();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(vpc::cms::request_timestamp(eps, randomBytes(32), HashAlg::Sha256, 1).has_value());
  ::testing::internal::GetCapturedStderr();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_GE(vpc::network_time_ms(), 900u);
}
