#pragma once
// The embedded signature of a Windows Installer package, checked with
// osslsigncode against the system trust store plus the optional extra trust
// anchor of the environment (TAVORA_EXTRA_CA_FILE).

#include <cstdint>
#include <string>
#include <vector>

namespace tavora::platform {

inline constexpr const char* kOsslsigncodePath = "/usr/bin/osslsigncode";

struct EmbeddedSignature {
  bool trusted = false;
  // The signing certificate (DER) of a trusted signature; empty otherwise.
  std::vector<uint8_t> signerCertificate;
};

// Never throws; an unsigned, tampered or untrusted package gives trusted
// false. No revocation data is fetched by us.
EmbeddedSignature verifyEmbeddedSignature(const std::string& path);

}  // namespace tavora::platform
