// Damaged inputs of every reader: each one is refused or read, never a
// crash or an endless loop (the suite runs under AddressSanitizer).
#include <gtest/gtest.h>

#include <random>

#include "cms/ber.h"
#include "cms/chain.h"
#include "cms/cms.h"
#include "cms/material.h"
#include "cms/pem.h"
#include "cms/pkcs12.h"
#include "cms_test_util.h"

using namespace vpc;
using namespace vpc::cms;
using cmstest::bytesOf;

namespace {

// Deterministic damage: flipped bytes, a truncation or an inserted run.
std::vector<Bytes> damaged(const Bytes& original, int count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Bytes> out;
  for (int i = 0; i < count; ++i) {
    Bytes b = original;
    std::uniform_int_distribution<size_t> pos(0, b.size() - 1);
    switch (i % 3) {
      case 0:
        for (int k = 0; k < 1 + i % 4; ++k) b[pos(rng)] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        b.resize(pos(rng));
        break;
      default:
        b.insert(b.begin() + static_cast<long>(pos(rng)), 1 + rng() % 5, static_cast<uint8_t>(rng()));
        break;
    }
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace

TEST(Robustness, DamagedContainersAreRefusedCleanly) {
  testsupport::TempDir dir;
  testsupport::PkiBuilder pki(dir.path());
  auto chain = pki.makeChain(testsupport::KeyType::EcP256);
  std::vector<std::pair<std::string, Bytes>> inputs = {
      {"default", pki.pkcs12(chain.signer, {chain.intermediate}, "pw")},
      {"legacy", pki.pkcs12(chain.signer, {chain.intermediate}, "pw", testsupport::Pkcs12Flavor::Legacy)},
      {"pem", bytesOf(chain.signer.keyEncryptedPkcs8Pem("pw") + chain.signer.certPem())},
  };
  for (const auto& [name, original] : inputs) {
    int loaded = 0;
    for (const auto& b : damaged(original, 150, 7)) {
      auto m = load_key_container(b, "pw");
      if (m) {
        ++loaded;
        continue;
      }
      EXPECT_EQ(m.error().kind, ErrorKind::Certificate) << name;
      EXPECT_FALSE(m.error().detail.empty()) << name;
      (void)read_pkcs12(b, "pw");
      (void)ber::normalize_pfx(b);
    }
    EXPECT_LT(loaded, 150) << name;
  }
}

TEST(Robustness, DamagedCertificatesAndSignaturesNeverCrashTheReaders) {
  testsupport::TempDir dir;
  testsupport::PkiBuilder pki(dir.path());
  auto chain = pki.makeChain();
  KeySigner ks(cmstest::materialOf(chain.chainLeafFirst()));
  auto cms = build_cms_signature(ks, Bytes(32, 7), HashAlg::Sha256, nullptr, {});
  ASSERT_TRUE(cms);
  Bytes token = cms->der;  // any ContentInfo will do as a token here
  for (const auto& b : damaged(cms->der, 150, 11)) {
    (void)signature_value_of(b);
    (void)add_signature_timestamp(b, token);
    (void)ber::ber_to_der(b);
    if (auto t = ber::read_tlv(b, 0)) (void)ber::reencode_tlv(*t);
    (void)ber::check_nesting(b);
  }
  Bytes leaf = chain.signer.certDer();
  for (const auto& b : damaged(leaf, 150, 13)) {
    std::vector<Bytes> certs = {chain.root.certDer(), b, chain.intermediate.certDer()};
    auto idx = find_chain_leaf(certs);
    EXPECT_EQ(order_chain(certs, idx.value_or(0)).size(), 3u);
    (void)ber::issuer_and_serial(b);
    if (auto parsed = parse_certificate(b)) (void)describe_certificate(parsed->get(), &b);
    (void)ber::truncate_private_key_info(b);
  }
}
