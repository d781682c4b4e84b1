// Settings commands; their rows are added here.

#include "host/server/settings_commands.h"

#include <fstream>

#include "host/hostlog.h"
#include "host/platform/desktop_open.h"
#include "host/server/json_readers.h"
#include "host/server/message_router.h"
#include "host/server/signing_overrides.h"

namespace tavora {

using nlohmann::json;

// The mask has a fixed length, so the reply does not give away how long the secret is.
std::string maskSecret(const std::string& secret) { return secret.empty() ? std::string() : "********"; }

// "exists" turns true only after the file parsed as an object; an untrusted, unreadable, empty or
// malformed file is answered with false, though it may be on disk.
json buildEffectiveSettings() {
  const std::string path = settingsFileLocation();
  json doc = {{"path", path}, {"exists", false}};
  const SettingsFileState file = readSettingsFileState();
  if (file.kind == SettingsFileState::Kind::Missing) return doc;
  if (file.kind == SettingsFileState::Kind::Untrusted) {
    doc["untrusted"] = true;
    // Set for an untrusted file as well, so that "malformedDetail" comes with "malformed" in each
    // failing case.
    doc["malformed"] = true;
    doc["malformedDetail"] = file.untrustedDetail.empty() ? std::string(settingscmdtext::kUntrusted) : file.untrustedDetail;
    return doc;
  }
  if (!file.readOk || file.content.empty()) return doc;
  // Tested before parsing, so the user is told about the encoding instead of getting a syntax
  // error.
  if (startsWithUtf16Bom(file.content)) {
    doc["malformed"] = true;
    doc["malformedDetail"] = settingscmdtext::kUtf16;
    return doc;
  }
  json parsed;
  try {
    // No callback, exceptions on, comments refused.
    parsed = json::parse(file.content, nullptr, true, false);
  } catch (const json::exception& e) {
    // Out-of-range numbers included: the file is reported, never the command failed.
    doc["malformed"] = true;
    // The parser's message can quote bytes of the file, so it is cut down to short ASCII before it
    // enters the reply.
    doc["malformedDetail"] = sanitizeParserMessage(e.what());
    return doc;
  }
  if (!parsed.is_object()) {
    doc["malformed"] = true;
    doc["malformedDetail"] = settingscmdtext::kNotObject;
    return doc;
  }
  doc["exists"] = true;
  // These references may point into parsed, which must outlive them. The lookups are chained
  // without checks and rely on the readers to cope with an absent section.
  const json& signature = jsonObjectOr(parsed, "Signature");
  const json& certificate = jsonObjectOr(signature, "Certificate");
  const json& tsp = jsonObjectOr(signature, "TSP");
  const json& ocsp = jsonObjectOr(signature, "OCSP");
  doc["certificate"] = {{"pkcs12FilePath", jsonStringOr(certificate, "PKCS12FilePath")},
                        {"pkcs12Password", maskSecret(jsonStringOr(certificate, "PKCS12Password"))}};
  doc["tsa"] = {{"url", jsonStringOr(tsp, "Url")},
                {"user", jsonStringOr(tsp, "User")},
                {"password", maskSecret(jsonStringOr(tsp, "Password"))}};
  doc["ocsp"] = {{"url", jsonStringOr(ocsp, "Url")},
                 {"user", jsonStringOr(ocsp, "User")},
                 {"password", maskSecret(jsonStringOr(ocsp, "Password"))}};
  return doc;
}

namespace {

json effectiveSettingsReply(const json& request) {
  json reply = json::object();
  copyRequestId(reply, request);
  reply["type"] = "effectiveSettings";
  reply["data"] = buildEffectiveSettings();
  return reply;
}

json getEffectiveSettings(MessageRouter&, const json& request) { return effectiveSettingsReply(request); }

// There is no cached copy to drop here: the reply is built from a new read, so this differs from
// getEffectiveSettings by its log line alone.
json reloadSettings(MessageRouter&, const json& request) {
  hostlog::write("INFO", "Settings", settingscmdtext::kReload);
  return effectiveSettingsReply(request);
}

json openSettingsFile(MessageRouter&, const json& request) {
  const std::string path = settingsFileLocation();
  // Tests that the file opens for reading; one that cannot be read counts as absent, and its
  // folder is opened instead.
  const bool exists = std::ifstream(path).is_open();
  const auto slash = path.rfind('/');
  // "/etc/x/settings.json" gives "/etc/x"; "/settings.json" or a path without a slash gives "/".
  const std::string folder = slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
  const bool ok = platform::openWithDesktop(exists ? path : folder);
  json data = {{"success", ok}, {"opened", ok ? (exists ? "file" : "folder") : "none"}, {"exists", exists}};
  return makeSuccessReply(request, "openSettingsFileResponse", std::move(data));
}

}  // namespace

void registerSettingsCommands(CommandTable& table) {
  table.add("getEffectiveSettings", {CommandLock::router, false, getEffectiveSettings});
  table.add("reloadSettings", {CommandLock::router, false, reloadSettings});
  table.add("openSettingsFile", {CommandLock::router, false, openSettingsFile});
}

}  // namespace tavora
