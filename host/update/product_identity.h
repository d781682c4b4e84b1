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

// UpgradeCode of the older host generation ("Host_Electron"), installed
// per user; the host removes it.
inline constexpr const char* kLegacyElectronUpgradeCode = "{3B8F0A52-7C1E-4D69-9E24-5A1D8C6B0F37}";

static_assert(kPublisherLegalName[0] != L'\0' && kPublisherCountry[0] != L'\0',
              "installers are accepted only from a stated publisher");

}  // namespace tavora::updatecoord
