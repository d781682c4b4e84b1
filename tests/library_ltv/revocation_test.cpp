#include <gtest/gtest.h>

#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include <memory>
#include <thread>

#include "base/clock.h"
#include "ltv/revocation.h"
#include "ltv/revocation_cache.h"
#include "support/http_stub.h"
#include "support/ltv_services.h"
#include "support/pki_builder.h"
#include "ltv_test_util.h"

using namespace testsupport;
using vpc::Bytes;
using vpc::DssMaterial;

using namespace ltvtest;

namespace {

CertOptions signerOpts(const std::string& cn, const std::string& ocspUrl = "", const std::string& crlUrl = "") {
  CertOptions o = opts(cn, ocspUrl, crlUrl);
  o.nonRepudiation = true;
  return o;
}

Bytes hexBytes(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// OCSP status of the one SingleResponse, as openssl ocsp answered it.
int singleStatus(const Bytes& der) {
  const unsigned char* p = der.data();
  std::unique_ptr<OCSP_RESPONSE, decltype(&OCSP_RESPONSE_free)> resp(
      d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(der.size())), OCSP_RESPONSE_free);
  if (!resp) return -1;
  std::unique_ptr<OCSP_BASICRESP, decltype(&OCSP_BASICRESP_free)> basic(OCSP_response_get1_basic(resp.get()),
                                                                         OCSP_BASICRESP_free);
  if (!basic || OCSP_resp_count(basic.get()) != 1) return -1;
  return OCSP_single_get0_status(OCSP_resp_get0(basic.get(), 0), nullptr, nullptr, nullptr, nullptr);
}

size_t count(const std::vector<nlohmann::json>& reqs, const std::string& method, const std::string& path) {
  size_t n = 0;
  for (const auto& r : reqs) n += r["method"] == method && r["path"] == path;
  return n;
}

// root -> intermediate -> signer, the signer naming OCSP and a CRL on the
// stub, the intermediate a root CRL there (and a root responder that is not).
class Revocation : public ::testing::Test {
 protected:
  void SetUp() override {
    vpc::ltv::testing::clear_revocation_cache();
    root = pki.makeRoot(opts("Root", "", ""));
    intermediate = pki.makeIntermediate(root, opts("Intermediate", stub.url("/root-ocsp"), stub.url("/root.crl")));
    responder = pki.makeOcspResponder(intermediate, opts("Responder", "", ""));
    signer = pki.makeSigner(intermediate, signerOpts("Signer", stub.url("/ocsp"), stub.url("/int.crl")));
    other = pki.makeSigner(intermediate, opts("Other", stub.url("/ocsp"), stub.url("/int.crl")));
    ocsp = makeOcspService(pki, intermediate, responder, {signer, other});
    crl = pki.makeCrl(intermediate, {});
    crlFile = pki.writeFile("int.crl", crl);
    rootCrl = pki.makeCrl(root, {});
    rootCrlFile = pki.writeFile("root.crl", rootCrl);
    stub.setRoutes({{"/ocsp", ocsp.route()}, {"/int.crl", {{"body_file", crlFile.string()}}},
                    {"/root.crl", {{"body_file", rootCrlFile.string()}}}});
  }
  void TearDown() override { vpc::testing::set_fixed_unix_time_ms(std::nullopt); }

  std::vector<Bytes> chainOf(std::initializer_list<const Identity*> ids) {
    std::vector<Bytes> out;
    for (const Identity* id : ids) out.push_back(id->certDer());
    return out;
  }

  HttpStub stub;
  TempDir dir;
  PkiBuilder pki{dir.path()};
  Identity root, intermediate, responder, signer, other;
  OcspService ocsp;
  Der crl, rootCrl;
  std::filesystem::path crlFile, rootCrlFile;
};

}  // namespace

TEST_F(Revocation, GathersForEveryCertificateButTheAnchorInChainOrder) {
  const auto chain = chainOf({&signer, &intermediate, &root});
  const DssMaterial m = vpc::ltv::gather_revocation_data(chain, 15);
  ASSERT_EQ(m.ocsp_responses.size(), 1u);
  // The responder knew which certificate was asked about: the CertID is right.
  EXPECT_EQ(singleStatus(m.ocsp_responses[0]), V_OCSP_CERTSTATUS_GOOD);
  // The intermediate, issued directly by the root, gets the root's CRL.
  EXPECT_EQ(m.crls, (std::vector<Bytes>{crl, rootCrl}));

  const auto reqs = stub.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["path"], "/ocsp");
  EXPECT_EQ(reqs[0]["headers"]["Content-Type"], "application/ocsp-request");
  EXPECT_EQ(reqs[0]["headers"]["Accept"], "application/ocsp-response");
  EXPECT_EQ(reqs[1]["method"], "GET");
  EXPECT_EQ(reqs[1]["path"], "/int.crl");
  // The root's responder is not there: nothing from it, the CRL still comes.
  EXPECT_EQ(reqs[2]["method"], "POST");
  EXPECT_EQ(reqs[2]["path"], "/root-ocsp");
  EXPECT_EQ(reqs[3]["method"], "GET");
  EXPECT_EQ(reqs[3]["path"], "/root.crl");
}

