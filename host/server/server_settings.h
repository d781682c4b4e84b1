#pragma once
// What the server reads from settings.json when it starts.

#include <string>
#include <vector>

namespace tavora {

// Canonical Server.AllowedOrigins of a trusted settings.json; empty
// otherwise (no restriction).
std::vector<std::string> readAllowedOrigins();
// A trusted settings.json names a PKCS#12 certificate file.
bool settingsHasPkcs12Certificate();
// Where the TLS key is kept: the machine's key folder, then the user's.
std::vector<std::string> tlsKeyFolders();

}  // namespace tavora
