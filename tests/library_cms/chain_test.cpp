/*
 * Checks that certificates are put in order from the leaf upwards by matching issuer names to
 * subject names. Test certificates are created, shuffled by name through pick, ordered by
 * order_chain from an index given by the case or by find_chain_leaf, and turned back into names by
 * namesOf so that a failed comparison is readable. The last test changes one byte in a real
 * certificate to show that names are compared as encoded bytes, not as text.
 */
#include "cms/chain.h"

#include <gtest/gtest.h>

#include "cms_test_util.h"

using namespace vpc;
using namespace vpc::cms;
using testsupport::CertOptions;
using testsupport::Identity;
using testsupport::KeyType;

namespace {

struct Pki {
  // pki is built from dir.path(), so dir has to be declared first; members are initialised in this
  // order and destroyed in reverse.
  testsupport::TempDir dir;
  testsupport::PkiBuilder pki{dir.path()};
  Identity root, ca2, ca1, leaf, unrelated;
  Pki() {
    // One options object serves all five certificates and just the common name changes, so each
    // name must be set before the call that uses it.
    CertOptions o;
    o.keyType = KeyType::EcP256;
    o.commonName = "Root";
    root = pki.makeRoot(o);
    o.commonName = "CA2";
    ca2 = pki.makeIntermediate(root, o);
    o.commonName = "CA1";
    ca1 = pki.makeIntermediate(ca2, o);
    o.commonName = "Leaf";
    leaf = pki.makeSigner(ca1, o);
    o.commonName = "Other Root";
    unrelated = pki.makeRoot(o);
  }
  std::map<std::string, Bytes> der() const {
    return {{"root", root.certDer()}, {"ca2", ca2.certDer()}, {"ca1", ca1.certDer()},
            {"leaf", leaf.certDer()}, {"other", unrelated.certDer()}};
  }
};

std::vector<std::string> namesOf(const std::vector<Bytes>& certs, const std::map<std::string, Bytes>& names) {
  std::vector<std::string> out;
  for (const auto& c : certs) {
    // A certificate that is not in the map shows up as a question mark, so an altered one fails
    // the comparison instead of vanishing from the list.
    std::string n = "?";
    for (const auto& [k, v] : names)
      if (v == c) n = k;
    out.push_back(n);
  }
  return out;
}

std::vector<Bytes> pick(const std::map<std::string, Bytes>& names, const std::vector<std::string>& which) {
  std::vector<Bytes> out;
  // at throws for a name missing from the map, so a typing slip in a case cannot silently shorten
  // the input.
  for (const auto& w : which) out.push_back(names.at(w));
  return out;
}

}  // namespace

