#pragma once
// Settings of the host with built-in defaults, defined in this one place.
// Both are machine registry values under "SOFTWARE\TavoraVedoze".

#include <string>

namespace tavora {

inline constexpr const char* kHostRegistryKey = "SOFTWARE\\TavoraVedoze";
inline constexpr const char* kDefaultAccessKey = "TvZ7qK2mR9xW4nB8cL5pD3fH6jS1gA0e";
inline constexpr const char* kDefaultUpdateServerUrl = "https://updates.velmora.example/tavora-vedoze/updates";

// The key pages present in the query parameter "key": the machine value
// AccessKey when it is exactly 32 characters of [A-Za-z0-9], else the
// built-in default.
std::string accessKey();
// The update feed base: the machine value UpdateServerUrl when it is an
// https URL, else the built-in default. No trailing "/".
std::string updateServerUrl();

// The rules above, for callers that check other sources.
bool isValidAccessKey(const std::string& key);
bool isHttpsUrl(const std::string& url);

}  // namespace tavora