TEST_F(Revocation, RevokedCertificateGetsItsRevokedResponse) {
  ocsp = makeOcspService(pki, intermediate, responder, {signer}, {other}, "ocsp2");
  stub.setRoute("/ocsp", ocsp.route());
  const DssMaterial m = vpc::ltv::gather_revocation_data(chainOf({&other, &intermediate}), 15);
  ASSERT_EQ(m.ocsp_responses.size(), 1u);
  EXPECT_EQ(singleStatus(m.ocsp_responses[0]), V_OCSP_CERTSTATUS_REVOKED);
}

TEST_F(Revocation, WhichCertificatesAreLookedUp) {
  const Identity selfSigned = pki.makeRoot(opts("Lonely", stub.url("/ocsp"), stub.url("/int.crl")));
  const Identity underRoot = pki.makeSigner(root, opts("Direct", stub.url("/ocsp"), stub.url("/int.crl")));
  const Identity ldapOnly = pki.makeSigner(intermediate, opts("Ldap", "", "ldap://127.0.0.1/cn=crl"));
  struct Case {
    const char* name;
    std::vector<Bytes> chain;
    size_t ocsps, crls, requests;
  };
  const Case cases[] = {
      {"signer issued directly by the root", chainOf({&underRoot, &root}), 1, 1, 2},
      {"self-signed alone", chainOf({&selfSigned}), 0, 0, 0},
      {"signer without its issuer: CRL only", chainOf({&signer}), 0, 1, 1},
      // The intermediate's issuer is absent, so it is looked up for CRLs as the last certificate.
      {"signer, intermediate", chainOf({&signer, &intermediate}), 1, 2, 3},
      {"LDAP distribution point only", chainOf({&ldapOnly}), 0, 0, 0},
      {"empty chain", {}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const size_t before = stub.requests().size();
    const DssMaterial m = vpc::ltv::gather_revocation_data(c.chain, 15);
    EXPECT_EQ(m.ocsp_responses.size(), c.ocsps) << c.name;
    EXPECT_EQ(m.crls.size(), c.crls) << c.name;
    EXPECT_EQ(stub.requests().size() - before, c.requests) << c.name;
  }
}

TEST_F(Revocation, SameCrlFromTwoCertificatesIsStoredOnce) {
  const Identity sibling = pki.makeIntermediate(root, opts("Sub", "", stub.url("/int.crl")));
  const Identity leaf = pki.makeSigner(sibling, opts("Leaf", "", stub.url("/int.crl")));
  const DssMaterial m = vpc::ltv::gather_revocation_data(chainOf({&leaf, &sibling}), 15);
  EXPECT_EQ(m.crls.size(), 1u);
  EXPECT_EQ(count(stub.requests(), "GET", "/int.crl"), 2u);
}

TEST_F(Revocation, OnlyRealOcspResponsesAndCrlsCount) {
  pki.writeFile("unauthorized.der", hexBytes("30030a0106"));  // OCSPResponse, status unauthorized
  pki.writeFile("garbage", std::string("not DER at all"));
  pki.writeFile("pem.crl", "-----BEGIN X509 CRL-----\n" + base64(crl) + "\n-----END X509 CRL-----\n");
  Der trailing = crl;
  trailing.push_back(0);
  pki.writeFile("trailing.crl", trailing);
  auto file = [&](const char* n) { return nlohmann::json{{"body_file", (dir.path() / n).string()}}; };
  struct Case {
    const char* name;
    nlohmann::json ocspRoute, crlRoute;
    size_t ocsps, crls;
  };
  const Case cases[] = {
      {"error status inside HTTP 200", file("unauthorized.der"), file("int.crl"), 0, 1},
      {"garbage for both", file("garbage"), file("garbage"), 0, 0},
      {"PEM instead of a DER CRL", ocsp.route(), file("pem.crl"), 1, 0},
      {"CRL with trailing bytes", ocsp.route(), file("trailing.crl"), 1, 0},
      {"HTTP errors", {{"status", 500}, {"repeat", {{"byte", 0x30}, {"count", 4}}}},
       {{"status", 404}, {"body_file", crlFile.string()}}, 0, 0},
      {"empty bodies", {{"repeat", {{"byte", 0}, {"count", 0}}}}, {{"repeat", {{"byte", 0}, {"count", 0}}}}, 0, 0},
      {"connection dropped", {{"drop", true}}, {{"drop", true}}, 0, 0},
  };
  for (const auto& c : cases) {
    stub.setRoutes({{"/ocsp", c.ocspRoute}, {"/int.crl", c.crlRoute}});
    const DssMaterial m = vpc::ltv::gather_revocation_data(chainOf({&signer, &intermediate, &root}), 15);
    EXPECT_EQ(m.ocsp_responses.size(), c.ocsps) << c.name;
    EXPECT_EQ(m.crls.size(), c.crls) << c.name;
  }
}

TEST_F(Revocation, CacheAnswersTheSameCertificateWithoutTheNetwork) {
  stub.setRoute("/ocsp", ocsp.route(3));
  const auto chain = chainOf({&signer, &intermediate, &root});
  const int64_t now = vpc::unix_time_ms();
  vpc::testing::set_fixed_unix_time_ms(now);
  const DssMaterial first = vpc::ltv::revocation_data_cached(chain, 15);
  ASSERT_FALSE(first.empty());
  const size_t afterFirst = stub.requests().size();
  EXPECT_EQ(afterFirst, 4u);

  vpc::testing::set_fixed_unix_time_ms(now + vpc::ltv::kCacheLifetimeMs - 1);
  EXPECT_EQ(vpc::ltv::revocation_data_cached(chain, 15), first);
  EXPECT_EQ(stub.requests().size(), afterFirst);

  // A day after storing, the entry is gone whatever the responses say.
  vpc::testing::set_fixed_unix_time_ms(now + vpc::ltv::kCacheLifetimeMs);
  vpc::ltv::revocation_data_cached(chain, 15);
  EXPECT_EQ(stub.requests().size(), afterFirst + 4);
}

TEST_F(Revocation, EntryNeverOutlivesTheEarliestNextUpdate) {
  // The CRL's nextUpdate is an hour away, sooner than a day.
  crl = pki.makeCrl(intermediate, {}, 3600);
  pki.writeFile("int.crl", crl);
  stub.setRoute("/ocsp", ocsp.route(3));
  const auto chain = chainOf({&signer, &intermediate, &root});
  const int64_t now = vpc::unix_time_ms();
  vpc::testing::set_fixed_unix_time_ms(now);
  vpc::ltv::revocation_data_cached(chain, 15);
  vpc::testing::set_fixed_unix_time_ms(now + 3000 * 1000);
  vpc::ltv::revocation_data_cached(chain, 15);
  EXPECT_EQ(stub.requests().size(), 4u);
  vpc::testing::set_fixed_unix_time_ms(now + 3700 * 1000);
  vpc::ltv::revocation_data_cached(chain, 15);
  EXPECT_EQ(stub.requests().size(), 8u);
}

TEST_F(Revocation, MaterialWithoutNextUpdateIsNotCachedAndEmptiesOtherEntries) {
  const auto signerChain = chainOf({&signer, &intermediate, &root});
  const auto otherChain = chainOf({&other, &intermediate, &root});
  stub.setRoute("/ocsp", ocsp.route(3));
  ASSERT_FALSE(vpc::ltv::revocation_data_cached(signerChain, 15).empty());
  EXPECT_EQ(stub.requests().size(), 4u);

  // Responses without nextUpdate: returned, not kept, and the signer's entry goes.
  stub.setRoute("/ocsp", ocsp.route(0));
  for (int i = 0; i < 2; ++i) {
    const DssMaterial m = vpc::ltv::revocation_data_cached(otherChain, 15);
    EXPECT_EQ(m.ocsp_responses.size(), 1u);
    EXPECT_FALSE(vpc::ltv::earliest_expiry_ms(m).has_value());
  }
  EXPECT_EQ(stub.requests().size(), 12u);
  vpc::ltv::revocation_data_cached(signerChain, 15);
  EXPECT_EQ(stub.requests().size(), 16u);
}

TEST_F(Revocation, ConcurrentCallersAllGetTheMaterial) {
  stub.setRoute("/ocsp", ocsp.route(3));
  const auto chain = chainOf({&signer, &intermediate, &root});
  std::vector<DssMaterial> got(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = vpc::ltv::revocation_data_cached(chain, 15); });
  }
  for (auto& t : threads) t.join();
  for (const auto& m : got) {
    EXPECT_EQ(m.ocsp_responses.size(), 1u);
    EXPECT_EQ(m.crls.size(), 2u);
  }
}

