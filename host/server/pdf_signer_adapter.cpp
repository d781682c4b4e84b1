/*
 * Turns a page's signing request into a signer configuration, adds the settings overrides and runs
 * a signer that lives for that one call. Exceptions from the signer become failed results, so the
 * caller sees one form of failure. The certificate listing makes a round trip through the signer's
 * JSON text and is parsed back here. DocumentBytes carries the signed document onwards as raw
 * bytes, as base64 or as a share in the library's result, and converts only when asked.
 */
#include "host/server/pdf_signer_adapter.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "host/server/pdf_signer.h"
#include "host/server/signing_log.h"
#include "host/server/signing_overrides.h"
#include "host/string_util.h"

namespace tavora {

namespace {

bool acceptableTimestampUrl(const std::string& url) {
  // Read as unsigned char, because a signed byte of 0x80 or more would be negative and fall under
  // the control character test.
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7F) return false;
  const std::string origin = normalizeOrigin(url);
  // rfind with position 0 is a prefix test: the scheme must open the normalized origin, not merely
  // occur in it.
  return origin.rfind("http://", 0) == 0 || origin.rfind("https://", 0) == 0;
}

}  // namespace

std::string DocumentBytes::bytes() const {
  if (owner_) return std::string(reinterpret_cast<const char*>(data_), size_);
  return base64_ ? base64Decode(text_) : text_;
}

Base64Attachment DocumentBytes::takeHeld() {
  Base64Attachment out{std::move(owner_), data_, size_};
  owner_.reset();
  data_ = nullptr;
  // empty() looks at the size and not at the owner, so without this reset a handed-over document
  // would still count as present.
  size_ = 0;
  return out;
}

std::string DocumentBytes::takeBase64() {
  if (owner_) {
    // Held bytes cannot be encoded in place, so this form needs a new text; the library's result
    // is released on return if this was its last holder.
    Base64Attachment held = takeHeld();
    return base64Encode(held.data, held.size);
  }
  std::string out = std::move(text_);
  // A moved-from string has an unspecified value, so it is cleared to make the object really
  // empty.
  text_.clear();
  if (!base64_) base64EncodeInPlace(out);
  base64_ = false;
  return out;
}

SignerConfig buildSignerConfig(SignRequest&& request) {
  SignerConfig config;
  // The large texts are moved and the small ones copied, so the fields tested further down are
  // still intact in request.
  config.b64PDFContent = std::move(request.b64PDFContent);
  config.pdfContentDecoded = request.pdfContentDecoded;
  config.certificateFingerprint = request.certificateFingerprint;
  config.level = request.level;
  config.digestAlgorithm = request.digestAlgorithm;
  config.reason = request.reason;

  if (!request.timestampProviderUrl.empty()) {
    const bool urlOk = acceptableTimestampUrl(request.timestampProviderUrl);
    const bool credentialsOk =
        isPrintableAscii(request.timestampProviderUser) && isPrintableAscii(request.timestampProviderPassword);
    // The service is taken or dropped as a whole: one bad character in the user name discards the
    // URL and the password too.
    if (urlOk && credentialsOk) {
      config.timestampProviderUrl = request.timestampProviderUrl;
      config.timestampProviderUser = request.timestampProviderUser;
      config.timestampProviderPassword = request.timestampProviderPassword;
    } else {
      signinglog::log(signinglog::kWarn, urlOk ? signertext::kBadTsaCredentials : signertext::kBadTsaUrl,
                      "Settings");
    }
  }
  config.includeTimestamp = request.includeTimestamp || !request.timestampProviderUrl.empty();
  config.includeOCSP = request.includeOCSP;

  config.widgetType = request.widgetType;
  // A size without a type means a fixed widget: 200 by 50 becomes "fixed", while 200 by 0 stays
  // without a type, and then position, text, image and field name are all left out.
  if (config.widgetType.empty() && request.width > 0 && request.height > 0) config.widgetType = "fixed";
  if (!config.widgetType.empty()) {
    config.width = request.width;
    config.height = request.height;
    config.x = request.x;
    config.y = request.y;
    config.page = request.page;
    config.text = request.text;
    config.gapX = request.gapX;
    config.gapY = request.gapY;
    config.b64Image = std::move(request.b64Image);
    config.fieldName = request.fieldName;
    config.customText = request.customText;
  }

  config.b64PrivateBioData = std::move(request.b64PrivateBioData);
  config.b64PublicBioData = std::move(request.b64PublicBioData);
  return config;
}

SignResult PdfSignerAdapter::signPdf(SignRequest request) {
  SignResult result;
  SignerConfig config = buildSignerConfig(std::move(request));
  applySettingsOverrides(config);
  try {
    DocumentBytes bytes;
    std::string error;
    bool ok = false;
    {
      // The inner scope ends the signer, and with it the monitor thread, before the result is
      // filled. Held bytes outlive it because they belong to the shared library result.
      PDFSigner signer;
      ok = signer.SignPDFFromConfig(std::move(config), bytes, error);
    }
    if (ok) {
      result.ok = true;
      result.pdfBytes = std::move(bytes);
    } else {
      result.error = std::move(error);
    }
  } catch (const std::exception& e) {
    // Starts again from a fresh result, so nothing set before the exception remains beside the
    // error.
    result = SignResult{};
    result.error = std::string(signertext::kSignerException) + e.what();
  }
  return result;
}

CertificateListing parseCertificateListText(const std::string& text) {
  CertificateListing listing;
  // Parsing without exceptions: bad text gives a discarded value, which ends in the default
  // listing, successful and empty.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return listing;
  // A listing the library refused says so; anything else counts as success.
  auto success = doc.find("success");
  if (success != doc.end() && success->is_boolean() && !success->get<bool>()) {
    listing.success = false;
    auto message = doc.find("message");
    if (message != doc.end() && message->is_string()) listing.message = message->get<std::string>();
  }
  auto certs = doc.find("certificates");
  if (certs == doc.end() || !certs->is_array()) return listing;
  // The order must match the members of CertificateInfo, because the values are passed on by
  // position below.
  static const char* const kNames[] = {"subject", "issuer", "fingerprint", "serialNumber", "validFrom", "validTo"};
  for (const auto& element : *certs) {
    if (!element.is_object()) break;
    std::string values[6];
    bool good = true;
    for (int i = 0; i < 6 && good; ++i) {
      auto it = element.find(kNames[i]);
      // A missing key leaves an empty text and the entry is kept; a value of another type rejects
      // it.
      if (it == element.end()) continue;
      if (!it->is_string()) good = false;
      else values[i] = it->get<std::string>();
    }
    // Entries read so far are kept. If the second of three has a number as its issuer, the listing
    // holds only the first.
    if (!good) break;
    listing.certificates.push_back({values[0], values[1], values[2], values[3], values[4], values[5]});
  }
  return listing;
}

CertificateListing PdfSignerAdapter::listCertificates() {
  std::string text;
  try {
    PDFSigner signer;
    text = signer.GetAvailableCertificates();
  } catch (const std::exception& e) {
    // A refusal by the library arrives as "success": false inside the text; this branch gives
    // exceptions the same form.
    CertificateListing failed;
    failed.success = false;
    failed.message = std::string(signertext::kSignerException) + e.what();
    return failed;
  }
  return parseCertificateListText(text);
}

}  // namespace tavora
