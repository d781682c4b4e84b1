#pragma once
// Who publishes this product's installers, and the product's own MSI
// upgrade code. Stated once here (and in the README).

namespace tavora::updatecoord {

// The signer of every installer the host accepts: common name and
// organisation are the maker's legal name, plus its country.
inline constexpr const wchar_t* kPublisherLegalName = L"Velmora Soluciones Digitales S.L.";
inline constexpr const wchar_t* kPublisherCountry = L"ES";
// The maker's short name (a common name that alone must not pass).
inline constexpr const wchar_t* kPublisherShortName = L"Velmora";

// UpgradeCode of this product's per-machine package.
inline constexpr const char* kProductUpgradeCode = "{6E4B2C1D-9A37-4F0E-B8D5-2C7A1E93F460}";

static_assert(kPublisherLegalName[0] != L'\0' && kPublisherCountry[0] != L'\0',
              "installers are accepted only from a stated publisher");

}  // namespace tavora::updatecoord
