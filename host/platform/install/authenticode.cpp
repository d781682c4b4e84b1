/*
 * Checks a package's embedded signature by running osslsigncode twice, first to verify it against
 * a joined trust bundle and then to extract the signature. OpenSSL parses the extracted PKCS#7
 * data to find the signer's certificate. Both working files live in a scratch folder that goes
 * when the check returns. Any step that fails returns the default result, which is untrusted and
 * has no certificate.
 */
#include "host/platform/install/authenticode.h"

#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "host/platform/files.h"
#include "host/platform/locations.h"
#include "host/platform/program_runner.h"

namespace tavora::platform {

namespace {

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr uint64_t kMaxBundleBytes = 16u << 20;
constexpr uint64_t kMaxSignatureBytes = 4u << 20;
constexpr auto kToolTimeout = std::chrono::minutes(3);

// A private folder (0700) for the trust bundle and the extracted signature,
// removed with its contents.
class PrivateScratch {
 public:
  PrivateScratch() {
    const char* tmp = std::getenv("TMPDIR");
    // A relative TMPDIR is ignored, so the paths handed to the tool do not depend on the working
    // directory. If mkdtemp fails, path_ stays empty and the caller stops.
    std::string tmpl = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/tavora-sig-XXXXXX";
    if (mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~PrivateScratch() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// osslsigncode takes one CA file: the system bundle and the extra anchor
// joined into one private copy.
bool writeTrustBundle(const std::string& target) {
  // An unreadable system bundle is not fatal by itself, as the extra anchor alone can still form a
  // bundle.
  std::string bundle = readWholeFile(kSystemBundle, kMaxBundleBytes).value_or("");
  const std::string extra = extraCaFile();
  if (!extra.empty()) {
    if (auto text = readWholeFile(extra, kMaxBundleBytes)) {
      // Without this newline the last END line of one PEM file and the first BEGIN line of the
      // next would run together.
      if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
      bundle += *text;
    }
  }
  if (bundle.empty()) return false;
  return replaceFileAtomically(target, target + ".tmp", bundle, 0600);
}

// Turns "-x.msi" into "./-x.msi"; absolute and empty paths pass unchanged.
std::string safeInputPath(const std::string& path) {
  // A name starting with "-" must never read as an option.
  return !path.empty() && path[0] != '/' ? "./" + path : path;
}

}  // namespace

EmbeddedSignature verifyEmbeddedSignature(const std::string& path) {
  EmbeddedSignature result;
  PrivateScratch scratch;
  if (scratch.path().empty()) return result;
  const std::string bundle = scratch.path() + "/trust.pem";
  if (!writeTrustBundle(bundle)) return result;
  const std::string input = safeInputPath(path);

  const ProgramResult verify =
      runProgram(kOsslsigncodePath, {"verify", "-in", input, "-CAfile", bundle}, kToolTimeout, 1u << 20);
  // The tool's exit code alone decides whether the signature holds; its output is not parsed.
  if (!verify.started || verify.exitCode != 0) return result;

  const std::string sigPath = scratch.path() + "/signature.der";
  const ProgramResult extract =
      runProgram(kOsslsigncodePath, {"extract-signature", "-in", input, "-out", sigPath}, kToolTimeout, 1u << 20);
  if (!extract.started || extract.exitCode != 0) return result;
  const auto der = readWholeFile(sigPath, kMaxSignatureBytes);
  if (!der || der->empty()) return result;

  // d2i_PKCS7 advances the pointer it is given, so it works on a separate variable. Malformed data
  // yields null.
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(der->size())),
                                                   PKCS7_free);
  if (!p7 || !PKCS7_type_is_signed(p7.get())) return result;
  // The stack is ours, its certificates belong to p7.
  STACK_OF(X509)* signers = PKCS7_get0_signers(p7.get(), nullptr, 0);
  // Only the first signer's certificate is reported.
  X509* cert = signers && sk_X509_num(signers) > 0 ? sk_X509_value(signers, 0) : nullptr;
  if (!cert) {
    sk_X509_free(signers);
    return result;
  }
  unsigned char* out = nullptr;
  // With out null, i2d_X509 allocates the buffer itself, hence the OPENSSL_free once the bytes are
  // copied.
  const int len = i2d_X509(cert, &out);
  sk_X509_free(signers);
  if (len <= 0) return result;
  result.signerCertificate.assign(out, out + len);
  OPENSSL_free(out);
  // Set last, so a trusted result comes with its certificate.
  result.trusted = true;
  return result;
}

}  // namespace tavora::platform
