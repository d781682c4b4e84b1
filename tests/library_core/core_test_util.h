#pragma once
// Helpers of the end-to-end tests: signing material, requests, and the
// outside peers that judge the output (qpdf, pdfsig, openssl cms).

#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/pdf_builder.h"
#include "support/pki_builder.h"
#include "pdf/repair.h"
#include "support/test_env.h"
#include "velmora_pades_core.h"

namespace coretest {

using testsupport::Der;

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
inline void writeFile(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The last /ByteRange of a signed file and the DER inside its /Contents.
struct SignedParts {
  uint64_t br[4] = {0, 0, 0, 0};
  std::string covered;  // the bytes the byte range covers
  Der cms;
};

inline std::optional<SignedParts> splitSigned(const std::string& pdf) {
  auto at = pdf.rfind("/ByteRange");
  if (at == std::string::npos) return std::nullopt;
  auto open = pdf.find('[', at);
  if (open == std::string::npos) return std::nullopt;
  SignedParts p;
  std::istringstream nums(pdf.substr(open + 1, 100));
  for (auto& v : p.br)
    if (!(nums >> v)) return std::nullopt;
  if (p.br[0] != 0 || p.br[2] + p.br[3] != pdf.size() || p.br[1] >= p.br[2]) return std::nullopt;
  p.covered = pdf.substr(0, p.br[1]) + pdf.substr(p.br[2], p.br[3]);
  std::string hex = pdf.substr(p.br[1] + 1, p.br[2] - p.br[1] - 2);
  if (pdf[p.br[1]] != '<' || pdf[p.br[2] - 1] != '>') return std::nullopt;
  Der raw;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) raw.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  // The placeholder is padded with zero bytes after the DER value.
  if (raw.size() < 2 || raw[0] != 0x30) return std::nullopt;
  size_t len = 0, hdr = 2;
  if (raw[1] < 0x80) {
    len = raw[1];
  } else {
    size_t n = raw[1] & 0x7F;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | raw[2 + i];
    hdr = 2 + n;
  }
  if (hdr + len > raw.size()) return std::nullopt;
  p.cms.assign(raw.begin(), raw.begin() + static_cast<long>(hdr + len));
  return p;
}

// What the peers say about a signed document.
struct PeerVerdict {
  bool qpdf_ok = false;
  bool pdfsig_valid = false;
  bool pdfsig_whole = false;
  bool cms_verified = false;
  std::string detail;
};

inline PeerVerdict judge(const std::string& pdf, const testsupport::Identity& root) {
  PeerVerdict v;
  testsupport::TempDir dir;
  writeFile(dir / "signed.pdf", pdf);
  std::string out;
  v.qpdf_ok = testsupport::qpdfCheck(pdf, &out);
  if (!v.qpdf_ok) v.detail += "qpdf: " + out + "\n";

  auto sig = testsupport::runProcess({"pdfsig", (dir / "signed.pdf").string()});
  // pdfsig reports the last signature last; the signature we just made is last.
  auto last = sig.out.rfind("Signature #");
  std::string tail = last == std::string::npos ? "" : sig.out.substr(last);
  v.pdfsig_valid = tail.find("Signature Validation: Signature is Valid.") != std::string::npos;
  v.pdfsig_whole = tail.find("Total document signed") != std::string::npos;
  if (!v.pdfsig_valid || !v.pdfsig_whole) v.detail += "pdfsig: " + sig.out + sig.err + "\n";

  auto parts = splitSigned(pdf);
  if (!parts) {
    v.detail += "no byte range / contents\n";
    return v;
  }
  writeFile(dir / "content.bin", parts->covered);
  writeFile(dir / "sig.der", std::string(parts->cms.begin(), parts->cms.end()));
  writeFile(dir / "root.pem", root.certPem());
  auto cms = testsupport::runProcess({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                                      (dir / "sig.der").string(), "-content", (dir / "content.bin").string(),
                                      "-CAfile", (dir / "root.pem").string(), "-purpose", "any", "-out",
                                      (dir / "out.bin").string()});
  v.cms_verified = cms.exitCode == 0;
  if (!v.cms_verified) v.detail += "openssl cms: " + cms.out + cms.err + "\n";
  return v;
}

// MuPDF's own check of every signature in the file (it cannot know the
// test's trust anchor, so only its reading of the byte range and digest
// counts).
inline std::string mupdfVerify(const std::string& pdf, const std::string& password = "") {
  testsupport::TempDir dir;
  writeFile(dir / "signed.pdf", pdf);
  std::vector<std::string> argv = {"mutool", "sign"};
  if (!password.empty()) argv.insert(argv.end(), {"-p", password});
  argv.insert(argv.end(), {"-v", (dir / "signed.pdf").string()});
  auto r = testsupport::runProcess(argv);
  return r.out + r.err;
}

inline int countOf(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// Every signature as pdfsig and MuPDF list them. Both may list a field
// with widgets on several pages once per widget, so a sound file is one
// where each listing is sound, however many there are.
struct Listings {
  int pdfsig_listed = 0;
  int pdfsig_valid = 0;
  int pdfsig_whole = 0;
  int mupdf_listed = 0;
  int mupdf_unchanged = 0;     // "unchanged since signing"
  int mupdf_digest_errors = 0;
  std::string detail;
};

inline Listings listings(const std::string& pdf, const std::string& password = "") {
  Listings l;
  testsupport::TempDir dir;
  writeFile(dir / "signed.pdf", pdf);
  std::vector<std::string> argv = {"pdfsig"};
  if (!password.empty()) argv.insert(argv.end(), {"-upw", password});
  argv.push_back((dir / "signed.pdf").string());
  auto sig = testsupport::runProcess(argv);
  l.pdfsig_listed = countOf(sig.out, "Signature #");
  l.pdfsig_valid = countOf(sig.out, "Signature Validation: Signature is Valid.");
  l.pdfsig_whole = countOf(sig.out, "Total document signed");
  const std::string mupdf = mupdfVerify(pdf, password);
  l.mupdf_listed = countOf(mupdf, "Verifying signature");
  l.mupdf_unchanged = countOf(mupdf, "The document is unchanged since signing.");
  l.mupdf_digest_errors = countOf(mupdf, "Digest error") + countOf(mupdf, "Verification error");
  l.detail = "pdfsig: " + sig.out + sig.err + "\nmutool: " + mupdf;
  return l;
}

// The widgets on each page of a signed file, as the object model reads
// them: those the page's /Annots lists whose /P names that page.
inline std::vector<size_t> widgetsPerPage(const std::string& pdf, const std::optional<std::string>& password = {}) {
  using namespace vpc::pdf;
  std::vector<size_t> out;
  auto doc = load_pdf(ByteSource::view(std::span(reinterpret_cast<const uint8_t*>(pdf.data()), pdf.size())),
                      password);
  if (!doc.ok()) return out;
  for (ObjId page : (*doc)->pages()) {
    size_t n = 0;
    auto dict = (*doc)->object(page);
    const Value* annots = dict && dict->is_dict() ? dict->as_dict().get("Annots") : nullptr;
    if (auto list = annots ? (*doc)->resolve(*annots) : std::nullopt; list && list->is_array()) {
      for (const Value& a : list->as_array()) {
        auto w = (*doc)->resolve(a);
        const Dict* wd = w && w->is_dict() ? &w->as_dict() : nullptr;
        const Value* subtype = wd ? wd->get("Subtype") : nullptr;
        const Value* p = wd ? wd->get("P") : nullptr;
        n += subtype && subtype->is_name("Widget") && p && p->is_ref() && p->as_ref() == page;
      }
    }
    out.push_back(n);
  }
  return out;
}

// Object identifiers of the signed attributes of the first signer, in
// their encoded order; the certificates in the CMS, in their order.
struct CmsFacts {
  std::vector<std::string> signed_attrs;
  std::vector<Der> certificates;
  std::string digest_alg;
  std::string signature_alg;
  bool has_unsigned = false;
};

inline std::string oidText(const ASN1_OBJECT* o) {
  char buf[128];
  OBJ_obj2txt(buf, sizeof buf, o, 1);
  return buf;
}

inline std::optional<CmsFacts> cmsFacts(const Der& der) {
  const unsigned char* p = der.data();
  CMS_ContentInfo* ci = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size()));
  if (!ci) return std::nullopt;
  CmsFacts f;
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(ci);
  if (!infos || sk_CMS_SignerInfo_num(infos) != 1) {
    CMS_ContentInfo_free(ci);
    return std::nullopt;
  }
  CMS_SignerInfo* si = sk_CMS_SignerInfo_value(infos, 0);
  for (int i = 0; i < CMS_signed_get_attr_count(si); ++i)
    f.signed_attrs.push_back(oidText(X509_ATTRIBUTE_get0_object(CMS_signed_get_attr(si, i))));
  f.has_unsigned = CMS_unsigned_get_attr_count(si) > 0;
  X509_ALGOR *dig = nullptr, *sigalg = nullptr;
  CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &dig, &sigalg);
  const ASN1_OBJECT* obj = nullptr;
  X509_ALGOR_get0(&obj, nullptr, nullptr, dig);
  f.digest_alg = oidText(obj);
  X509_ALGOR_get0(&obj, nullptr, nullptr, sigalg);
  f.signature_alg = oidText(obj);
  STACK_OF(X509)* certs = CMS_get1_certs(ci);
  for (int i = 0; certs && i < sk_X509_num(certs); ++i) {
    unsigned char* b = nullptr;
    int n = i2d_X509(sk_X509_value(certs, i), &b);
    f.certificates.emplace_back(b, b + n);
    OPENSSL_free(b);
  }
  sk_X509_pop_free(certs, X509_free);
  CMS_ContentInfo_free(ci);
  return f;
}

