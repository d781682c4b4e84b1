// A message's JSON text through what the router reads of it before any
// command runs: the parser, the member readers, the signing request and the
// signer's settings built from it, and a reply carrying the request's "id".
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "host/server/json_readers.h"
#include "host/server/logging_commands.h"
#include "host/server/message_parse.h"
#include "host/server/message_router.h"
#include "host/server/pdf_signer.h"
#include "host/server/pdf_signer_adapter.h"
#include "host/server/signing_commands.h"

using nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavora::ParsedMessage m = tavora::parseMessage(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m.ok) {
    (void)json({{"type", "error"}, {"message", m.error}}).dump();
    return 0;
  }
  const json& request = m.value;
  if (!request.is_object()) return 0;
  (void)tavora::jsonStringOr(request, "type");
  (void)tavora::jsonIntOr(request, "count", 10);
  (void)tavora::jsonBoolOr(request, "enabled");
  (void)tavora::jsonObjectOr(request, "config");
  // A wrongly typed "lines" raises the library's type error on purpose;
  // the server turns it into an error reply, and so does this.
  try {
    (void)tavora::recentLogLineCount(request);
  } catch (const nlohmann::json::type_error& e) {
    (void)tavora::makeErrorReply(request, e.what()).dump(-1, ' ', false, json::error_handler_t::replace);
  }
  tavora::SignRequest sign = tavora::readSignRequest(request);
  const tavora::SignerConfig config = tavora::buildSignerConfig(std::move(sign));
  (void)tavora::libraryLevelFor(config, false);
  (void)tavora::libraryLevelFor(config, true);
  (void)tavora::makeErrorReply(request, "x").dump(-1, ' ', false, json::error_handler_t::replace);
  (void)tavora::makeSuccessReply(request, "r", json::object()).dump(-1, ' ', false, json::error_handler_t::replace);
  return 0;
}