TEST_F(Revocation, DelegatedResponderNeedsRevocationDataUnlessNoCheck) {
  const Der responderCrl = pki.makeCrl(intermediate, {42});
  const auto responderCrlFile = pki.writeFile("responder.crl", responderCrl);
  stub.setRoute("/responder.crl", {{"body_file", responderCrlFile.string()}});
  // The responder's lookups are exchanges beyond the chain's, held to the
  // same time-out: one that stalls far past it is left out.
  stub.setRoute("/stalled.crl", {{"sleep", 120}, {"body_file", responderCrlFile.string()}});
  struct Case {
    const char* name;
    bool noCheck;
    const char* crlPath;
    uint32_t timeoutSecs;
    std::vector<Bytes> crls;
    size_t responderCrlRequests;
  };
  const Case cases[] = {
      {"responder without ocspNoCheck: its CRL after the chain's", false, "/responder.crl", 15,
       {crl, rootCrl, responderCrl}, 1},
      {"responder with ocspNoCheck: nothing for it", true, "/responder.crl", 15, {crl, rootCrl}, 0},
      {"responder whose CRL stalls past the time-out: left out", false, "/stalled.crl", 5, {crl, rootCrl}, 1},
  };
  for (const auto& c : cases) {
    CertOptions o = opts(std::string("Delegated ") + c.name, "", stub.url(c.crlPath));
    o.ocspNoCheck = c.noCheck;
    const Identity delegated = pki.makeOcspResponder(intermediate, o);
    const OcspService service = makeOcspService(pki, intermediate, delegated, {signer}, {}, c.noCheck ? "nc" : "plain");
    stub.setRoute("/ocsp", service.route());
    const size_t before = count(stub.requests(), "GET", c.crlPath);
    const DssMaterial m =
        vpc::ltv::gather_revocation_data(chainOf({&signer, &intermediate, &root}), c.timeoutSecs);
    EXPECT_EQ(m.crls, c.crls) << c.name;
    EXPECT_EQ(count(stub.requests(), "GET", c.crlPath) - before, c.responderCrlRequests) << c.name;
    EXPECT_EQ(m.ocsp_responses.size(), 1u) << c.name;
  }
}