inline const char* kContentType = "1.2.840.113549.1.9.3";
inline const char* kMessageDigest = "1.2.840.113549.1.9.4";
inline const char* kSigningCertV2 = "1.2.840.113549.1.9.16.2.47";

// A signer's chain and containers, made once per test.
struct Material {
  testsupport::TempDir dir;
  testsupport::PkiBuilder pki{dir.path()};
  testsupport::PkiBuilder::Chain chain;
  explicit Material(testsupport::KeyType key = testsupport::KeyType::Rsa2048) : chain(pki.makeChain(key)) {}
  std::vector<testsupport::Identity> others() const { return {chain.intermediate, chain.root}; }
  Der p12(const std::string& password, testsupport::Pkcs12Flavor flavor = testsupport::Pkcs12Flavor::Default) {
    return pki.pkcs12(chain.signer, others(), password, flavor);
  }
  std::vector<Der> chainDer() const {
    return {chain.signer.certDer(), chain.intermediate.certDer(), chain.root.certDer()};
  }
};

// A request to sign `pdf` with the key in `p12`; both must outlive it.
inline VpcSignRequest p12SignRequest(const std::string& pdf, const Der& p12, const char* password = "pw") {
  VpcSignRequest req{};
  req.pdf_data = reinterpret_cast<const uint8_t*>(pdf.data());
  req.pdf_len = pdf.size();
  req.pkcs12_data = p12.data();
  req.pkcs12_len = p12.size();
  req.pkcs12_password = password;
  return req;
}

