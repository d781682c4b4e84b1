/*
 * Answers the server's questions about allowed origins, the configured certificate and the TLS key
 * folders. Both settings readers go through trustedSettings, so one rule decides when the file
 * counts. A missing or wrongly typed member is treated as absent and raises no error.
 */
#include "host/server/server_settings.h"

#include "host/data_dir.h"
#include "host/platform/locations.h"
#include "host/server/http_endpoint.h"

namespace tavora {

using nlohmann::json;

namespace {

// The trusted document, or null when settings.json may not be used.
json trustedSettings() {
  SettingsRead s = readSettings();
  if (!s.trusted || !s.readOk || !s.parsed || !s.document.is_object()) return nullptr;
  return std::move(s.document);
}

}  // namespace

std::vector<std::string> readAllowedOrigins() {
  std::vector<std::string> out;
  const json doc = trustedSettings();
  if (!doc.is_object()) return out;
  auto server = doc.find("Server");
  if (server == doc.end() || !server->is_object()) return out;
  auto origins = server->find("AllowedOrigins");
  if (origins == server->end() || !origins->is_array()) return out;
  // Unusable entries are skipped one by one, so a bad one does not cost its neighbours.
  for (const json& o : *origins) {
    if (!o.is_string()) continue;
    std::string c = canonicalOrigin(o.get<std::string>());
    if (!c.empty()) out.push_back(std::move(c));
  }
  return out;
}

bool settingsHasPkcs12Certificate() {
  const json doc = trustedSettings();
  if (!doc.is_object()) return false;
  auto sig = doc.find("Signature");
  if (sig == doc.end() || !sig->is_object()) return false;
  auto cert = sig->find("Certificate");
  if (cert == sig->end() || !cert->is_object()) return false;
  auto path = cert->find("PKCS12FilePath");
  // Tells that a path is set, not that a file exists there.
  return path != cert->end() && path->is_string() && !path->get<std::string>().empty();
}

std::vector<std::string> tlsKeyFolders() {
  return {platform::dataDirectory() + "/Keys", platform::userKeysFolder()};
}

}  // namespace tavora