TEST_F(Revocation, TimestampChainFollowsTheSignersAndSharedCertificatesAreLookedUpOnce) {
  const Identity tsa = pki.makeTsa(intermediate, opts("TSA", stub.url("/ocsp"), stub.url("/tsa.crl")));
  const Der tsaCrl = pki.makeCrl(intermediate, {7});
  stub.setRoute("/tsa.crl", {{"body_file", pki.writeFile("tsa.crl", tsaCrl).string()}});
  ocsp = makeOcspService(pki, intermediate, responder, {signer, tsa}, {}, "ocsp-tsa");
  stub.setRoute("/ocsp", ocsp.route());
  const vpc::ltv::SignatureChains chains{chainOf({&signer, &intermediate, &root}), chainOf({&tsa, &intermediate, &root})};
  const DssMaterial m = vpc::ltv::gather_revocation_data(chains, 15);
  ASSERT_EQ(m.ocsp_responses.size(), 2u);
  EXPECT_EQ(singleStatus(m.ocsp_responses[1]), V_OCSP_CERTSTATUS_GOOD);
  EXPECT_EQ(m.crls, (std::vector<Bytes>{crl, rootCrl, tsaCrl}));
  EXPECT_EQ(count(stub.requests(), "GET", "/root.crl"), 1u);
  EXPECT_EQ(count(stub.requests(), "POST", "/ocsp"), 2u);

  // The store's certificates: the signer's chain, then what the TSA adds.
  EXPECT_EQ(vpc::ltv::store_certificates(chains), chainOf({&signer, &intermediate, &root, &tsa}));
  // A signature without a timestamp token has no timestamp chain.
  const Bytes notCms = hexBytes("300100");
  EXPECT_EQ(vpc::ltv::signature_chains(chains.signer, notCms),
            (vpc::ltv::SignatureChains{chains.signer, {}}));
}

TEST_F(Revocation, CacheEntryBelongsToTheSignerAndTheTimestampSigner) {
  stub.setRoute("/ocsp", ocsp.route(3));
  const Identity tsaA = pki.makeTsa(root, opts("TSA A"));
  const Identity tsaB = pki.makeTsa(root, opts("TSA B"));
  const auto signerChain = chainOf({&signer, &intermediate, &root});
  const vpc::ltv::SignatureChains withA{signerChain, chainOf({&tsaA, &root})};
  const vpc::ltv::SignatureChains withB{signerChain, chainOf({&tsaB, &root})};
  ASSERT_FALSE(vpc::ltv::revocation_data_cached(withA, 15).empty());
  EXPECT_EQ(stub.requests().size(), 4u);
  vpc::ltv::revocation_data_cached(withA, 15);
  EXPECT_EQ(stub.requests().size(), 4u);
  // Another timestamp authority is another entry: gathered afresh.
  vpc::ltv::revocation_data_cached(withB, 15);
  EXPECT_EQ(stub.requests().size(), 8u);
  vpc::ltv::revocation_data_cached(signerChain, 15);
  EXPECT_EQ(stub.requests().size(), 12u);
}
