#pragma once
// The administrator's signing material and services from the Signature
// section of settings.json, copied into each signature's configuration, and
// the small URL and text checks used around signing.

#include <cstdint>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "host/server/json_readers.h"
#include "host/server/pdf_signer_adapter.h"

namespace tavora {

// Scheme "://" host, plus ":" port when it is not the scheme's default, all
// lower case; "" for anything that is not an http or https URL.
std::string normalizeOrigin(const std::string& url);

// No byte below 0x20 and none equal to 0x7F; bytes above 0x7F pass.
bool isPrintableAscii(const std::string& text);

// Keeps bytes 0x20..0x7E, writes "?" for any other, stops after 300 bytes.
std::string sanitizeParserMessage(const std::string& text);

// settings.json starts with a UTF-16 byte-order mark.
bool startsWithUtf16Bom(const std::string& content);

namespace settingstext {
inline constexpr const char* kLoading = "Cargando overrides desde settings.json";
inline constexpr const char* kUtf16 =
    "settings.json esta guardado en UTF-16 y debe estar en UTF-8; se ignoran overrides (guárdelo como UTF-8 sin BOM)";
inline constexpr const char* kMalformed = "settings.json malformado; se ignoran overrides. Detalle: ";
inline constexpr const char* kNotObject =
    "settings.json no es un objeto JSON (debe empezar por '{'); se ignoran overrides";
inline constexpr const char* kPathOverride = "Override PKCS12FilePath desde settings.json: ";
inline constexpr const char* kPasswordOverride = "Override PKCS12Password desde settings.json";
}  // namespace settingstext

// What one look at settings.json found.
struct SettingsFileState {
  enum class Kind { Missing, Untrusted, Trusted } kind = Kind::Missing;
  bool readOk = false;  // Trusted: the content was read whole
  std::string content;  // Trusted: the bytes read
  std::string untrustedDetail;  // Untrusted: the reason given, when not the owner's text
};

// Where settings.json is, and what the trusted read finds there now.
std::string settingsFileLocation();
SettingsFileState readSettingsFileState();

// A PKCS12FilePath as given in settings.json, resolved against the folder of
// the settings file: "/..." stays, anything else is taken relative to it.
std::string resolvePkcs12Path(const std::string& pathInSettings, const std::string& settingsFile);

// The parsed file, kept per version. The trusted read hands over the bytes
// it checked, so a version is told by its content: the file is parsed (and
// its warnings logged) once per change of content.
class OverridesCache {
 public:
  void apply(SignerConfig& config, const SettingsFileState& file, const std::string& settingsPath);

 private:
  std::mutex mutex_;
  bool loaded_ = false;
  std::string path_;  // the settings file may be another one next time
  bool readOk_ = false;
  std::string content_;
  nlohmann::json document_;
};

// Sets pkcs12FilePath, pkcs12Password, tsp* and ocsp* from settings.json.
void applySettingsOverrides(SignerConfig& config);

}  // namespace tavora