// A visible widget on `page` (0: every page) at (x, y), w by h points.
inline void placeWidget(VpcSignRequest& req, uint32_t page, float x, float y, float w, float h) {
  req.widget.visible = 1;
  req.widget.page = page;
  req.widget.x = x;
  req.widget.y = y;
  req.widget.width = w;
  req.widget.height = h;
}

// Result records released however a test leaves.
struct SignResult : VpcSignResult {
  SignResult() : VpcSignResult{} {}
  ~SignResult() { vpc_free_sign_result(this); }
  std::string msg() const { return message ? message : ""; }
};
struct SignFileResult : VpcSignFileResult {
  SignFileResult() : VpcSignFileResult{} {}
  ~SignFileResult() { vpc_free_sign_file_result(this); }
  std::string msg() const { return message ? message : ""; }
};
struct DcCmsResult : VpcDcCmsResult {
  DcCmsResult() : VpcDcCmsResult{} {}
  ~DcCmsResult() { vpc_free_dc_cms(this); }
  std::string msg() const { return message ? message : ""; }
};

inline std::string bytesText(const uint8_t* p, uint64_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// RSA PKCS#1 v1.5 over `data` hashed as the library asks: what a callback
// of a remote key would do.
inline int32_t rsaCallbackSign(EVP_PKEY* key, uint8_t hash, const uint8_t* data, uint64_t len, Der& out) {
  const EVP_MD* md = hash == 0 ? EVP_sha256() : hash == 1 ? EVP_sha384() : EVP_sha512();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t sig_len = 0;
  int ok = EVP_DigestSignInit(ctx, nullptr, md, nullptr, key) == 1 &&
           EVP_DigestSign(ctx, nullptr, &sig_len, data, len) == 1;
  if (ok) {
    out.resize(sig_len);
    ok = EVP_DigestSign(ctx, out.data(), &sig_len, data, len) == 1;
    out.resize(sig_len);
  }
  EVP_MD_CTX_free(ctx);
  return ok ? 0 : 1;
}

}  // namespace coretest
