// Removal of the older host generation ("Host_Electron"), found by its
// upgrade code among the installed products.
#include "host/hostlog.h"
#include "host/platform/install/installer.h"
#include "host/string_util.h"
#include "host/update/product_identity.h"
#include "host/update/updatecoord.h"

namespace tavora {

namespace {

constexpr const char* kCategory = "LegacyCleanup";

void logLine(const char* level, const std::string& text) { hostlog::write(level, kCategory, text); }

// Runs the query afresh on each call and keeps nothing, so the same helper can give both the list
// of products to remove and the check of what is left.
std::vector<std::string> findLegacyElectronProducts() {
  return platform::relatedProducts(updatecoord::kLegacyElectronUpgradeCode);
}

}  // namespace

// Works through the products one at a time and carries on after a failure, so one that cannot be
// removed does not hold back the rest. With none installed the default result is returned.
LegacyCleanupResult removeLegacyElectronHost() {
  LegacyCleanupResult result;
  const auto codes = findLegacyElectronProducts();
  if (codes.empty()) {
    logLine("INFO", "No hay instalaciones del Host_Electron que retirar");
    return result;
  }
  result.found = static_cast<int32_t>(codes.size());
  for (const auto& code : codes) {
    const auto product = platform::installedProduct(code);
    // The code alone is the label when the product cannot be looked up or has no name.
    const std::string label = product && !product->name.empty() ? product->name + " " + code : code;
    logLine("INFO", "Retirando instalacion heredada del Host_Electron: " + logSafe(label));
    const int exit = platform::uninstallProduct(code);
    const std::string head = "msiexec /x devolvio " + std::to_string(exit);
    // 0 and 3010 both mean success to Windows Installer, the second with a restart pending. The
    // code only picks the log line; the result is not touched inside the loop.
    if (exit == 0) {
      logLine("INFO", head + " (retirada correcta)");
    } else if (exit == 3010) {
      logLine("INFO", head + " (retirada correcta; queda un reinicio pendiente para borrar los ficheros que estaban en uso)");
    } else {
      logLine("WARN", head + " (no se pudo retirar)");
    }
  }
  // The counts come from a second look, not from the exit codes.
  result.failed = static_cast<int32_t>(findLegacyElectronProducts().size());
  // With 3 products found and 1 still listed afterwards, failed is 1 and removed is 2, whatever
  // msiexec returned.
  result.removed = result.found - result.failed;
  if (result.failed > 0) {
    logLine("WARN", "Siguen presentes " + std::to_string(result.failed) +
                        " instalacion(es) del Host_Electron. Conviven dos versiones: ambas escuchan en 8080/8443, por "
                        "lo que el host nuevo usara puertos alternativos y los clientes que apunten al puerto por "
                        "defecto hablaran con la version ANTIGUA. Desinstalala manualmente desde Aplicaciones "
                        "instaladas.");
  } else {
    logLine("INFO", "Host_Electron retirado correctamente (" + std::to_string(result.removed) + ")");
  }
  return result;
}

void removeLegacyElectronThread(std::function<void()> stillInstalled) {
  // Leaves without a log line when there is nothing to remove; otherwise removeLegacyElectronHost
  // makes its own query again.
  if (findLegacyElectronProducts().empty()) return;
  logLine("INFO",
          "Detectada instalacion ANTIGUA (Host_Electron). Retirandola para que no compita por los puertos "
          "8080/8443...");
  // The callback may be empty. It runs on the calling thread, after the whole removal pass.
  if (removeLegacyElectronHost().failed > 0 && stillInstalled) stillInstalled();
}

}  // namespace tavora
