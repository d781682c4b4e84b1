/*
 * Fills the signing library's request record from a SignerConfig, runs the signature and passes
 * the result on without copying the PDF. SignPDFFromConfig checks the input, decodes it in its own
 * storage and calls signBytes, whose shared result then becomes the owner behind the
 * DocumentBytes. The record holds plain pointers into the configuration and into local buffers, so
 * these must stay alive and unmoved until vpc_sign returns. A signature by certificate fingerprint
 * also runs a monitor thread, steered through stop and joined before the signer goes away. The
 * certificate listing is independent of this and returns JSON text.
 */
#include "host/server/pdf_signer.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "host/server/byte_channel.h"
#include "host/server/credential_dialog_monitor.h"
#include "host/server/signing_log.h"
#include "host/string_util.h"
#include "library/include/velmora_pades_core.h"

namespace tavora {

namespace {

constexpr const char* kCategory = "PDFSigner";
constexpr uint64_t kMaxPkcs12Bytes = 64ull * 1024 * 1024;

// The result points into s and is valid only while s lives unchanged, so do not pass a temporary.
// Empty text becomes null, which is how an unset option reaches the record.
const char* textOrNull(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

bool readWhole(const std::string& path, std::vector<uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // A failed tellg gives -1 and is refused here. The size limit is tested before the resize, so a
  // file over 64 MiB costs no allocation. An empty file passes and yields an empty vector.
  if (size < 0 || static_cast<uint64_t>(size) > kMaxPkcs12Bytes) return false;
  in.seekg(0, std::ios::beg);
  out.resize(static_cast<size_t>(size));
  if (size > 0 && !in.read(reinterpret_cast<char*>(out.data()), size)) return false;
  return true;
}

// A page number out of the record's range takes the command's default.
uint32_t pageForRecord(int32_t page) { return page < 0 ? 1u : static_cast<uint32_t>(page); }

}  // namespace

const char* signatureLevelName(uint32_t level) {
  switch (level) {
    case 0: return "B-B";
    case 1: return "B-T";
    case 2: return "B-LT";
    case 3: return "B-LTA";
    default: return "desconocido";
  }
}

// Tested from the highest level down, so the strongest demand wins: level 5 gives B-LTA even
// without flags, and level 0 with includeOCSP gives B-LT. Levels 1 to 3 raise nothing by
// themselves; level 3 without flags or a URL stays at B-B.
uint32_t libraryLevelFor(const SignerConfig& config, bool timestampUrlChosen) {
  if (config.level >= 5) return VPC_LEVEL_B_LTA;
  if (config.includeOCSP || config.level == 4) return VPC_LEVEL_B_LT;
  if (config.includeTimestamp || timestampUrlChosen) return VPC_LEVEL_B_T;
  return VPC_LEVEL_B_B;
}

PDFSigner::~PDFSigner() {
  // The thread uses this object's stop flag, so it has to end before the members are destroyed,
  // and destroying a joinable std::thread would terminate the process. The flag is set first
  // because join waits for the monitor to finish.
  stop.store(true);
  if (monitor.joinable()) monitor.join();
  initialized = false;
}

// May be called repeatedly or with no monitor started: after a join the thread is no longer
// joinable and the second step is skipped.
void PDFSigner::StopCredentialDialogMonitor() {
  stop.store(true);
  if (monitor.joinable()) monitor.join();
}

bool PDFSigner::startFromConfig(const SignerConfig& config, std::string& error) {
  if (!initialized) {
    error = pdfsignertext::kNotInitialized;
    return false;
  }
  signinglog::log(signinglog::kDebug, "SignPDFFromConfig started", kCategory);
  if (config.b64PDFContent.empty()) {
    error = pdfsignertext::kNoPdfContent;
    return false;
  }
  return true;
}

namespace {

void logDecodedSize(size_t size) {
  signinglog::log(signinglog::kDebug, "PDF decoded from base64, size: " + std::to_string(size) + " bytes", kCategory);
}

}  // namespace

bool PDFSigner::SignPDFFromConfig(SignerConfig&& config, DocumentBytes& out, std::string& error) {
  if (!startFromConfig(config, error)) return false;
  std::string& document = config.b64PDFContent;
  // A failed decode leaves no bytes, which the library refuses.
  if (!config.pdfContentDecoded) base64DecodeInPlace(document);
  logDecodedSize(document.size());
  // The library reads straight from the document's storage, so that storage is given up for reuse
  // only after signBytes has returned. The signed PDF lies in the result and does not depend on
  // it.
  std::shared_ptr<const VpcSignResult> result =
      signBytes(reinterpret_cast<const uint8_t*>(document.data()), document.size(), config, error);
  // The input's storage serves the next long message.
  recycleLongMessage(std::move(document));
  if (!result) return false;
  // The shared pointer is passed as a copy, so the result stays alive both while its fields are
  // read here and afterwards for as long as out holds it.
  out = DocumentBytes::held(result, result->pdf, static_cast<size_t>(result->pdf_len));
  return true;
}

std::shared_ptr<const VpcSignResult> PDFSigner::signBytes(const uint8_t* pdf, size_t length,
                                                          const SignerConfig& config, std::string& error) {
  if (!initialized) {
    error = pdfsignertext::kNotInitialized;
    return nullptr;
  }

  VpcSignRequest req;
  // Fields not assigned below reach the library as null or zero, including whatever the widget and
  // the timestamp slots leave unset.
  std::memset(&req, 0, sizeof req);
  req.pdf_data = length == 0 ? nullptr : pdf;
  req.pdf_len = length;
  req.certificate_thumbprint = textOrNull(config.certificateFingerprint);

  // Declared outside the block because req keeps a pointer into it until vpc_sign. The file is
  // used only without a fingerprint; with both configured, the fingerprint wins and the file is
  // not opened.
  std::vector<uint8_t> pkcs12;
  if (config.certificateFingerprint.empty() && !config.pkcs12FilePath.empty()) {
    // The administrator named this file: signing with anything else would
    // hide the misconfiguration behind a signature nobody asked for.
    if (!readWhole(config.pkcs12FilePath, pkcs12)) {
      error = pdfsignertext::kUnreadablePkcs12;
      signinglog::log(signinglog::kWarn, error, kCategory);
      return nullptr;
    }
    req.pkcs12_data = pkcs12.empty() ? nullptr : pkcs12.data();
    req.pkcs12_len = pkcs12.size();
    // An empty password is passed as empty text, not as null, unlike the options that go through
    // textOrNull.
    req.pkcs12_password = config.pkcs12Password.c_str();
  }

  // Only these two spellings select SHA-384. Anything else, including an empty name or "Sha384",
  // signs with SHA-512.
  req.hash_alg = (config.digestAlgorithm == "SHA384" || config.digestAlgorithm == "sha384") ? VPC_HASH_SHA384
                                                                                            : VPC_HASH_SHA512;
  req.reason = textOrNull(config.reason);

  // One source per slot: the page's service with the page's credentials,
  // or the administrator's with the administrator's.
  const bool pageService = !config.timestampProviderUrl.empty();
  const std::string& tsaUrl = pageService ? config.timestampProviderUrl : config.tspUrl;
  const std::string& tsaUser = pageService ? config.timestampProviderUser : config.tspUser;
  const std::string& tsaPassword = pageService ? config.timestampProviderPassword : config.tspPassword;
  req.tsa[0].url = textOrNull(tsaUrl);
  req.tsa[0].user = textOrNull(tsaUser);
  req.tsa[0].password = textOrNull(tsaPassword);
  req.timeout_secs = 15;
  // The administrator's URL counts as chosen too: level 0 with no flags but with tspUrl set gives
  // B-T.
  req.level = libraryLevelFor(config, !tsaUrl.empty());

  // For the "field" type the name is passed even when empty, as empty text. For other types an
  // empty name leaves the pointer null.
  if (config.widgetType == "field" || !config.fieldName.empty()) req.field_name = config.fieldName.c_str();
  req.anchor_text = textOrNull(config.text);
  req.anchor_gap_x = static_cast<float>(config.gapX);
  req.anchor_gap_y = static_cast<float>(config.gapY);

  // Lives at function level for the same reason as pkcs12: the record points into it until the
  // signature is done.
  std::vector<uint8_t> image;
  // Both sides must be positive. With 200 by 0 the widget stays zeroed and invisible, and the
  // image is not decoded.
  if (config.width > 0 && config.height > 0) {
    req.widget.visible = 1;
    req.widget.x = static_cast<float>(config.x);
    req.widget.y = static_cast<float>(config.y);
    req.widget.width = static_cast<float>(config.width);
    req.widget.height = static_cast<float>(config.height);
    // A negative page becomes 1, while 0 passes through unchanged.
    req.widget.page = pageForRecord(config.page);
    if (!config.b64Image.empty()) {
      base64Decode(config.b64Image, image);
      req.widget.image_kind = VPC_IMAGE_JPEG;
      // An image that decodes to nothing is passed as null with length 0 rather than failing the
      // signature here.
      req.widget.image_data = image.empty() ? nullptr : image.data();
      req.widget.image_len = image.size();
    }
  }
  req.widget.rotation = -1;

  std::vector<VpcTextLine> lines;
  if (!config.customText.empty()) {
    // Sized once before data() is taken; growing the vector later would leave text_lines dangling.
    // The line texts are borrowed from config.customText.
    lines.resize(config.customText.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      std::memset(&lines[i], 0, sizeof lines[i]);
      lines[i].text = config.customText[i].text.c_str();
      lines[i].font_size = static_cast<float>(config.customText[i].fontSize);
    }
    req.widget.text_lines = lines.data();
    req.widget.text_line_count = lines.size();
  }

  // Marked present only when both parts are there; one part alone is still pointed to but leaves
  // the flag at 0.
  req.biometric.present = (!config.b64PublicBioData.empty() && !config.b64PrivateBioData.empty()) ? 1 : 0;
  req.biometric.public_part = textOrNull(config.b64PublicBioData);
  req.biometric.private_part = textOrNull(config.b64PrivateBioData);
  req.anchor_above = 1;

  signinglog::log(signinglog::kDebug, "Calling vpc_sign (VelmoraPadesCore)...", kCategory);

  const bool watch = !config.certificateFingerprint.empty();
  if (watch) {
    // An earlier monitor must be joined first, since assigning to a joinable std::thread
    // terminates the process. Clearing stop comes after that join, or the old thread might miss
    // its signal, and before the new thread starts, or that one could see the stale true.
    StopCredentialDialogMonitor();
    stop.store(false);
    monitor = std::thread([this] { RunCredentialDialogMonitor(stop); });
  }

  // The deleter lets the library free what it placed in the record and then frees the record
  // itself, so the early returns below release it as well. Error text must be copied out before
  // that happens.
  std::shared_ptr<VpcSignResult> res(new VpcSignResult, [](VpcSignResult* r) {
    vpc_free_sign_result(r);
    delete r;
  });
  // Must precede vpc_sign, so that the checks below and the deleter find null pointers in fields
  // the library did not fill.
  std::memset(res.get(), 0, sizeof *res);
  const auto started = std::chrono::steady_clock::now();
  const int32_t rc = vpc_sign(&req, res.get());
  const auto ended = std::chrono::steady_clock::now();
  // Only signals the monitor; the join happens in the destructor or before the next monitor
  // starts.
  if (watch) stop.exchange(true);

  // Both the return code and the code in the result must report success. Without a library message
  // the error is built from rc, as in "vpc_sign failed (code 7)".
  if (rc != 0 || res->code != VPC_OK) {
    error = res->message ? std::string(res->message) : "vpc_sign failed (code " + std::to_string(rc) + ")";
    signinglog::log(signinglog::kError, "vpc_sign error: " + logSafe(error), kCategory);
    return nullptr;
  }
  // Success without output counts as a failure, so a non-null return guarantees callers a PDF of
  // at least one byte.
  if (!res->pdf || res->pdf_len == 0) {
    error = pdfsignertext::kOkWithoutPdf;
    signinglog::log(signinglog::kError, error, kCategory);
    return nullptr;
  }
  // Truncated to whole milliseconds: 1234.9 ms is logged as 1234. The level logged with it is the
  // one in the result, not the one requested.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(ended - started).count();
  signinglog::log(signinglog::kInfo,
                  "Firma PDF correcta! (Tiempo: " + std::to_string(ms) + " ms, nivel: " +
                      signatureLevelName(res->level) + ")",
                  kCategory);
  return res;
}

std::string PDFSigner::GetAvailableCertificates() {
  signinglog::log(signinglog::kDebug, "GetAvailableCertificates() called", kCategory);
  // The ordered variant writes keys in insertion order: certificates, count, success and, after a
  // failure, message.
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  nlohmann::ordered_json certificates = nlohmann::ordered_json::array();

  VpcCertList list;
  std::memset(&list, 0, sizeof list);
  const int32_t rc = vpc_list_windows_certificates(&list);
  const bool ok = rc == 0 && list.code == VPC_OK;
  std::string message;
  if (!ok) {
    // The log line and the reply treat a missing message differently: the log says "unknown
    // error", while the reply gets a text with the return code.
    message = list.message ? std::string(list.message) : std::string();
    signinglog::log(signinglog::kError,
                    "vpc_list_windows_certificates failed: " + (list.message ? message : std::string("unknown error")),
                    kCategory);
    if (message.empty()) message = "vpc_list_windows_certificates failed (code " + std::to_string(rc) + ")";
  } else if (list.entries) {
    auto text = [](const char* s) { return s ? std::string(s) : std::string(); };
    for (uint64_t i = 0; i < list.count; ++i) {
      const VpcCertEntry& e = list.entries[i];
      nlohmann::ordered_json item = nlohmann::ordered_json::object();
      item["index"] = i;
      item["subject"] = text(e.subject);
      item["issuer"] = text(e.issuer);
      // This field and friendlyName are left empty for every entry, as nothing is read from the
      // library for them; the keys stay so that the shape is constant.
      item["serialNumber"] = "";
      item["fingerprint"] = text(e.thumbprint);
      item["validFrom"] = text(e.valid_from);
      item["validTo"] = text(e.valid_to);
      item["friendlyName"] = "";
      certificates.push_back(std::move(item));
    }
  }
  // Runs after success and failure alike, and only once the entries and the message have been
  // copied into strings of our own.
  vpc_free_cert_list(&list);

  // Counted before the array is moved into doc, which leaves certificates without its entries.
  const size_t count = certificates.size();
  doc["certificates"] = std::move(certificates);
  doc["count"] = count;
  doc["success"] = ok;
  if (!ok) doc["message"] = message;
  signinglog::log(signinglog::kDebug, "GetAvailableCertificates() done. Found: " + std::to_string(count), kCategory);
  // Certificate names from the store need not be valid UTF-8.
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tavora
