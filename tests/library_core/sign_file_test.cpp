// The file exports: same bytes as in memory, safe replacement of the
// output, the remote signer and the detached CMS through callbacks.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/clock.h"
#include "core_test_util.h"

using namespace coretest;
namespace fs = std::filesystem;

namespace {

// Signs real files through the file, remote-signer and detached CMS exports and checks both the
// bytes written and the state of the folder around them. Material supplies the keys and
// certificates, a request or a digest goes to the export, and the result is compared with an
// in-memory run or handed to independent verifiers. Most tests run a table of cases, each file
// case in a temporary folder of its own. Requests and certificate lists hold raw pointers, so the
// buffers behind them must outlive the call. Where two outputs are compared byte for byte, a
// FixedClock must span both signing calls.
struct FixedClock {
  FixedClock() { vpc::testing::set_fixed_unix_time_ms(1767225600000); }  // 2026-01-01T00:00:00Z
  // Runs even when an ASSERT leaves the test early, so the fixed time does not leak into later
  // tests of the same process.
  ~FixedClock() { vpc::testing::set_fixed_unix_time_ms(std::nullopt); }
};

// Stores pointers, not copies: `p12` and `password` must outlive every use of the request. The
// remaining fields start at zero, and in-memory callers add the PDF themselves.
VpcSignRequest RequestWith(const Der& p12, const char* password) {
  VpcSignRequest req{};
  req.pkcs12_data = p12.data();
  req.pkcs12_len = p12.size();
  req.pkcs12_password = password;
  return req;
}

// Names in `dir` other than the expected ones: temporary files left behind.
std::vector<std::string> Leftovers(const fs::path& dir, const std::set<std::string>& expected) {
  std::vector<std::string> out;
  // Looks at one level of the folder and reports extra names. An expected file that is missing is
  // not reported, so callers check the output separately.
  for (const auto& e : fs::directory_iterator(dir))
    if (!expected.count(e.path().filename().string())) out.push_back(e.path().filename().string());
  return out;
}

mode_t ModeOf(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  // Drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100640 becomes
  // 0640. The zeroed struct makes a failed stat read as mode 0.
  return st.st_mode & 07777;
}

TEST(SignFile, GivesTheSameBytesAsInMemoryUnderAFixedClock) {
  FixedClock clock;
  Material m;
  Der p12 = m.p12("pw");
  testsupport::TempDir work;
  const std::string pdf = testsupport::simplePdf();
  writeFile(work / "in.pdf", pdf);

  VpcSignRequest req = RequestWith(p12, "pw");
  req.pdf_data = reinterpret_cast<const uint8_t*>(pdf.data());
  req.pdf_len = pdf.size();
  req.reason = "Conforme";
  req.signer_name = "Ana";
  SignResult mem;
  ASSERT_EQ(vpc_sign(&req, &mem), 0) << mem.msg();

  SignFileResult file;
  // The request from the in-memory run is reused, so the settings of both runs match and a
  // difference in bytes must come from the file flow.
  ASSERT_EQ(vpc_sign_file(&req, (work / "in.pdf").c_str(), (work / "out.pdf").c_str(), &file), 0) << file.msg();
  std::string out = readFile(work / "out.pdf");
  EXPECT_EQ(out, bytesText(mem.pdf, mem.pdf_len));
  EXPECT_EQ(file.input_size, pdf.size());
  EXPECT_EQ(file.output_size, out.size());
  EXPECT_EQ(file.level, 0u);
  EXPECT_EQ(file.page_count, 1u);
  EXPECT_EQ(file.anchor_found, 255);
  // The update is the library's own block and the figures see it, beside
  // the signed output in memory; the file flow's input is a file copy, mapped.
  EXPECT_GT(file.mem_peak, file.mem_start);
  EXPECT_GT(mem.mem_peak - mem.mem_start, mem.pdf_len);

  // A new output gets the usual mode; nothing else is left in the folder.
  mode_t mask = ::umask(0);
  ::umask(mask);
  // umask can't be read without setting it, hence the set and restore just above. With a mask of
  // 022 the expected mode is 0644.
  EXPECT_EQ(ModeOf(work / "out.pdf"), 0666 & ~mask);
  EXPECT_TRUE(Leftovers(work.path(), {"in.pdf", "out.pdf"}).empty());
  // Equal bytes show that the two flows agree, not that the signature is valid, so independent
  // tools check that too.
  PeerVerdict v = judge(out, m.chain.root);
  EXPECT_TRUE(v.qpdf_ok && v.pdfsig_valid && v.pdfsig_whole && v.cms_verified) << v.detail;
}

// The file flow signs its own copy of the input; a document the loader has
// to repair has a base of its own, which must be what lands in the output.
TEST(SignFile, RepairedInputsGiveTheSameBytesAsInMemory) {
  FixedClock clock;
  Material m;
  Der p12 = m.p12("pw");
  const std::string good = testsupport::simplePdf();
  const struct {
    const char* name;
    std::string pdf;
  } cases[] = {
      {"shifted xref offsets", testsupport::breakXrefOffsets(good)},
      {"garbage startxref", testsupport::breakStartxref(good)},
  };
  for (const auto& c : cases) {
    testsupport::TempDir work;
    writeFile(work / "in.pdf", c.pdf);
    VpcSignRequest req = RequestWith(p12, "pw");
    // The in-memory run gets the damaged bytes, not `good`, so both flows have to make the same
    // repair.
    req.pdf_data = reinterpret_cast<const uint8_t*>(c.pdf.data());
    req.pdf_len = c.pdf.size();
    SignResult mem;
    ASSERT_EQ(vpc_sign(&req, &mem), 0) << c.name << mem.msg();
    SignFileResult file;
    ASSERT_EQ(vpc_sign_file(&req, (work / "in.pdf").c_str(), (work / "out.pdf").c_str(), &file), 0)
        << c.name << file.msg();
    EXPECT_EQ(readFile(work / "out.pdf"), bytesText(mem.pdf, mem.pdf_len)) << c.name;
    // The repair may show up in the output, but the input on disk must keep its damage.
    EXPECT_EQ(readFile(work / "in.pdf"), c.pdf) << c.name;
    EXPECT_TRUE(Leftovers(work.path(), {"in.pdf", "out.pdf"}).empty()) << c.name;
  }
}

// Each case prepares a folder, signs with a request that differs in nothing but its paths, and
// then runs its own check. The check for leftovers is common to all cases.
TEST(SignFile, ReplacesOutputsSafely) {
  Material m;
  Der p12 = m.p12("pw");
  const std::string pdf = testsupport::simplePdf();
  struct Case {
    const char* name;
    // Prepares the folder; gives input and output paths.
    std::function<std::pair<fs::path, fs::path>(const fs::path&)> setup;
    // Runs after signing has succeeded; a failed call ends the whole test before it.
    std::function<void(const fs::path& dir, const fs::path& in, const fs::path& out)> check;
  } cases[] = {
      {"existing output keeps its mode",
       [&](const fs::path& d) {
         writeFile(d / "in.pdf", pdf);
         writeFile(d / "out.pdf", "old");
         ::chmod((d / "out.pdf").c_str(), 0640);
         return std::pair{d / "in.pdf", d / "out.pdf"};
       },
       [&](const fs::path&, const fs::path&, const fs::path& out) {
         // 0640 differs from the 0644 that a new file would get under a mask of 022, so a
         // replacement created with default permissions would be noticed there.
         EXPECT_EQ(ModeOf(out), 0640u);
         EXPECT_EQ(readFile(out).compare(0, pdf.size(), pdf), 0);
       }},
      {"input and output are the same file",
       [&](const fs::path& d) {
         writeFile(d / "doc.pdf", pdf);
         return std::pair{d / "doc.pdf", d / "doc.pdf"};
       },
       [&](const fs::path&, const fs::path&, const fs::path& out) {
         std::string s = readFile(out);
         EXPECT_GT(s.size(), pdf.size());
         // The whole input must still lead the result. Emptying the output before the input had
         // been read would lose it here, as both are one file.
         EXPECT_EQ(s.compare(0, pdf.size(), pdf), 0);
         EXPECT_TRUE(judge(s, m.chain.root).cms_verified);
       }},
      {"an output that is a link is replaced, its target untouched",
       [&](const fs::path& d) {
         writeFile(d / "in.pdf", pdf);
         writeFile(d / "target.txt", "keep me");
         fs::create_symlink(d / "target.txt", d / "out.pdf");
         return std::pair{d / "in.pdf", d / "out.pdf"};
       },
       [&](const fs::path& d, const fs::path&, const fs::path& out) {
         // is_symlink examines the name itself without following it, so this shows that the link
         // was replaced. The target's unchanged text shows that nothing was written through it.
         EXPECT_FALSE(fs::is_symlink(out));
         EXPECT_EQ(readFile(d / "target.txt"), "keep me");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir work;
    auto [in, out] = c.setup(work.path());
    // The names are taken before signing, so files made by the setup, such as target.txt, are not
    // counted as leftovers. The output's name is added in case it does not exist yet; a duplicate
    // changes nothing in a set.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(work.path())) names.insert(e.path().filename().string());
    names.insert(out.filename().string());
    VpcSignRequest req = RequestWith(p12, "pw");
    SignFileResult res;
    ASSERT_EQ(vpc_sign_file(&req, in.c_str(), out.c_str(), &res), 0) << res.msg();
    c.check(work.path(), in, out);
    EXPECT_TRUE(Leftovers(work.path(), names).empty());
  }
}

TEST(SignFile, FailuresLeaveTheOutputAsItWasAndNoTemporaryFiles) {
  Material m;
  Der p12 = m.p12("pw");
  const std::string pdf = testsupport::simplePdf();
  struct Case {
    const char* name;
    std::string input;
    const char* password;
    // Puts a directory where the output should go. Input and password are good in that case, which
    // leaves the output path as the cause of the error.
    bool output_is_folder;
    int code;
    const char* prefix;
  } cases[] = {
      {"output is a folder", pdf, "pw", true, 6, "I/O error: "},
      {"wrong container password", pdf, "nope", false, 2, "certificate error: "},
      {"input is not a PDF", "this is not a PDF", "pw", false, 3, "PDF parse/write error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir work;
    writeFile(work / "in.pdf", c.input);
    if (c.output_is_folder)
      fs::create_directory(work / "out.pdf");
    else
      writeFile(work / "out.pdf", "previous output");
    VpcSignRequest req = RequestWith(p12, c.password);
    SignFileResult res;
    EXPECT_EQ(vpc_sign_file(&req, (work / "in.pdf").c_str(), (work / "out.pdf").c_str(), &res), c.code);
    // With a start position of 0, rfind can match nowhere but at the beginning, so the result is 0
    // exactly when the message starts with the prefix. The rest of the text may vary.
    EXPECT_EQ(res.msg().rfind(c.prefix, 0), 0u) << res.msg();
    EXPECT_EQ(res.level, 0u);
    // A successful run reports a peak above its start value, so zero here shows that a failure
    // leaves this figure unset. The level is 0 after a plain success too.
    EXPECT_EQ(res.mem_peak, 0u);
    if (c.output_is_folder)
      EXPECT_TRUE(fs::is_directory(work / "out.pdf"));
    else
      EXPECT_EQ(readFile(work / "out.pdf"), "previous output");
    EXPECT_TRUE(Leftovers(work.path(), {"in.pdf", "out.pdf"}).empty());
  }
}

// A remote key: the callback signs with a key the library never sees.
struct RemoteKey {
  RemoteKey(EVP_PKEY* k, int32_t s = 0, bool e = false) : key(k), status(s), empty(e) {}
  // Borrowed from Material, which must outlive this struct.
  EVP_PKEY* key;
  int32_t status;  // returned instead of signing when nonzero
  bool empty;      // returns success without a signature
  int calls = 0;
  uint8_t first_byte = 0;
  // Starts at a value no case expects, so a callback that was not reached can't pass for one that
  // saw hash 2.
  uint8_t hash_seen = 0xFF;
  // Owns the signature bytes that the callback hands out by pointer, so this object must stay
  // alive until the export has returned.
  Der sig;
};

// Records what it was given before it decides the outcome, so calls that end in an error are
// counted as well. The signature outputs are written on the successful path alone.
int32_t RemoteCallback(uint8_t hash, const uint8_t* data, uint64_t len, uint8_t** sig_out, uint64_t* sig_len,
                       void* user) {
  auto* k = static_cast<RemoteKey*>(user);
  ++k->calls;
  k->first_byte = len ? data[0] : 0;
  k->hash_seen = hash;
  if (k->status) return k->status;
  if (k->empty) return 0;
  // 99 is used by no case, so a failure of the test's own signing can be told from the planned
  // codes 7 and -3.
  if (rsaCallbackSign(k->key, hash, data, len, k->sig) != 0) return 99;
  *sig_out = k->sig.data();
  *sig_len = k->sig.size();
  return 0;
}

TEST(SignRemoteFile, SignsThroughTheCallbackAndAlwaysNeedsBiometricData) {
  Material m;
  std::vector<Der> chain = m.chainDer();
  std::vector<VpcBytes> c_chain;
  // Each entry points into `chain`, which must not be changed or destroyed while `c_chain` is in
  // use.
  for (const auto& d : chain) c_chain.push_back({d.data(), d.size()});
  const std::string pdf = testsupport::simplePdf();

  struct Case {
    const char* name;
    bool biometric;
    int32_t status;
    bool empty;
    int code;
    const char* message;  // exact, or empty for success
  } cases[] = {
      {"prepared biometric texts", true, 0, false, 0, ""},
      {"no biometric data", false, 0, false, 5,
       "signature error: biometric data is required: cannot sign without a captured signature"},
      {"callback error", true, 7, false, 5, "signature error: remote signer callback returned error code 7"},
      {"callback gives nothing", true, 0, true, 5, "signature error: remote signer returned empty signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir work;
    writeFile(work / "in.pdf", pdf);
    RemoteKey key{m.chain.signer.key.get(), c.status, c.empty};
    // No PKCS#12 container is set: the certificates come from `c_chain` and the signature from the
    // callback.
    VpcSignRequest req{};
    req.hash_alg = 5;  // read as SHA-512
    req.docmdp_p = 2;  // never certifies here
    if (c.biometric) {
      req.biometric.present = 1;
      req.biometric.public_part = "cHVibGlj";
      req.biometric.private_part = "cHJpdmF0ZQ==";
    }
    SignFileResult res;
    int32_t rc = vpc_sign_remote_file(&req, c_chain.data(), c_chain.size(), RemoteCallback, &key,
                                      (work / "in.pdf").c_str(), (work / "out.pdf").c_str(), &res);
    EXPECT_EQ(rc, c.code) << res.msg();
    if (c.code != 0) {
      EXPECT_EQ(res.msg(), c.message);
      EXPECT_FALSE(fs::exists(work / "out.pdf"));
      EXPECT_TRUE(Leftovers(work.path(), {"in.pdf"}).empty());
      if (!c.biometric) {
        // The request is refused before the signer is asked, so a missing capture costs no remote
        // signature.
        EXPECT_EQ(key.calls, 0);
      }
      continue;
    }
    EXPECT_EQ(key.calls, 1);
    // 0x31 is the DER tag of a SET. CMS signs its attributes encoded as a SET OF, so the callback
    // receives that encoding rather than the PDF's bytes.
    EXPECT_EQ(key.first_byte, 0x31);
    // The request's 5 arrives as 2, the number for SHA-512, so a callback sees the normalised
    // value and not the caller's.
    EXPECT_EQ(key.hash_seen, 2);
    std::string out = readFile(work / "out.pdf");
    // A certifying signature would be referenced from /Perms in the catalog, so its absence shows
    // that `docmdp_p` had no effect.
    EXPECT_EQ(out.find("/Perms"), std::string::npos);
    PeerVerdict v = judge(out, m.chain.root);
    EXPECT_TRUE(v.qpdf_ok && v.pdfsig_valid && v.pdfsig_whole && v.cms_verified) << v.detail;
    auto facts = cmsFacts(splitSigned(out)->cms);
    ASSERT_TRUE(facts);
    // The three attributes and the two biometric ones.
    EXPECT_EQ(facts->signed_attrs.size(), 5u);
  }
}

TEST(DetachedCms, SignsACallersDigestThroughTheCallback) {
  Material m;
  std::vector<Der> chain = m.chainDer();
  std::vector<VpcBytes> c_chain;
  for (const auto& d : chain) c_chain.push_back({d.data(), d.size()});
  const std::string content = "the bytes a byte range would cover";
  // Sized in advance because EVP_Digest writes 32 and 64 bytes into the buffers and can't grow
  // them.
  Der sha256(32), sha512(64);
  unsigned int n = 0;
  EVP_Digest(content.data(), content.size(), sha256.data(), &n, EVP_sha256(), nullptr);
  EVP_Digest(content.data(), content.size(), sha512.data(), &n, EVP_sha512(), nullptr);

  struct Case {
    const char* name;
    const Der* digest;
    // 0 goes with a 32-byte digest, while 2 and 7 both need 64 bytes. The SHA-256 digest passed
    // with 2 is therefore refused for its length, 32 against 64.
    uint32_t hash_alg;
    int32_t status;
    int code;
    const char* message;
  } cases[] = {
      {"sha256", &sha256, 0, 0, 0, ""},
      {"sha512 from any other value", &sha512, 7, 0, 0, ""},
      {"digest shorter than the algorithm", &sha256, 2, 0, 7,
       "byterange_hash has 32 bytes, but the hash algorithm needs 64"},
      {"callback error", &sha256, 0, -3, 5, "signature error: DC signer callback returned error code -3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteKey key{m.chain.signer.key.get(), c.status};
    DcCmsResult res;
    int32_t rc = vpc_dc_build_cms(c.digest->data(), c.digest->size(), c_chain.data(), c_chain.size(), c.hash_alg,
                                  nullptr, nullptr, nullptr, 0, RemoteCallback, &key, &res);
    EXPECT_EQ(rc, c.code) << res.msg();
    if (c.code != 0) {
      EXPECT_EQ(res.msg(), c.message);
      // A failed call hands out no CMS, even when the failure came as late as the callback.
      EXPECT_EQ(res.cms, nullptr);
      continue;
    }
    testsupport::TempDir work;
    writeFile(work / "content.bin", content);
    writeFile(work / "cms.der", bytesText(res.cms, res.cms_len));
    writeFile(work / "root.pem", m.chain.root.certPem());
    // openssl hashes content.bin itself, so this passes only if the CMS carries the digest of the
    // content that the library was not given. -binary keeps line endings as they are, and -purpose
    // any lifts the demand for a mail signing certificate.
    auto verify = testsupport::runProcess({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                                           (work / "cms.der").string(), "-content", (work / "content.bin").string(),
                                           "-CAfile", (work / "root.pem").string(), "-purpose", "any", "-out",
                                           (work / "out.bin").string()});
    EXPECT_EQ(verify.exitCode, 0) << verify.err;
    auto facts = cmsFacts(Der(res.cms, res.cms + res.cms_len));
    ASSERT_TRUE(facts);
    // Compared as a whole list, so an additional, missing or reordered attribute fails. The
    // biometric attributes of the remote file flow have no place here.
    EXPECT_EQ(facts->signed_attrs, (std::vector<std::string>{kContentType, kMessageDigest, kSigningCertV2}));
    // The CMS must carry the caller's certificates byte for byte, in the order given and with none
    // added.
    EXPECT_EQ(facts->certificates, chain);
  }
}

}  // namespace
