/*
 * Lays certificate and service values from settings.json over a SignerConfig, with helpers for
 * URLs, paths and parser messages. applySettingsOverrides fetches the file state on each call and
 * gives it to one process-wide OverridesCache. The cache parses again only when path, read result
 * or content changed, then copies non-empty values over the config. Its mutex is held throughout
 * apply, so concurrent signatures can share the parsed document.
 */
#include "host/server/signing_overrides.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>

#include "host/server/signing_log.h"
#include "host/string_util.h"

namespace tavora {

using nlohmann::json;

namespace {

constexpr const char* kCategory = "Settings";

struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// libcurl allocates the texts of curl_url_get, so they must go back through curl_free.
struct CurlStrFree {
  void operator()(char* s) const { curl_free(s); }
};
using CurlText = std::unique_ptr<char, CurlStrFree>;

// Null stands for an absent part as well as for a failure.
CurlText urlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK) return CurlText(nullptr);
  return CurlText(out);
}

std::string lower(std::string s) {
  // The cast matters: tolower is undefined for negative char values.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string normalizeOrigin(const std::string& url) {
  // libcurl reads a C string and would silently ignore whatever follows an embedded null.
  if (url.empty() || url.find('\0') != std::string::npos) return {};
  std::unique_ptr<CURLU, CurlUrlFree> u(curl_url());
  if (!u) return {};
  // Scheme-less input is no URL here; other schemes are parsed only to be
  // refused below.
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return {};
  CurlText scheme = urlPart(u.get(), CURLUPART_SCHEME);
  CurlText host = urlPart(u.get(), CURLUPART_HOST);
  // The flag makes libcurl supply the scheme's usual port; without it a URL that names none would
  // be refused below.
  CurlText port = urlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return {};
  const std::string s = lower(scheme.get());
  if (s != "http" && s != "https") return {};
  const std::string h = lower(host.get());
  if (h.empty()) return {};
  const std::string p = port.get();
  std::string origin = s + "://" + h;
  const bool defaultPort = p == "0" || (s == "https" && p == "443") || (s == "http" && p == "80");
  if (!defaultPort) origin += ":" + p;
  return origin;
}

bool isPrintableAscii(const std::string& text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

std::string sanitizeParserMessage(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (out.size() >= 300) break;
    out.push_back(c >= 0x20 && c <= 0x7E ? static_cast<char>(c) : '?');
  }
  return out;
}

bool startsWithUtf16Bom(const std::string& content) {
  if (content.size() < 2) return false;
  const auto a = static_cast<unsigned char>(content[0]);
  const auto b = static_cast<unsigned char>(content[1]);
  return (a == 0xFF && b == 0xFE) || (a == 0xFE && b == 0xFF);
}

// Relative paths start at the settings file's folder, not the working directory: "keys/a.p12"
// beside "/etc/x/settings.json" becomes "/etc/x/keys/a.p12".
std::string resolvePkcs12Path(const std::string& pathInSettings, const std::string& settingsFile) {
  if (!pathInSettings.empty() && pathInSettings[0] == '/') return pathInSettings;
  const auto slash = settingsFile.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string(".") : settingsFile.substr(0, slash);
  return folder + "/" + pathInSettings;
}

void OverridesCache::apply(SignerConfig& config, const SettingsFileState& file, const std::string& settingsPath) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Forgets the cached document, so values from an earlier trusted file are not applied any more;
  // the config stays as it came.
  if (file.kind != SettingsFileState::Kind::Trusted) {
    loaded_ = false;
    content_.clear();
    document_ = nullptr;
    return;
  }
  if (!(loaded_ && path_ == settingsPath && readOk_ == file.readOk && content_ == file.content)) {
    document_ = nullptr;
    path_ = settingsPath;
    readOk_ = file.readOk;
    content_ = file.content;
    // Set before the checks below, so a file that fails them is remembered too and is not parsed
    // or reported again until it changes.
    loaded_ = true;
    if (!file.readOk || file.content.empty()) return;
    signinglog::log(signinglog::kInfo, settingstext::kLoading, kCategory);
    if (startsWithUtf16Bom(file.content)) {
      signinglog::log(signinglog::kWarn, settingstext::kUtf16, kCategory);
      return;
    }
    json parsed;
    try {
      parsed = json::parse(file.content, nullptr, true, false);
    } catch (const json::exception& e) {
      // A number beyond a double's range is refused like any syntax error,
      // so such a file is reported once and never fails a signature.
      signinglog::log(signinglog::kWarn, settingstext::kMalformed + sanitizeParserMessage(e.what()), kCategory);
      return;
    }
    if (!parsed.is_object()) {
      signinglog::log(signinglog::kWarn, settingstext::kNotObject, kCategory);
      return;
    }
    document_ = std::move(parsed);
  }
  if (!document_.is_object()) return;

  const json& signature = jsonObjectOr(document_, "Signature");
  if (signature.empty()) return;

  const json& certificate = jsonObjectOr(signature, "Certificate");
  if (!certificate.empty()) {
    const std::string path = jsonStringOr(certificate, "PKCS12FilePath");
    const std::string password = jsonStringOr(certificate, "PKCS12Password");
    // Path and password are applied independently, so the file may replace one and leave the
    // other.
    if (!path.empty()) {
      config.pkcs12FilePath = resolvePkcs12Path(path, settingsPath);
      signinglog::log(signinglog::kDebug, settingstext::kPathOverride + logSafe(config.pkcs12FilePath), kCategory);
    }
    if (!password.empty()) {
      config.pkcs12Password = password;
      signinglog::log(signinglog::kDebug, settingstext::kPasswordOverride, kCategory);
    }
  }

  // Overrides field by field: a section with just "Url" keeps the user and password already in the
  // config.
  auto service = [](const json& section, std::string& url, std::string& user, std::string& password) {
    if (section.empty()) return;
    const std::string u = jsonStringOr(section, "Url");
    const std::string n = jsonStringOr(section, "User");
    const std::string p = jsonStringOr(section, "Password");
    if (!u.empty()) url = u;
    if (!n.empty()) user = n;
    if (!p.empty()) password = p;
  };
  service(jsonObjectOr(signature, "TSP"), config.tspUrl, config.tspUser, config.tspPassword);
  service(jsonObjectOr(signature, "OCSP"), config.ocspUrl, config.ocspUser, config.ocspPassword);
}

void applySettingsOverrides(SignerConfig& config) {
  // Shared by all callers for the life of the process; C++ makes its first construction
  // thread-safe.
  static OverridesCache cache;
  const SettingsFileState file = readSettingsFileState();
  cache.apply(config, file, settingsFileLocation());
}

}  // namespace tavora
