// The C frame of every export: argument checks in their order, zeroed
// records, release functions, and the guard at the boundary.

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "support/test_env.h"
#include "test_hooks.h"
#include "velmora_pades_core.h"

namespace {

int32_t NeverSign(uint8_t, const uint8_t*, uint64_t, uint8_t**, uint64_t*, void*) { return 1; }

std::string Msg(const char* m) { return m ? std::string(m) : std::string("<null>"); }

TEST(ExportFrame, NullResultRecordReturnsSevenAndTouchesNothing) {
  VpcSignRequest req{};
  EXPECT_EQ(vpc_sign(nullptr, nullptr), 7);
  EXPECT_EQ(vpc_sign(&req, nullptr), 7);
  EXPECT_EQ(vpc_sign_file(&req, "a", "b", nullptr), 7);
  VpcBytes one{reinterpret_cast<const uint8_t*>("x"), 1};
  EXPECT_EQ(vpc_sign_remote_file(&req, &one, 1, NeverSign, nullptr, "a", "b", nullptr), 7);
  uint8_t digest[32] = {};
  EXPECT_EQ(vpc_dc_build_cms(digest, 32, &one, 1, 0, nullptr, nullptr, nullptr, 0, NeverSign, nullptr, nullptr), 7);
  EXPECT_EQ(vpc_list_windows_certificates(nullptr), 7);
}

struct SignCase {
  const char* name;
  bool null_request;
  const uint8_t* pdf;
  uint64_t pdf_len;
  uint32_t image_kind;
  const char* message;
};

const uint8_t kSomeBytes[] = "%PDF-1.4\n";

TEST(ExportFrame, VpcSignArgumentChecks) {
  const SignCase cases[] = {
      {"null request", true, nullptr, 0, 0, "null request"},
      {"null pdf", false, nullptr, 10, 0, "empty input PDF"},
      {"zero length", false, kSomeBytes, 0, 0, "empty input PDF"},
      {"jpeg without bytes", false, kSomeBytes, sizeof kSomeBytes, 1, "image_kind=JPEG but image bytes are empty"},
      {"rgba without bytes", false, kSomeBytes, sizeof kSomeBytes, 2, "image_kind=RGBA8 but image bytes are empty"},
      {"rgb without bytes", false, kSomeBytes, sizeof kSomeBytes, 3, "image_kind=RGB8 but image bytes are empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VpcSignRequest req{};
    req.pdf_data = c.pdf;
    req.pdf_len = c.pdf_len;
    req.widget.visible = 1;
    req.widget.image_kind = c.image_kind;
    VpcSignResult res;
    std::memset(&res, 0xAB, sizeof res);
    EXPECT_EQ(vpc_sign(c.null_request ? nullptr : &req, &res), 7);
    EXPECT_EQ(res.code, 7);
    EXPECT_EQ(Msg(res.message), c.message);
    EXPECT_EQ(res.level, 0u);
    EXPECT_EQ(res.pdf, nullptr);
    EXPECT_EQ(res.pdf_len, 0u);
    EXPECT_EQ(res.tsa_url, nullptr);
    EXPECT_EQ(res.mem_start, 0u);
    EXPECT_EQ(res.mem_peak, 0u);
    EXPECT_EQ(res.anchor_found, 255);
    vpc_free_sign_result(&res);
    EXPECT_EQ(res.message, nullptr);
    vpc_free_sign_result(&res);
  }
}

TEST(ExportFrame, FileExportsCheckPathsThenChainInOrder) {
  VpcSignRequest req{};
  VpcBytes one{reinterpret_cast<const uint8_t*>("x"), 1};
  const char bad_utf8[] = {'\xC3', '\x28', 0};
  struct Case {
    const char* name;
    bool remote;
    const VpcSignRequest* req;
    const char* in;
    const char* out;
    const VpcBytes* chain;
    uint64_t count;
    const char* message;
  } cases[] = {
      {"file null request", false, nullptr, "a", "b", nullptr, 0, "null request"},
      {"file both paths null", false, &req, nullptr, nullptr, nullptr, 0, "null input_path"},
      {"file empty input", false, &req, "", "b", nullptr, 0, "null input_path"},
      {"file input not utf8", false, &req, bad_utf8, "b", nullptr, 0, "null input_path"},
      {"file null output", false, &req, "a", nullptr, nullptr, 0, "null output_path"},
      {"remote null request", true, nullptr, "a", "b", &one, 1, "null request"},
      {"remote paths before chain", true, &req, nullptr, "b", nullptr, 0, "null input_path"},
      {"remote output before chain", true, &req, "a", "", nullptr, 0, "null output_path"},
      {"remote null chain", true, &req, "a", "b", nullptr, 1, "cert_chain is required"},
      {"remote zero count", true, &req, "a", "b", &one, 0, "cert_chain is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VpcSignFileResult res;
    std::memset(&res, 0xAB, sizeof res);
    int32_t rc = c.remote ? vpc_sign_remote_file(c.req, c.chain, c.count, NeverSign, nullptr, c.in, c.out, &res)
                          : vpc_sign_file(c.req, c.in, c.out, &res);
    EXPECT_EQ(rc, 7);
    EXPECT_EQ(res.code, 7);
    EXPECT_EQ(Msg(res.message), c.message);
    EXPECT_EQ(res.input_size, 0u);
    EXPECT_EQ(res.anchor_found, 255);
    vpc_free_sign_file_result(&res);
    vpc_free_sign_file_result(&res);
  }
}

TEST(ExportFrame, UnreadableInputFileIsCodeSixNamingThePath) {
  testsupport::TempDir dir;
  std::string missing = (dir / "missing.pdf").string();
  std::string out = (dir / "out.pdf").string();
  VpcSignRequest req{};
  VpcSignFileResult res{};
  EXPECT_EQ(vpc_sign_file(&req, missing.c_str(), out.c_str(), &res), 6);
  std::string m = Msg(res.message);
  EXPECT_EQ(m.rfind("reading " + missing + ": ", 0), 0u) << m;
  EXPECT_NE(m.find("No such file"), std::string::npos) << m;
  vpc_free_sign_file_result(&res);
  EXPECT_FALSE(std::filesystem::exists(out));
}

TEST(ExportFrame, DetachedCmsChecksHashBeforeChainAndRefusesNullCallback) {
  uint8_t digest[32] = {};
  VpcBytes one{reinterpret_cast<const uint8_t*>("x"), 1};
  struct Case {
    const char* name;
    const uint8_t* hash;
    uint64_t hash_len;
    const VpcBytes* chain;
    uint64_t count;
    VpcSignCallback cb;
    const char* message;
  } cases[] = {
      {"both missing", nullptr, 0, nullptr, 0, NeverSign, "byterange_hash is required"},
      {"zero hash length", digest, 0, &one, 1, NeverSign, "byterange_hash is required"},
      {"no chain", digest, 32, nullptr, 1, NeverSign, "cert_chain is required"},
      {"zero chain count", digest, 32, &one, 0, NeverSign, "cert_chain is required"},
      {"null callback", digest, 32, &one, 1, nullptr, "callback is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VpcDcCmsResult res;
    std::memset(&res, 0xAB, sizeof res);
    EXPECT_EQ(vpc_dc_build_cms(c.hash, c.hash_len, c.chain, c.count, 0, nullptr, nullptr, nullptr, 0, c.cb,
                               nullptr, &res),
              7);
    EXPECT_EQ(res.code, 7);
    EXPECT_EQ(Msg(res.message), c.message);
    EXPECT_EQ(res.cms, nullptr);
    EXPECT_EQ(res.cms_len, 0u);
    vpc_free_dc_cms(&res);
    vpc_free_dc_cms(&res);
  }
}

TEST(ExportFrame, ReleaseFunctionsIgnoreNullAndZeroedRecords) {
  vpc_free_sign_result(nullptr);
  vpc_free_sign_file_result(nullptr);
  vpc_free_dc_cms(nullptr);
  vpc_free_cert_list(nullptr);
  VpcSignResult a{};
  VpcSignFileResult b{};
  VpcDcCmsResult c{};
  VpcCertList d{};
  for (int i = 0; i < 2; ++i) {
    vpc_free_sign_result(&a);
    vpc_free_sign_file_result(&b);
    vpc_free_dc_cms(&c);
    vpc_free_cert_list(&d);
  }
  EXPECT_EQ(d.entries, nullptr);
  EXPECT_EQ(d.count, 0u);
}

// A fault that unwinds inside an export comes back as code 9 with the
// export's fixed text.
void Throwing(const char*) { throw std::runtime_error("boom"); }

TEST(ExportFrame, ExceptionInsideEveryExportIsCodeNine) {
  testsupport::TempDir dir;
  std::string in = (dir / "in.pdf").string();
  {
    FILE* f = std::fopen(in.c_str(), "wb");
    std::fputs("%PDF-1.4\n", f);
    std::fclose(f);
  }
  std::string out = (dir / "out.pdf").string();
  vpc::testing::set_fault_hook(Throwing);
  VpcSignRequest req{};
  req.pdf_data = kSomeBytes;
  req.pdf_len = sizeof kSomeBytes;
  VpcBytes one{reinterpret_cast<const uint8_t*>("x"), 1};
  uint8_t digest[32] = {};

  VpcSignResult s{};
  EXPECT_EQ(vpc_sign(&req, &s), 9);
  EXPECT_EQ(Msg(s.message), "panic during signing");
  EXPECT_EQ(s.pdf, nullptr);
  EXPECT_EQ(s.anchor_found, 255);
  vpc_free_sign_result(&s);

  VpcSignFileResult f{};
  EXPECT_EQ(vpc_sign_file(&req, in.c_str(), out.c_str(), &f), 9);
  EXPECT_EQ(Msg(f.message), "panic during signing");
  EXPECT_EQ(f.input_size, 0u);
  vpc_free_sign_file_result(&f);

  VpcSignFileResult r{};
  EXPECT_EQ(vpc_sign_remote_file(&req, &one, 1, NeverSign, nullptr, in.c_str(), out.c_str(), &r), 9);
  EXPECT_EQ(Msg(r.message), "panic during remote signing");
  vpc_free_sign_file_result(&r);

  VpcDcCmsResult c{};
  EXPECT_EQ(vpc_dc_build_cms(digest, 32, &one, 1, 0, nullptr, nullptr, nullptr, 0, NeverSign, nullptr, &c), 9);
  EXPECT_EQ(Msg(c.message), "panic during DC CMS build");
  vpc_free_dc_cms(&c);

  VpcCertList l{};
  EXPECT_EQ(vpc_list_windows_certificates(&l), 9);
  EXPECT_EQ(Msg(l.message), "panic while listing certificates");
  EXPECT_EQ(l.entries, nullptr);
  vpc_free_cert_list(&l);

  vpc::testing::set_fault_hook(nullptr);
  EXPECT_FALSE(std::filesystem::exists(out));
}

}  // namespace
