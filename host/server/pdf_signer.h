#pragma once
// The host's only caller of the signing library: fills its request record
// from one SignerConfig, signs on the calling thread and copies the PDF out.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/server/pdf_signer_adapter.h"

struct VpcSignResult;

namespace tavora {

namespace pdfsignertext {
inline constexpr const char* kNotInitialized = "Signer not initialized";
inline constexpr const char* kNoPdfContent = "No PDF content provided in b64PDFContent";
inline constexpr const char* kOkWithoutPdf = "vpc_sign devolvió VPC_OK sin PDF de salida";
inline constexpr const char* kUnreadablePkcs12 =
    "No se pudo leer el certificado configurado en settings.json (Signature.Certificate.PKCS12FilePath)";
}  // namespace pdfsignertext

// "B-B", "B-T", "B-LT", "B-LTA", else "desconocido".
const char* signatureLevelName(uint32_t level);

// The library level to try: L >= 5 B-LTA; OCSP or L == 4 B-LT; a timestamp
// asked for or a timestamp URL chosen B-T; else B-B.
uint32_t libraryLevelFor(const SignerConfig& config, bool timestampUrlChosen);

class PDFSigner {
 public:
  PDFSigner() = default;
  ~PDFSigner();
  PDFSigner(const PDFSigner&) = delete;
  PDFSigner& operator=(const PDFSigner&) = delete;

  // Signs the configuration's document in the text's own storage: its
  // base64 is decoded in place, unless it came decoded already
  // (pdfContentDecoded); the signed document stays in the library's result
  // (out holds it), so a large document needs no buffer of its own on the
  // way back either.
  bool SignPDFFromConfig(SignerConfig&& config, DocumentBytes& out, std::string& error);
  // {"certificates": [...], "count": n, "success": b}, plus "message" when
  // the listing failed.
  std::string GetAvailableCertificates();
  void StopCredentialDialogMonitor();

 private:
  bool startFromConfig(const SignerConfig& config, std::string& error);
  // The library's result with a signed document in it, freed with its last
  // holder; null (and error set) otherwise.
  std::shared_ptr<const VpcSignResult> signBytes(const uint8_t* pdf, size_t length, const SignerConfig& config,
                                                 std::string& error);
  std::atomic<bool> stop{false};
  std::thread monitor;
  bool initialized = true;
};

}  // namespace tavora
