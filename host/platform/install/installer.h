#pragma once
// The Windows Installer stand-in. Packages stay MSI files: their tables are
// read with msiinfo, their files unpacked with msiextract into a private
// folder; the folder of the package's INSTALLDIR lands in the install
// folder, each file replaced by a rename (a running program is never
// written in place), programs 0755 and other files 0644. Installed
// products are recorded in <data dir>/Installer/products.json, and removing
// one removes what was recorded. The Global lock "_MSIExecute" is held while
// either runs. Results are msiexec's exit codes.

#include <optional>
#include <string>
#include <vector>

namespace tavora::platform {

inline constexpr const char* kMsiextractPath = "/usr/bin/msiextract";
inline constexpr const char* kInstallerMutexName = "Global\\_MSIExecute";

inline constexpr int kMsiSuccess = 0;
inline constexpr int kMsiUnknownProduct = 1605;
inline constexpr int kMsiFatalError = 1603;

struct InstalledProduct {
  std::string productCode;
  std::string upgradeCode;
  std::string name;
  std::string version;
  std::string installDir;
  std::vector<std::string> files;  // absolute paths
};

std::string installedProductsPath();
std::vector<InstalledProduct> installedProducts();
// Product codes installed with this upgrade code (letter case ignored), in
// recorded order.
std::vector<std::string> relatedProducts(const std::string& upgradeCode);
std::optional<InstalledProduct> installedProduct(const std::string& productCode);

// msiexec /i PACKAGE /qn: 0 or 1603, with the cause in failure. An earlier
// product of the same upgrade code is replaced (its files that the new one
// lacks are removed).
int installPackage(const std::string& msiPath, std::string* failure = nullptr);
// msiexec /x CODE /qn: 0, 1605 (not installed) or 1603 (something that was
// recorded could not be removed; the record keeps what is left).
int uninstallProduct(const std::string& productCode);

}  // namespace tavora::platform
