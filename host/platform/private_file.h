#pragma once

#include <string>

namespace tavora::platform {

// Writes a file readable by its owner only, all at once: a temporary file
// of mode 0600 next to it, then a rename. False leaves no partial file.
bool writePrivateFileAtomically(const std::string& path, const std::string& content);
// Makes the folder and its parents (new ones with mode 0700).
bool makePrivateFolders(const std::string& path);

}  // namespace tavora::platform
