#pragma once
// The router's view of signing, and its one implementation: each call turns
// a page's request into one signer configuration and runs a fresh signer.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "host/server/large_member.h"
#include "host/server/sign_request.h"

namespace tavora {

// A signed document, kept in a text's storage either as its bytes or
// already as its base64, or left where its producer put it (the signing
// library's result) until the reply has been written from there.
class DocumentBytes {
 public:
  DocumentBytes() = default;
  DocumentBytes(std::initializer_list<uint8_t> bytes) : text_(bytes.begin(), bytes.end()) {}
  explicit DocumentBytes(std::string bytes) : text_(std::move(bytes)) {}
  static DocumentBytes fromBase64(std::string text) {
    DocumentBytes d(std::move(text));
    d.base64_ = true;
    return d;
  }
  // Bytes that stay owned by `owner`, released with the last copy of it.
  static DocumentBytes held(std::shared_ptr<const void> owner, const uint8_t* data, size_t size) {
    DocumentBytes d;
    d.owner_ = std::move(owner);
    d.data_ = data;
    d.size_ = size;
    return d;
  }
  bool empty() const { return text_.empty() && size_ == 0; }
  bool isHeld() const { return owner_ != nullptr; }
  // Hands held bytes over with their owner and is left empty.
  Base64Attachment takeHeld();
  // The document's bytes (a copy).
  std::string bytes() const;
  // Hands the storage over as base64 and is left empty.
  std::string takeBase64();

 private:
  std::string text_;
  bool base64_ = false;
  std::shared_ptr<const void> owner_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

struct SignResult {
  bool ok = false;
  DocumentBytes pdfBytes;
  std::string error;
};

struct CertificateInfo {
  std::string subject;
  std::string issuer;
  std::string fingerprint;
  std::string serialNumber;
  std::string validFrom;
  std::string validTo;
};

// A certificate listing with its outcome: a listing the library refused is
// told apart from an empty store.
struct CertificateListing {
  bool success = true;
  std::string message;  // the library's text when not success
  std::vector<CertificateInfo> certificates;
};

class IPdfSigner {
 public:
  virtual ~IPdfSigner() = default;
  virtual SignResult signPdf(SignRequest request) = 0;
  // The list in the library's order; a failed listing gives an empty list.
  virtual std::vector<CertificateInfo> getAvailableCertificates() { return listCertificates().certificates; }
  virtual CertificateListing listCertificates() = 0;
};

// Everything the signer needs for one signature. The page's timestamp
// service and the one of settings.json live apart, so that one source's URL
// is never paired with the other's credentials.
struct SignerConfig {
  std::string certificateFingerprint;
  std::string reason;
  std::string digestAlgorithm;
  int32_t level = 0;
  std::string timestampProviderUrl;
  std::string timestampProviderUser;
  std::string timestampProviderPassword;
  std::string b64PDFContent;
  bool pdfContentDecoded = false;  // as in SignRequest
  bool includeTimestamp = false;
  bool includeOCSP = false;
  std::string tspUrl, tspUser, tspPassword;
  std::string ocspUrl, ocspUser, ocspPassword;  // not passed to the library
  std::string widgetType;
  int32_t width = 0, height = 0, x = 0, y = 0, page = 0;
  std::string text;
  int32_t gapX = 0, gapY = 0;
  std::string b64Image;
  std::string fieldName;
  std::vector<CustomTextLine> customText;
  std::string b64PrivateBioData, b64PublicBioData;
  std::string pkcs12FilePath, pkcs12Password;
};

namespace signertext {
inline constexpr const char* kBadTsaCredentials = "Credenciales de TSA con caracteres no válidos; se descartan";
inline constexpr const char* kBadTsaUrl =
    "URL de TSA no válida (solo http/https, sin caracteres de control); se descarta";
inline constexpr const char* kSignerException = "Excepción en el firmador: ";
}  // namespace signertext

// The request's part of the configuration (everything but the settings.json
// overrides); logs the WARN line when the page's timestamp service is dropped.
SignerConfig buildSignerConfig(SignRequest&& request);

// The certificate list text of the signer, read leniently: an unreadable
// text gives an empty list, a bad element ends the list there.
CertificateListing parseCertificateListText(const std::string& text);

class PdfSignerAdapter : public IPdfSigner {
 public:
  SignResult signPdf(SignRequest request) override;
  CertificateListing listCertificates() override;
};

}  // namespace tavora