TEST(ChainOrder, OrdersFromTheLeafUpwards) {
  Pki p;
  auto names = p.der();
  using V = std::vector<std::string>;
  struct Case {
    V input;
    std::optional<size_t> leafIndex;  // none: ask find_chain_leaf
    // Certificates that do not link to the leaf go last: for other, root, ca2, ca1, leaf with
    // index 4 the walk gives leaf, ca1, ca2, root, and other follows.
    V expected;
  } cases[] = {
      {{"root", "ca2", "ca1", "leaf"}, 3, {"leaf", "ca1", "ca2", "root"}},
      {{"leaf", "root", "ca1", "ca2"}, 0, {"leaf", "ca1", "ca2", "root"}},
      {{"ca2", "leaf", "root", "ca1"}, std::nullopt, {"leaf", "ca1", "ca2", "root"}},
      {{"other", "root", "ca2", "ca1", "leaf"}, 4, {"leaf", "ca1", "ca2", "root", "other"}},
      {{"root", "ca2", "ca1", "leaf"}, 99, {"leaf", "ca1", "ca2", "root"}},  // clamped to the last
      {{"ca1", "leaf"}, 1, {"leaf", "ca1"}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto certs = pick(names, c.input);
    // For ca2, leaf, root, ca1 the search has to give 1; the fallback 0 would start the order at
    // ca2 and fail the comparison.
    size_t leaf = c.leafIndex ? *c.leafIndex : find_chain_leaf(certs).value_or(0);
    EXPECT_EQ(namesOf(order_chain(certs, leaf), names), c.expected) << i;
  }
  // every permutation of a three-level chain gives the same order
  V three = {"ca2", "ca1", "leaf"};
  // next_permutation stops after the last order in sorting sequence, so the loop must start from
  // the sorted one to see all 3! = 6 orders.
  std::sort(three.begin(), three.end());
  do {
    auto certs = pick(names, three);
    auto leaf = find_chain_leaf(certs);
    ASSERT_TRUE(leaf);
    EXPECT_EQ(namesOf(order_chain(certs, *leaf), names), (V{"leaf", "ca1", "ca2"}));
  } while (std::next_permutation(three.begin(), three.end()));
  EXPECT_TRUE(order_chain({}, 0).empty());
}

TEST(ChainOrder, FindsTheLeaf) {
  Pki p;
  auto names = p.der();
  // root issued ca2 and is passed over, which leaves index 1. In the next check neither root
  // issued the other, and the first one is taken.
  EXPECT_EQ(find_chain_leaf(pick(names, {"root", "ca2"})), std::optional<size_t>(1));
  EXPECT_EQ(find_chain_leaf(pick(names, {"root", "other"})), std::optional<size_t>(0));
  EXPECT_EQ(find_chain_leaf(pick(names, {"ca1"})), std::optional<size_t>(0));
  // unreadable certificates never match and stay at the end in their order
  std::vector<Bytes> withJunk = {cmstest::bytesOf("junk1"), names["ca1"], names["leaf"], cmstest::bytesOf("junk2")};
  EXPECT_EQ(find_chain_leaf(withJunk), std::optional<size_t>(2));
  auto ordered = order_chain(withJunk, 2);
  EXPECT_EQ(ordered[0], names["leaf"]);
  EXPECT_EQ(ordered[1], names["ca1"]);
  EXPECT_EQ(cmstest::textOf(ordered[2]), "junk1");
  EXPECT_EQ(cmstest::textOf(ordered[3]), "junk2");
}

TEST(ChainOrder, NamesMustMatchAsWholeEncodings) {
  testsupport::TempDir dir;
  // The same issuer text once as PrintableString and once as UTF8String.
  auto run = [&](const std::vector<std::string>& args) {
    auto r = testsupport::runProcess(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
  };
  auto d = dir.path().string();
  run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       d + "/ca.key", "-out", d + "/ca.pem", "-subj", "/CN=Same", "-utf8", "-days", "2", "-multivalue-rdn"});
  run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       d + "/leaf.key", "-out", d + "/leaf.csr", "-subj", "/CN=Leaf"});
  run({"openssl", "x509", "-req", "-in", d + "/leaf.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key", "-out",
       d + "/leaf.pem", "-days", "2"});
  auto load = [&](const std::string& name) {
    auto r = testsupport::runProcess({"openssl", "x509", "-in", d + "/" + name, "-outform", "DER"});
    return cmstest::bytesOf(r.out);
  };
  Bytes ca = load("ca.pem"), leaf = load("leaf.pem");
  auto caSubject = certificate_subject_name(ca);
  auto leafIssuer = certificate_issuer_name(leaf);
  ASSERT_TRUE(caSubject && leafIssuer);
  // flip the string type of the CA's common name (UTF8String 0x0C <-> PrintableString 0x13)
  Bytes flipped = ca;
  // The subject is a view into ca, so the pointer difference is its offset, and the same offset
  // holds in the copy.
  size_t at = static_cast<size_t>(caSubject->data() - ca.data());
  bool done = false;
  for (size_t i = at; i + 1 < at + caSubject->size() && !done; ++i)
    if ((flipped[i] == 0x0C || flipped[i] == 0x13) && flipped[i + 1] == 4 && flipped[i + 2] == 'S') {
      flipped[i] = flipped[i] == 0x0C ? 0x13 : 0x0C;
      done = true;
    }
  ASSERT_TRUE(done);
  EXPECT_EQ(order_chain({leaf, ca}, 0), (std::vector<Bytes>{leaf, ca}));
  // The leaf's issuer no longer equals the changed subject byte for byte, so both certificates
  // qualify as leaf and the first wins. With the unchanged CA below, the link is found and index 1
  // is the answer.
  EXPECT_EQ(find_chain_leaf({flipped, leaf}), std::optional<size_t>(0));  // flipped issued nothing
  EXPECT_EQ(find_chain_leaf({ca, leaf}), std::optional<size_t>(1));
}
