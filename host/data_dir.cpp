/*
 * Creates the machine-wide data directory and reads settings.json under the trust rule. Each
 * settings read goes through one process-wide TrustedFileCache guarded by one mutex, which gives
 * the file's state and tells whether this version of it is new. readSettings turns that answer
 * into a SettingsRead and logs a warning when an untrusted version is first seen. The directory
 * functions share no state with the settings side.
 */
#include "host/data_dir.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "host/hostlog.h"
#include "host/platform/files.h"
#include "host/platform/locations.h"
#include "library/src/platform/trusted_file.h"
#include "host/string_util.h"

namespace tavora {
namespace {

// Allocated on first use and not deleted, so it stays usable while static objects are being
// destroyed at exit. The cache below lives the same way.
std::mutex& trustMutex() {
  static auto* m = new std::mutex;
  return *m;
}

platform::TrustedFileCache& trustCache() {
  static auto* c = new platform::TrustedFileCache;
  return *c;
}

// An empty result means neither a link nor writable by others; readSettings then builds the
// warning that names the owner.
std::string untrustedDetailFor(const platform::TrustedRead& r, const std::string& path) {
  if (r.why == platform::UntrustedWhy::Link) {
    return "settings.json ignorado: es un enlace simbólico; sustitúyalo por un archivo normal propiedad de root "
           "(sudo cp --remove-destination \"$(readlink -f \"" + path + "\")\" \"" + path + "\")";
  }
  if (r.why == platform::UntrustedWhy::Writable) {
    char mode[8];
    // The mask keeps the permission and special bits and drops the file type: 0100666 becomes
    // "0666".
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(r.mode & 07777));
    return std::string("settings.json ignorado: otros usuarios pueden modificarlo (permisos ") + mode +
           "); corríjalo con sudo chmod 644 \"" + path + "\"";
  }
  return {};
}

}  // namespace

const char* dataDirResultName(DataDirResult r) {
  switch (r) {
    case DataDirResult::AlreadyExists: return "AlreadyExists";
    case DataDirResult::Created: return "Created";
    case DataDirResult::Failed: return "Failed";
  }
  return "Failed";
}

DataDirResult ensureDataDirectory(const std::wstring& wideDir, std::string& message) {
  const std::string dir = wideToUtf8(wideDir);
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link counts as existing and is left
  // alone. If the check itself fails, the code goes on and lets the creation attempt report the
  // error.
  if (std::filesystem::symlink_status(dir, ec).type() != std::filesystem::file_type::not_found && !ec) {
    message = "la carpeta de datos ya existe; se usa tal cual (ACL sin tocar)";
    return DataDirResult::AlreadyExists;
  }
  int err = 0;
  if (!platform::makeDirectoryWithMode(dir, 0755, &err)) {
    // Another process may create the directory between the check above and this call; that counts
    // as existing, not as a failure.
    if (err == EEXIST) {
      message = "la carpeta de datos ya existe (creada por otra instancia); se usa tal cual";
      return DataDirResult::AlreadyExists;
    }
    message = "no se pudo crear la carpeta de datos (error " + std::to_string(err) + ")";
    return DataDirResult::Failed;
  }
  bool complete = true;
  for (const char* name : {"Logs", "Updates"}) {
    int subErr = 0;
    const std::string sub = dir + "/" + name;
    // A subdirectory that is already there is accepted. Another error is only remembered, so the
    // remaining steps still run.
    if (!platform::makeDirectoryWithMode(sub, 01777, &subErr) && subErr != EEXIST) complete = false;
  }
  if (!platform::setMode(dir, 0755)) complete = false;
  if (complete) {
    message =
        "carpeta de datos creada con el ACL endurecido (propietario: el usuario que la crea; settings.json solo se "
        "acepta si lo crea un administrador)";
    return DataDirResult::Created;
  }
  message = "carpeta de datos creada pero NO se pudo fijar el ACL completo";
  // Failed here does not mean that the directory is absent: it was created, but a subdirectory or
  // the mode could not be completed.
  return DataDirResult::Failed;
}

bool isPackaged() { return false; }

std::string settingsFilePath() { return platform::settingsFilePath(); }

// The early returns leave trusted, readOk and parsed false and the content empty, so a caller that
// checks trusted takes no value from a rejected file.
SettingsRead readSettings() {
  const std::string path = settingsFilePath();
  SettingsRead out;
  // The warning is written under the trust mutex, which is always taken
  // before the log's own mutex.
  std::lock_guard<std::mutex> lock(trustMutex());
  const auto answer = trustCache().examine(path);
  const platform::TrustedRead& r = answer.read;
  if (r.state == platform::TrustState::Missing) return out;
  out.exists = true;
  if (r.state == platform::TrustState::Untrusted) {
    // Filled on each read of an untrusted file, while newVersion limits only the log lines below.
    out.untrustedDetail = untrustedDetailFor(r, path);
    if (answer.newVersion && !out.untrustedDetail.empty()) {
      hostlog::write("WARN", "Settings", logSafe(out.untrustedDetail, 4096));
    } else if (answer.newVersion) {
      const std::string owner = r.ownerName.empty() ? "desconocido" : r.ownerName;
      hostlog::write("WARN", "Settings",
                     "settings.json ignorado: no lo creó un administrador (propietario " + owner +
                         "). Para usarlo, un administrador debe volver a crearlo o fijar su propietario: sudo chown "
                         "root:root \"" + path + "\" && sudo chmod 644 \"" + path + "\"");
    }
    return out;
  }
  out.trusted = true;
  out.readOk = r.readOk;
  out.content = r.content;
  out.parsed = r.parsed;
  if (r.parsed) out.document = r.document;
  return out;
}

bool isSettingsTrusted() { return readSettings().trusted; }

}  // namespace tavora
