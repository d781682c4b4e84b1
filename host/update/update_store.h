#pragma once
// What the host and the update applier share about updates: the Updates
// folder and installer names, pending.json and version comparison (the
// publisher check of an installer is in package_publisher.h).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/build_version.h"

namespace tavora {

// The running build's version, the baseline of every comparison.
inline constexpr const char* kRunningVersion = kBuildVersion;

// Dotted numbers; nullopt when a part does not begin with a number or is
// outside the 64-bit range. A part with trailing text ("22-beta") counts 0.
std::optional<std::vector<int64_t>> splitVersion(const std::string& text);
// 1 when a is newer, -1 when older, 0 when equal. A text that can't be read
// as a version compares as 0 with readable set false.
int compareVersions(const std::string& a, const std::string& b, bool* readable = nullptr);

namespace updatecoord {

// <ProgramData>/TavoraVedoze/Updates, made on the way when missing.
std::wstring updatesDirectory();
std::wstring pendingFilePath();
// 5 to 128 characters of [A-Za-z0-9 ._-], no "..", ending ".msi" (any case).
bool isValidMsiFileName(const std::wstring& name);
// The part after the last "\" or "/", or the whole text.
std::wstring fileNameOf(const std::wstring& path);

// pending.json: {"msi", "sha512", "version"}, indented by two, no final
// line end; written under a unique temporary name and renamed into place.
// False when it could not be written.
bool writePendingUpdate(const std::string& version, const std::wstring& installerPath, const std::string& sha512);
// True when pending.json names an installer with a valid name that exists
// in the Updates folder, with a version newer than the running one.
bool readPendingUpdate(std::wstring& installerPath, std::string& version);
void deletePendingUpdate();

}  // namespace updatecoord
}  // namespace tavora
