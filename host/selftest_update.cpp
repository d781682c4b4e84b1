/*
 * Runs parts of the updater by hand and prints what they return. One run covers version
 * comparison, feed parsing, hashing and signature checks, and ends early when no installer package
 * lies beside the program. Another goes through a real update cycle, printing its progress, and
 * then reads back the pending update. The last fetches one address and shows the start of the
 * reply along with the policy that disables updates. All three return 0 whatever they find, so the
 * result has to be read from the output.
 */
#include "host/selftest_update.h"

#include <cstdio>
#include <filesystem>

#include "host/host_settings.h"
#include "host/host_version.h"
#include "host/hostlog.h"
#include "host/platform/executable_path.h"
#include "host/platform/registry.h"
#include "host/platform/install/msi_tables.h"
#include "host/string_util.h"
#include "host/update/package_publisher.h"
#include "host/update/product_identity.h"
#include "host/update/update_check.h"
#include "host/update/updatecoord.h"

namespace tavora {

namespace {

// What stands in here for the files the diagnostic looks at on Windows: a
// system program without an embedded signature (notepad.exe there), and
// the library and the applier shipped beside the host (its DLLs there).
constexpr const char* kSystemProgram = "/usr/bin/env";
constexpr const char* kBesideHost[] = {"libvelmora_pades_core.so", "tavora_updater"};
constexpr const char* kHostFileName = "tavora_vedoze_host";

void line(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  // Flushed line by line, so the output so far is visible during a slow network step or if the
  // process ends early.
  std::fflush(stdout);
}

// Passes an identity with no fields filled in, unlike the package checks further down, which name
// a publisher.
bool trustedOnly(const std::string& path) { return verifyAuthenticode(utf8ToWide(path), PublisherIdentity{}); }

// Keeps the final separator so that a file name can be appended directly: /opt/app/host gives
// /opt/app/. A path without a separator gives an empty string.
std::string programFolder() {
  const std::wstring exe = utf8ToWide(platform::executablePath());
  const size_t sep = lastPathSeparator(exe);
  return sep == std::wstring::npos ? std::string() : wideToUtf8(exe.substr(0, sep + 1));
}

}  // namespace

int RunUpdateSelfTest() {
  const char* pre = "[selftest-update] ";
  line(std::string(pre) + "compareVersions:");
  // The first two pairs are the same versions swapped, which shows the sign both ways, and "2.0"
  // against "2.0.0" shows how a missing part is treated. The results are printed, not checked.
  const std::pair<const char*, const char*> pairs[] = {{"2.0.1", "2.0.0"}, {"2.0.0", "2.0.1"}, {"1.0.0", "1.0.0"},
                                                       {"2.0.1", "2.0.10"}, {"2.0", "2.0.0"},   {"2.1", "2.0.9"}};
  for (const auto& [a, b] : pairs) {
    line(std::string("  ") + a + " vs " + b + " = " + std::to_string(compareVersions(a, b)));
  }

  // The file name and hash appear both in the files entry and at the top level, so the printed row
  // shows whether each place was read.
  const std::string yml =
      "version: 2.0.1\nfiles:\n  - url: TavoraVedoze-Setup-2.0.1.msi\n    sha512: ABC123hashbase64==\n    size: "
      "179000000\npath: TavoraVedoze-Setup-2.0.1.msi\nsha512: ABC123hashbase64==\nreleaseDate: "
      "'2026-07-07T00:00:00.000Z'\n";
  updatecoord::FeedInfo info;
  const bool ok = parseLatestYml(yml, info);
  std::string parsed = std::string(pre) + "parseLatestYml ok=" + (ok ? "1" : "0") + " version=" + info.version +
                       " files=" + std::to_string(info.files.size());
  // The list stays empty if parsing found no entry, and reading its first element would then be
  // undefined.
  if (!info.files.empty()) {
    parsed += " url=" + info.files[0].url + " size=" + std::to_string(info.files[0].size) +
              " sha512=" + info.files[0].sha512;
  }
  parsed += " path=" + info.path + " releaseDate=" + info.releaseDate;
  line(parsed);

  // SHA-512 of zero bytes is a fixed value, so it can be compared exactly. Its 64 bytes make 88
  // base64 characters.
  const std::string emptyHash = sha512Base64(nullptr, 0);
  const char* knownEmpty =
      "z4PhNX7vuL3xVChQ1m2AB9Yg5AULVxXcg/SpIdNs6c5H0NE8XYXysP+DGNKHfuwvY7kxvUdBeoGlODJ6+SfaPg==";
  line(std::string(pre) + "SHA512(\"\") base64 = " + emptyHash +
       (emptyHash == knownEmpty ? "  [OK: coincide con valor conocido]" : "  [MISMATCH]"));
  const uint8_t abc[] = {'a', 'b', 'c'};
  line(std::string(pre) + "SHA512(\"abc\") base64 = " + sha512Base64(abc, 3));

  line(std::string(pre) + "Authenticode " + kSystemProgram + " = " +
       (trustedOnly(kSystemProgram) ? "VALIDO (firmado y de confianza)"
                                    : "sin firma EMBEBIDA (catalog-signed; esperado)"));
  const std::string folder = programFolder();
  for (const char* name : kBesideHost) {
    line(std::string(pre) + "Authenticode " + name + " = " +
         (trustedOnly(folder + name) ? "VALIDO (firma embebida de confianza)" : "sin firma embebida de confianza"));
  }
  line(std::string(pre) + "Authenticode " + kHostFileName + " (sin firmar) = " +
       (trustedOnly(platform::executablePath()) ? "VALIDO" : "invalido/sin firma (esperado)"));

  const std::string msi = folder + "TavoraVedozeNative-" + kRunningVersion + ".msi";
  std::error_code ec;
  // An empty folder would turn the name into one relative to the working directory, so it counts
  // as no package. The error code form makes a failed lookup return false instead of throwing.
  if (folder.empty() || !std::filesystem::is_regular_file(msi, ec)) {
    line(std::string(pre) + "(sin MSI firmado junto al exe; se omiten las pruebas de editor y propiedades)");
    return 0;
  }
  const std::wstring wmsi = utf8ToWide(msi);
  // Three identities are tried on the same package. The exact one should be accepted; the one with
  // only the country changed and the one with only a short common name should both be refused,
  // which shows that a partial match isn't enough.
  const PublisherIdentity exact = productPublisherIdentity();
  PublisherIdentity otherCountry = exact;
  otherCountry.country = L"US";
  PublisherIdentity partial;
  partial.commonName = std::wstring(updatecoord::kPublisherShortName);
  std::wstring subject, thumbprint;
  // Only this call asks for the subject and thumbprint, which are printed whether or not the
  // identity was accepted.
  const bool exactOk = verifyAuthenticode(wmsi, exact, &subject, &thumbprint);
  const bool otherOk = verifyAuthenticode(wmsi, otherCountry);
  const bool partialOk = verifyAuthenticode(wmsi, partial);
  line(std::string(pre) + "MSI sujeto = " + wideToUtf8(subject) + "  huella = " + wideToUtf8(thumbprint));
  line(std::string(pre) + "editor exacto (CN/O/C de Velmora) = " + (exactOk ? "ACEPTADO [OK]" : "RECHAZADO [FALLO]"));
  line(std::string(pre) + "mismo nombre, otro pais = " + (otherOk ? "ACEPTADO [FALLO]" : "RECHAZADO [OK]"));
  line(std::string(pre) + "CN parcial \"Velmora\" = " + (partialOk ? "ACEPTADO [FALLO]" : "RECHAZADO [OK]"));
  std::string upgrade, product;
  const bool haveUpgrade = platform::readMsiProperty(wideToUtf8(wmsi), "UpgradeCode", upgrade);
  const bool haveVersion = platform::readMsiProperty(wideToUtf8(wmsi), "ProductVersion", product);
  line(std::string(pre) + "MSI UpgradeCode = " + (haveUpgrade ? upgrade : "<no>") +
       "  ProductVersion = " + (haveVersion ? product : "<no>"));
  return 0;
}

int RunCheckUpdateSelfTest() {
  hostlog::init();
  line("[selftest-checkupdate] Ciclo REAL contra el feed configurado (settings.json Updates.ServerUrl o valor "
       "compilado)...");
  // The callback prints each state as it is reported; the version gets its "v" only when there is
  // one.
  const auto result = updatecoord::runUpdateCycle(
      true, [](updatecoord::State s, const std::string& version, const std::string& message) {
        line(std::string("  [") + updatecoord::stateText(s) + "] " + (version.empty() ? "" : "v" + version + " ") +
             message);
      });
  line(std::string("[selftest-checkupdate] Final: estado=") + updatecoord::stateText(result.state) +
       " version=" + (result.version.empty() ? std::string("(ninguna)") : result.version) + " | " + result.message);
  std::wstring path;
  std::string version;
  // Read back separately from the cycle's result, to show what is actually left recorded for a
  // later install.
  if (updatecoord::readPendingUpdate(path, version)) {
    line("[selftest-checkupdate] pending.json OK -> v" + version + " @ " + wideToUtf8(path));
  } else {
    line("[selftest-checkupdate] Sin actualizacion pendiente tras la comprobacion.");
  }
  return 0;
}

int RunHttpSelfTest(const std::string& urlArgument) {
  std::string url = urlArgument;
  // An address given as argument is used whole. Without one, the base comes from the version
  // information, or from the built-in default if that entry is absent or isn't a string, and the
  // feed's file name is added.
  if (url.empty()) {
    std::string base = kDefaultUpdateServerUrl;
    const auto info = buildVersionInfo();
    const auto cfg = info.find("updateConfig");
    if (cfg != info.end() && cfg->is_object() && cfg->contains("updateServerUrl") &&
        (*cfg)["updateServerUrl"].is_string()) {
      base = (*cfg)["updateServerUrl"].get<std::string>();
    }
    url = base + "/latest.yml";
  }
  line("[selftest-http] GET " + redactUrl(url));
  const HttpResponse r = httpGet(utf8ToWide(url));
  if (r.ok) {
    line("  status=" + std::to_string(r.status) + " bytes=" + std::to_string(r.body.size()));
    // At most the first 200 bytes are shown, with line breaks turned into spaces so that they stay
    // on one row.
    std::string head = r.body.substr(0, 200);
    for (char& c : head) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    line("  head: " + head);
  } else {
    line("  fallo: " + r.error);
  }
  const auto policy =
      platform::Registry::readDword(platform::Registry::Hive::Machine, kHostRegistryKey, "DisableUpdates");
  // A missing value and a stored 0 both print 0; any other number prints 1.
  line(std::string("[selftest-http] updatesDisabledByPolicy=") + (policy && *policy != 0 ? "1" : "0"));
  return 0;
}

}  // namespace tavora
