#pragma once
// Who signed an installer: the publisher check the host (before it records
// a download) and the update applier (before it installs) both make.

#include <optional>
#include <string>

namespace tavora {

// The expected signer; absent members are not compared, and an identity
// with none asks only for a trusted signature.
struct PublisherIdentity {
  std::optional<std::wstring> commonName;
  std::optional<std::wstring> organization;
  std::optional<std::wstring> country;
  bool empty() const { return !commonName && !organization && !country; }
};
// The product's own publisher (see product_identity.h).
PublisherIdentity productPublisherIdentity();

// True when the file carries a trusted embedded signature and, for a
// non-empty identity, its signer matches it exactly. For a non-empty
// identity and a trusted signature, subject ("CN=…, O=…, C=…") and
// thumbprint (SHA-1, 40 upper-case hex digits) are filled whatever the
// match; otherwise they are left empty.
bool verifyAuthenticode(const std::wstring& path, const PublisherIdentity& expected, std::wstring* subject = nullptr,
                        std::wstring* thumbprint = nullptr);

}  // namespace tavora
