/*
 * Runs the certificate store code against a real NSS database built with the openssl, certutil and
 * pk12util tools. The fixture applies the environment, makes a CA and three leaves in a temporary
 * directory, creates the database and imports them, in that order. The tests then list the store,
 * look certificates up by thumbprint, sign with the stored keys and call the exported C listing.
 * Expected thumbprints come from openssl over the PEM files, independently of the code under test.
 * A missing or damaged store and the thumbprint format are tested without that fixture.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <set>
#include <fstream>

#include "support/test_env.h"
#include "windows_cng/cert_store.h"

using namespace testsupport;
namespace fs = std::filesystem;
namespace wc = vpc::windows_cng;

namespace {

// ASSERT_EQ returns from this function alone: a failed command is recorded as a fatal failure with
// its error output, but the caller carries on with its next command. The message reads argv[1], so
// a command needs at least two elements.
void run(const std::vector<std::string>& argv) {
  auto r = runProcess(argv);
  ASSERT_EQ(r.exitCode, 0) << argv[0] << " " << argv[1] << ": " << r.err;
}

// openssl prints a label, '=' and AB:CD:... pairs; what stays after the '=' is 40 upper-case hex
// digits. Without a '=', npos + 1 wraps to 0 and the whole output is kept.
std::string thumbprintOfPem(const fs::path& pem) {
  auto r = runProcess({"openssl", "x509", "-in", pem.string(), "-noout", "-fingerprint", "-sha1"});
  std::string s = r.out.substr(r.out.find('=') + 1);
  s.erase(std::remove(s.begin(), s.end(), ':'), s.end());
  s.erase(std::remove(s.begin(), s.end(), '\n'), s.end());
  return s;
}

// "YYYY-MM-DD HH:MM:SS", no zone suffix.
bool isStamp(const std::string& t) {
  if (t.size() != 19) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    // In want, '0' stands for any digit and the other characters for themselves. This checks the
    // shape only, not whether the date exists.
    const char want = i == 4 || i == 7 ? '-' : i == 10 ? ' ' : i == 13 || i == 16 ? ':' : '0';
    if (want == '0' ? !std::isdigit(static_cast<unsigned char>(t[i])) : t[i] != want) return false;
  }
  return true;
}

// A store with a CA and three personal certificates: RSA with
// non-repudiation, RSA with digitalSignature alone, EC with non-repudiation.
class CertStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.apply();
    db_ = env_.root() / "nssdb";
    const auto d = env_.root();
    // Sections nr and ds differ in nonRepudiation alone, the bit the listing selects on.
    writeFile(d / "ext.cnf",
              "[nr]\nkeyUsage=critical,nonRepudiation,digitalSignature\n"
              "[ds]\nkeyUsage=critical,digitalSignature\n"
              "[ca]\nbasicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign,cRLSign\n");
    // Made before the leaves, which are signed with its key. That key is not imported, so the
    // store knows the CA as a certificate without a private key.
    run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", (d / "ca.key").string(), "-out",
         (d / "ca.pem").string(), "-subj", "/CN=Store Test CA/O=Velmora", "-days", "30", "-addext",
         "basicConstraints=critical,CA:true", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    makeLeaf("rsa_nr", {"-newkey", "rsa:2048"}, "nr", "/CN=Firmante RSA/O=Velmora");
    makeLeaf("rsa_ds", {"-newkey", "rsa:2048"}, "ds", "/CN=Solo Firma Digital");
    makeLeaf("ec_nr", {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"}, "nr", "/O=Solo Organizacion");
    // Creates the database, so it has to precede the imports. pk12util takes two passwords: -W for
    // the .p12 file, the same one makeLeaf exports with, and -K for the database.
    run({"certutil", "-N", "-d", "sql:" + db_.string(), "--empty-password"});
    // Supplies the second certificate of the chains checked below.
    run({"certutil", "-A", "-d", "sql:" + db_.string(), "-n", "ca", "-t", "C,C,C", "-i", (d / "ca.pem").string()});
    for (const char* n : {"rsa_nr", "rsa_ds", "ec_nr"}) {
      run({"pk12util", "-i", (d / (std::string(n) + ".p12")).string(), "-d", "sql:" + db_.string(), "-W", "pw",
           "-K", ""});
    }
  }

  // Makes a leaf in three steps: key and request, certificate signed by the CA, and a PKCS#12 file
  // holding both, the form in which pk12util imports a private key. ext names the section of
  // ext.cnf that sets the key usage.
  void makeLeaf(const std::string& name, std::vector<std::string> keyArgs, const std::string& ext,
                const std::string& subj) {
    const auto d = env_.root();
    std::vector<std::string> req = {"openssl", "req", "-new", "-nodes", "-keyout", (d / (name + ".key")).string(),
                                    "-out", (d / (name + ".csr")).string(), "-subj", subj};
    // Index 3 is just after "openssl req -new", so the command reads openssl req -new -newkey
    // rsa:2048 -nodes and so on.
    req.insert(req.begin() + 3, keyArgs.begin(), keyArgs.end());
    run(req);
    // -CAcreateserial gives each leaf its own serial number, which matters because NSS tells
    // certificates apart by issuer and serial.
    run({"openssl", "x509", "-req", "-in", (d / (name + ".csr")).string(), "-CA", (d / "ca.pem").string(), "-CAkey",
         (d / "ca.key").string(), "-CAcreateserial", "-out", (d / (name + ".pem")).string(), "-days", "30",
         "-extfile", (d / "ext.cnf").string(), "-extensions", ext});
    run({"openssl", "pkcs12", "-export", "-inkey", (d / (name + ".key")).string(), "-in",
         (d / (name + ".pem")).string(), "-out", (d / (name + ".p12")).string(), "-passout", "pass:pw", "-name",
         name});
  }

  fs::path pem(const std::string& name) const { return env_.root() / (name + ".pem"); }

  IsolatedEnv env_;
  fs::path db_;
};

TEST_F(CertStoreTest, ListsOnlyCertificatesWithKeyAndNonRepudiation) {
  auto list = wc::list_store_certificates();
  ASSERT_TRUE(list.ok()) << list.error().detail;
  ASSERT_EQ(list->size(), 2u);  // the CA has no key, rsa_ds lacks non-repudiation
  // Keyed by thumbprint so that the test does not depend on the order of the listing.
  std::map<std::string, wc::StoreEntry> byThumb;
  for (const auto& e : *list) byThumb[e.thumbprint] = e;

  const auto& rsa = byThumb.at(thumbprintOfPem(pem("rsa_nr")));
  EXPECT_EQ(rsa.subject, "Firmante RSA");
  EXPECT_EQ(rsa.issuer, "Store Test CA");
  EXPECT_TRUE(rsa.is_rsa);
  for (const std::string& t : {rsa.valid_from, rsa.valid_to}) EXPECT_TRUE(isStamp(t)) << t;
  EXPECT_EQ(rsa.thumbprint.size(), 40u);
  EXPECT_EQ(rsa.thumbprint.find_first_not_of("0123456789ABCDEF"), std::string::npos);

  const auto& ec = byThumb.at(thumbprintOfPem(pem("ec_nr")));
  EXPECT_EQ(ec.subject, "Solo Organizacion");  // no CN or OU: the organisation
  EXPECT_FALSE(ec.is_rsa);
}

TEST_F(CertStoreTest, FindsByThumbprintInAnyFormAndSignsWithTheStoreKey) {
  std::string tp = thumbprintOfPem(pem("rsa_nr"));
  std::string spaced;
  // Takes two digits at a time, which the even length of 40 allows: AB12 becomes ab:12.
  for (size_t i = 0; i < tp.size(); i += 2) {
    if (i) spaced += ':';
    spaced += static_cast<char>(std::tolower(tp[i]));
    spaced += static_cast<char>(std::tolower(tp[i + 1]));
  }
  for (const std::string& form : {tp, spaced}) {
    auto sel = wc::find_certificate_by_thumbprint(form);
    ASSERT_TRUE(sel.ok()) << form << ": " << sel.error().detail;
    ASSERT_EQ(sel->chain.size(), 2u);  // leaf and the CA the store holds

    const std::vector<uint8_t> data = {'s', 'i', 'g', 'n', 'e', 'd'};
    // The third argument is the message, not its digest: EVP_DigestVerify below gets the same
    // bytes and hashes them itself.
    auto sig = wc::cng_sign_hash(*sel->key, vpc::HashAlg::Sha256, data);
    ASSERT_TRUE(sig.ok()) << sig.error().detail;
    // Verifies with the leaf's public key as RSA PKCS#1 v1.5 / SHA-256.
    const unsigned char* p = sel->chain[0].data();
    // d2i_X509 moves the pointer it is given past the parsed bytes, hence the separate p.
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(sel->chain[0].size()));
    ASSERT_NE(x, nullptr);
    // Borrowed from x, so it is not freed here and x has to live until the verification is done.
    EVP_PKEY* pub = X509_get0_pubkey(x);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pub), 1);
    EXPECT_EQ(EVP_DigestVerify(ctx, sig->data(), sig->size(), data.data(), data.size()), 1);
    EVP_MD_CTX_free(ctx);
    X509_free(x);
  }
}

TEST_F(CertStoreTest, LookupFailuresCarryTheirTexts) {
  // The message quotes the normalised form: zz:00 loses its colon and becomes ZZ00.
  auto none = wc::find_certificate_by_thumbprint("zz:00");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind, vpc::ErrorKind::Certificate);
  EXPECT_EQ(none.error().detail, "no certificate with thumbprint ZZ00 in the MY store");

  // The listing includes this certificate, with is_rsa false, yet selecting it is refused.
  auto ec = wc::find_certificate_by_thumbprint(thumbprintOfPem(pem("ec_nr")));
  ASSERT_FALSE(ec.ok());
  EXPECT_EQ(ec.error().detail, "selected certificate is not RSA; only RSA keys are supported");

  // The CA has an RSA key, so the refusal is about the private key. Only the start of the text is
  // compared, and the reason after the colon may vary.
  auto noKey = wc::find_certificate_by_thumbprint(thumbprintOfPem(pem("ca")));
  ASSERT_FALSE(noKey.ok());
  EXPECT_EQ(noKey.error().detail.rfind("acquiring CNG private key failed (is it a CNG/KSP key?): ", 0), 0u)
      << noKey.error().detail;
}

TEST(CertStoreLocation, MissingStoreIsEmptyAndBrokenStoreFailsToOpen) {
  IsolatedEnv env;
  env.set("NSS_DB_DIR", "sql:" + (env.root() / "does-not-exist").string());
  env.apply();
  auto empty = wc::list_store_certificates();
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  fs::create_directories(env.root() / "broken");
  // cert9.db and key4.db are the file names of the SQL format that the sql: prefix selects, so
  // this store counts as present but unreadable, not as missing.
  writeFile(env.root() / "broken" / "cert9.db", "this is not a database");
  writeFile(env.root() / "broken" / "key4.db", "nor is this");
  // Changes the running process directly; the next listing sees it only because the location is
  // read again.
  setenv("NSS_DB_DIR", ("sql:" + (env.root() / "broken").string()).c_str(), 1);
  auto broken = wc::list_store_certificates();
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().kind, vpc::ErrorKind::Certificate);
  EXPECT_EQ(broken.error().detail.rfind("open MY store failed: ", 0), 0u) << broken.error().detail;
}

TEST(CertStoreThumbprint, NormalisesSeparatorsAndCase) {
  EXPECT_EQ(wc::normalize_thumbprint("ab cd:EF-01"), "ABCDEF01");
  EXPECT_EQ(wc::normalize_thumbprint("gh"), "GH");  // letters past F stay, so they never match
}

}  // namespace

namespace {

// The store signer describes the real leaf key and signs through the store.
TEST_F(CertStoreTest, StoreSignerCarriesTheChainAndSigns) {
  auto signer = wc::make_store_signer(thumbprintOfPem(pem("rsa_nr")));
  ASSERT_TRUE(signer.ok()) << signer.error().detail;
  EXPECT_EQ((*signer)->certificates().size(), 2u);
  const std::vector<uint8_t> data = {1, 2, 3};
  auto sig = (*signer)->sign(vpc::HashAlg::Sha384, data);
  ASSERT_TRUE(sig.ok()) << sig.error().detail;
  // An RSA signature is as long as the modulus, 2048 / 8 = 256 bytes, whichever hash is used.
  EXPECT_EQ(sig->size(), 256u);
}

}  // namespace

#include "velmora_pades_core.h"

namespace {

TEST_F(CertStoreTest, ListingExportHandsOutTheUsableCertificates) {
  VpcCertList list{};
  ASSERT_EQ(vpc_list_windows_certificates(&list), 0) << (list.message ? list.message : "");
  ASSERT_EQ(list.count, 2u);
  std::set<std::string> thumbs;
  // The set copies the strings, so it stays valid after the list is freed.
  for (uint64_t i = 0; i < list.count; ++i) thumbs.insert(list.entries[i].thumbprint);
  EXPECT_TRUE(thumbs.count(thumbprintOfPem(pem("rsa_nr"))));
  EXPECT_TRUE(thumbs.count(thumbprintOfPem(pem("ec_nr"))));
  vpc_free_cert_list(&list);
  // Freeing also clears the struct, so the caller is not left with a pointer to freed entries.
  EXPECT_EQ(list.entries, nullptr);
  EXPECT_EQ(list.count, 0u);
}

}  // namespace
