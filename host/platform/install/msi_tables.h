#pragma once
// The tables of a Windows Installer package, read with msiinfo: the
// installer reads Property and Directory, the updater checks a package's
// properties before it hands the package over.

#include <optional>
#include <string>
#include <vector>

namespace tavora::platform {

inline constexpr const char* kMsiinfoPath = "/usr/bin/msiinfo";

// A package path as a tool's argument: never read as an option.
std::string packageArgument(const std::string& path);

// Rows of one table of the package (its header rows left out); nullopt
// when msiinfo can't read it.
std::optional<std::vector<std::vector<std::string>>> readMsiTable(const std::string& msiPath,
                                                                  const std::string& table);

// True with the value when the package's Property table holds name.
bool readMsiProperty(const std::string& msiPath, const std::string& name, std::string& value);

}  // namespace tavora::platform
