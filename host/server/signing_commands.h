#pragma once
// signPDF and getAvailableCertificates: from the page's JSON to the signer
// and back.

#include <memory>

#include <nlohmann/json.hpp>

#include "host/server/pdf_signer_adapter.h"
#include "host/server/sign_request.h"

namespace tavora {

class CommandTable;

namespace signingtext {
inline constexpr const char* kNoPdfContent = "No se proporcionó contenido PDF en b64PDFContent";
inline constexpr const char* kSignFailed = "Error al firmar PDF";
inline constexpr const char* kSigned = "PDF firmado correctamente";
}  // namespace signingtext

// The parameters of a signPDF request: from its "config" object when it has
// one, else from the request itself. b64PDFContent may come back empty.
SignRequest readSignRequest(const nlohmann::json& request);
// The same taking the document's text out of the request instead of
// copying it; the rest of the request stays. A document decoded on the way
// in is taken from parts instead.
SignRequest readSignRequest(nlohmann::json&& request, LargeParts* parts = nullptr);

nlohmann::json handleSignPDF(IPdfSigner& signer, const nlohmann::json& request);
// With parts given, a document the signer still holds is left there and
// the reply's "signedPDF" is empty, for the caller to write out.
nlohmann::json handleSignPDF(IPdfSigner& signer, nlohmann::json&& request, LargeParts* parts = nullptr);
// The string member that the signPDF handler reads the document from, or
// null when there is none.
nlohmann::json* signPdfDocumentMember(nlohmann::json& request);
// Whether member, a value inside request, is the very member that the
// signPDF handler would read the document from. Any request may be asked,
// whatever its shape or its "type".
bool isSignPdfDocumentMember(const nlohmann::json& request, const nlohmann::json& member);
nlohmann::json handleGetAvailableCertificates(IPdfSigner& signer, const nlohmann::json& request);

// The two rows, served by the given signer.
void registerSigningCommands(CommandTable& table, std::shared_ptr<IPdfSigner> signer);

}  // namespace tavora
