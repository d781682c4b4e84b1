#pragma once
// Properties of a Windows Installer package, read with msiinfo.

#include <string>

namespace tavora {

inline constexpr const char* kMsiinfoPath = "/usr/bin/msiinfo";

// True with the value when the package's Property table holds name.
bool readMsiProperty(const std::wstring& msiPath, const std::string& name, std::string& value);

}  // namespace tavora
