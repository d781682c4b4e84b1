// Signing commands (signPDF, getAvailableCertificates) run under
// signingMutex; their rows are added here.

#include "host/server/signing_commands.h"

#include "host/server/json_readers.h"
#include "host/server/message_router.h"
#include "host/string_util.h"

namespace tavora {

using nlohmann::json;

namespace {

// Writes the target only when the member converts, so the value it already had serves as the
// default: a fontSize of "big" leaves 12.
void readNumber(const json& object, const char* key, int32_t& target) {
  auto it = object.find(key);
  int32_t v = 0;
  if (it != object.end() && jsonNumberToInt32(*it, v)) target = v;
}

void readString(const json& object, const char* key, std::string& target) {
  auto it = object.find(key);
  if (it != object.end() && it->is_string()) target = it->get<std::string>();
}

// The member "config" when it is an object, else the request itself.
template <class Json>
Json& parameterSource(Json& request) {
  // A request of another shape comes back unchanged, which is why documentMember tests for an
  // object again.
  if (request.is_object()) {
    auto config = request.find("config");
    if (config != request.end() && config->is_object()) return *config;
  }
  return request;
}

// The document's member as the handler reads it: "b64PDFContent" of the
// parameter source, when it is a string.
template <class Json>
Json* documentMember(Json& request) {
  // Gives a pointer into the request, not a copy. This lets readSignRequest move the text out and
  // isSignPdfDocumentMember compare addresses.
  Json& p = parameterSource(request);
  if (!p.is_object()) return nullptr;
  auto doc = p.find("b64PDFContent");
  return doc != p.end() && doc->is_string() ? &*doc : nullptr;
}

// Everything but the document, which r already holds.
void readParameters(const json& p, SignRequest& r) {
  r.level = jsonIntOr(p, "level", 2);
  r.certificateFingerprint = jsonStringOr(p, "certificateFingerprint");
  r.reason = jsonStringOr(p, "reason");
  r.timestampProviderUrl = jsonStringOr(p, "timestampProviderUrl");
  // The second name is read only when the first is missing or empty.
  if (r.timestampProviderUrl.empty()) r.timestampProviderUrl = jsonStringOr(p, "timestampServer");
  r.timestampProviderUser = jsonStringOr(p, "timestampProviderUser");
  r.timestampProviderPassword = jsonStringOr(p, "timestampProviderPassword");

  const json& options = jsonObjectOr(p, "options").is_object() ? jsonObjectOr(p, "options") : p;
  // Either place can switch the flag on: false in "options" does not cancel a true beside it.
  r.includeOCSP = jsonBoolOr(options, "includeOCSP") || jsonBoolOr(p, "includeOCSP");
  r.includeTimestamp = jsonBoolOr(options, "includeTimestamp") || jsonBoolOr(p, "includeTimestamp");

  const json& w = jsonObjectOr(p, "widget");
  if (w.is_object()) {
    r.page = jsonIntOr(w, "page", 1);
    r.x = jsonIntOr(w, "x", 0);
    r.y = jsonIntOr(w, "y", 0);
    r.width = jsonIntOr(w, "width", 0);
    r.height = jsonIntOr(w, "height", 0);
    readString(w, "type", r.widgetType);
    readString(w, "text", r.text);
    readString(w, "fieldName", r.fieldName);
    r.b64Image = jsonStringOr(w, "b64Image");
    readNumber(w, "gapX", r.gapX);
    readNumber(w, "gapY", r.gapY);
    auto lines = w.find("customText");
    if (lines != w.end() && lines->is_array()) {
      for (const auto& element : *lines) {
        // Elements that are not objects are skipped, but an object without "text" still adds an
        // empty line at size 12.
        if (!element.is_object()) continue;
        CustomTextLine line;
        readString(element, "text", line.text);
        readNumber(element, "fontSize", line.fontSize);
        r.customText.push_back(std::move(line));
      }
    }
  }
  r.b64PrivateBioData = jsonStringOr(p, "b64PrivateBioData");
  r.b64PublicBioData = jsonStringOr(p, "b64PublicBioData");
}

// With parts given, a document the signer still holds goes there and the
// reply's "signedPDF" stays empty for the caller to fill on the wire.
json signWith(IPdfSigner& signer, const json& request, SignRequest params, LargeParts* parts) {
  // Catches an absent document as well as an empty one, before the signer is called.
  if (params.b64PDFContent.empty()) return makeErrorReply(request, signingtext::kNoPdfContent);
  SignResult result = signer.signPdf(std::move(params));
  if (!result.ok) return makeErrorReply(request, result.error.empty() ? signingtext::kSignFailed : result.error);
  std::string signedPdf;
  // A held document goes to the attachment and leaves signedPdf empty. Without parts, or with
  // nothing held, the base64 text travels inside the reply.
  if (parts && result.pdfBytes.isHeld()) parts->attachment = result.pdfBytes.takeHeld();
  else signedPdf = result.pdfBytes.takeBase64();
  json data = json::object();
  data["success"] = true;
  data["signedPDF"] = std::move(signedPdf);
  data["message"] = signingtext::kSigned;
  json reply = json::object();
  copyRequestId(reply, request);
  reply["type"] = "signPDFResponse";
  reply["data"] = std::move(data);
  return reply;
}

}  // namespace

SignRequest readSignRequest(const json& request) {
  const json& p = parameterSource(request);
  SignRequest r;
  if (const json* doc = documentMember(request)) r.b64PDFContent = doc->get<std::string>();
  // Without a document signWith answers with an error, so the other parameters are left at their
  // defaults.
  if (!r.b64PDFContent.empty()) readParameters(p, r);
  return r;
}

SignRequest readSignRequest(json&& request, LargeParts* parts) {
  json& p = parameterSource(request);
  SignRequest r;
  // A document in parts wins over one in the request. pdfContentDecoded marks it as bytes instead
  // of base64, and clearing hasDocument keeps the emptied string from being taken twice.
  if (parts && parts->hasDocument) {
    r.b64PDFContent = std::move(parts->document);
    r.pdfContentDecoded = true;
    parts->hasDocument = false;
  } else if (json* doc = documentMember(request)) {
    // Moves the string's contents but leaves the member in place, so p stays valid for
    // readParameters.
    r.b64PDFContent = std::move(doc->get_ref<std::string&>());
  }
  if (!r.b64PDFContent.empty()) readParameters(p, r);
  return r;
}

// Copies the document out of the request and, having no parts, returns the signed one inside the
// reply.
json handleSignPDF(IPdfSigner& signer, const json& request) {
  return signWith(signer, request, readSignRequest(request), nullptr);
}

json handleSignPDF(IPdfSigner& signer, json&& request, LargeParts* parts) {
  SignRequest params = readSignRequest(std::move(request), parts);  // takes the document, leaves the rest
  // The request is still readable here, because the reader took at most one string from it; the
  // reply needs its id.
  return signWith(signer, request, std::move(params), parts);
}

json* signPdfDocumentMember(json& request) { return documentMember(request); }

// Compares addresses, not text, so member must be a reference into this request and not a copy.
// When "config" is an object, a "b64PDFContent" beside it does not match, even with equal content.
bool isSignPdfDocumentMember(const json& request, const json& member) {
  if (!request.is_object()) return false;
  auto type = request.find("type");
  if (type == request.end() || !type->is_string() || type->get_ref<const std::string&>() != "signPDF") return false;
  return documentMember(request) == &member;
}

json handleGetAvailableCertificates(IPdfSigner& signer, const json& request) {
  CertificateListing listing = signer.listCertificates();
  json certificates = json::array();
  for (size_t i = 0; i < listing.certificates.size(); ++i) {
    const CertificateInfo& c = listing.certificates[i];
    certificates.push_back({{"index", i},
                            {"subject", c.subject},
                            {"issuer", c.issuer},
                            {"serialNumber", c.serialNumber},
                            {"validFrom", c.validFrom},
                            {"validTo", c.validTo},
                            {"fingerprint", c.fingerprint},
                            {"friendlyName", ""}});
  }
  // The count must be taken before the array is moved into data below.
  json data = {{"success", listing.success}, {"count", certificates.size()}};
  // The message appears only on failure, while "certificates" is present either way, possibly
  // empty.
  if (!listing.success) data["message"] = listing.message;
  data["certificates"] = std::move(certificates);
  json reply = json::object();
  copyRequestId(reply, request);
  reply["type"] = "getAvailableCertificatesResponse";
  reply["data"] = std::move(data);
  return reply;
}

// Each handler keeps its own shared_ptr, so the signer lives as long as the rows do. signPDF has
// two handlers: one copies from a const request, the other consumes the request and can use parts.
// Both commands take the signing lock.
void registerSigningCommands(CommandTable& table, std::shared_ptr<IPdfSigner> signer) {
  table.add("signPDF", {CommandLock::signing, false,
                        [signer](MessageRouter&, const json& request) { return handleSignPDF(*signer, request); },
                        [signer](MessageRouter&, json&& request, LargeParts* parts) {
                          return handleSignPDF(*signer, std::move(request), parts);
                        }});
  table.add("getAvailableCertificates",
            {CommandLock::signing, false, [signer](MessageRouter&, const json& request) {
               return handleGetAvailableCertificates(*signer, request);
             }});
}

// One adapter serves both rows.
void registerSigningCommands(CommandTable& table) {
  registerSigningCommands(table, std::make_shared<PdfSignerAdapter>());
}

}  // namespace tavora
