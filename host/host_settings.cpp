/*
 * Reads two machine registry values and returns each one only if it passes its format check; a
 * missing or malformed value gives way to the built-in default. The registry is asked again on
 * every call.
 */
#include "host/host_settings.h"

#include "host/platform/registry.h"

namespace tavora {

using platform::Registry;

bool isValidAccessKey(const std::string& key) {
  if (key.size() != 32) return false;
  for (char c : key) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

bool isHttpsUrl(const std::string& url) {
  constexpr size_t kScheme = 8;  // "https://"
  if (url.size() <= kScheme) return false;
  for (size_t i = 0; i < kScheme; ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "https://"[i]) return false;
  }
  const char host0 = url[kScheme];
  if (host0 == '/' || host0 == '?' || host0 == '#') return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F) return false;  // no blanks or control bytes
  }
  return true;
}

std::string accessKey() {
  auto v = Registry::readString(Registry::Hive::Machine, kHostRegistryKey, "AccessKey");
  if (v && isValidAccessKey(*v)) return *v;
  return kDefaultAccessKey;
}

std::string updateServerUrl() {
  auto v = Registry::readString(Registry::Hive::Machine, kHostRegistryKey, "UpdateServerUrl");
  std::string url = (v && isHttpsUrl(*v)) ? *v : std::string(kDefaultUpdateServerUrl);
  while (url.size() > 8 && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace tavora
