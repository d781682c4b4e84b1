#pragma once
// The pieces of the update check: the feed document, its base URL and the
// installer hash.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavora {

// Installers above this size are refused while downloading (the apply
// side refuses them too).
inline constexpr uint64_t kMaxInstallerBytes = 209715200;

namespace updatecoord {

struct FeedFile {
  std::string url;
  std::string sha512;
  int64_t size = 0;
};

struct FeedInfo {
  std::string version;
  std::string path;
  std::string sha512;
  std::string releaseDate;
  std::vector<FeedFile> files;
  // A size that can't be read as a number makes the feed unreadable.
  bool unreadableNumber = false;
};

// latest.yml is small: its request, redirects included, has this long.
inline constexpr std::chrono::milliseconds kFeedTimeLimit{30000};
// Tests shorten the limit (zero restores it).
void setFeedTimeLimitForTesting(std::chrono::milliseconds limit);

// The feed base URL without trailing slashes: the built-in one (through the
// host's version description), or settings.json Updates.ServerUrl when it
// is an https URL without control characters.
std::string feedBaseUrl();
// Updates.ServerUrl of a trusted settings.json, or empty.
std::string readSettingsFeedUrl();

}  // namespace updatecoord

// latest.yml, read line by line; true when a version was found.
bool parseLatestYml(const std::string& text, updatecoord::FeedInfo& info);
void applyLatestYmlField(const std::string& key, const std::string& rawValue, bool topLevel,
                         updatecoord::FeedInfo& info);
// Base64 of the SHA-512 digest (88 characters); empty when hashing fails.
std::string sha512Base64(const uint8_t* data, size_t length);

}  // namespace tavora
