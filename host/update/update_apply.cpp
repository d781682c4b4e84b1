/*
 * Installs a downloaded update with the task's privileges and brings the host back afterwards.
 * applyPendingUpdate takes the machine-wide mutex, reads the pending record and passes it to
 * applyVerified, which copies the installer to a private folder and runs the checks and the
 * installation on that copy. A later change to the original therefore cannot alter what gets
 * installed. A failed check goes through rejectPendingUpdate, which drops the record.
 * triggerUpdaterTask is the other end: it asks the system to start this work.
 */
#include "host/update/update_apply.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "host/data_dir.h"
#include "host/hostlog.h"
#include "host/platform/session/console_user.h"
#include "host/platform/executable_path.h"
#include "host/platform/install/installer.h"
#include "host/platform/install/msi_tables.h"
#include "host/platform/locations.h"
#include "host/platform/session/named_mutex.h"
#include "host/platform/safe_copy.h"
#include "host/platform/install/scheduled_task.h"
#include "host/platform/session/user_session.h"
#include "host/string_util.h"
#include "host/update/package_publisher.h"
#include "host/update/product_identity.h"
#include "host/update/updatecoord.h"

namespace tavora::updatecoord {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCategory = "Update";

// Guards triggerOverride, which setUpdaterTaskTriggerForTesting writes and triggerUpdaterTask
// reads.
std::mutex triggerMutex;
std::function<bool()> triggerOverride;

void logLine(const char* level, const std::string& text) { hostlog::write(level, kCategory, text); }

// Shows a code as its unsigned 32-bit value: -1 is logged as 4294967295.
std::string unsignedText(int64_t code) { return std::to_string(static_cast<uint32_t>(code)); }

// Changes ASCII letters only and ignores the locale, which is enough for the hexadecimal digits of
// an upgrade code.
std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

std::string expectedPublisherText() {
  const PublisherIdentity id = productPublisherIdentity();
  return "CN=" + wideToUtf8(id.commonName.value_or(L"")) + ", O=" + wideToUtf8(id.organization.value_or(L"")) +
         ", C=" + wideToUtf8(id.country.value_or(L""));
}

// The copy and its folder never outlive the run.
void removePrivateFolder(const std::string& folder) {
  if (folder.empty()) return;
  std::error_code ec;
  // The error code overload keeps a failed deletion from throwing; the outcome of the update does
  // not depend on it.
  fs::remove_all(folder, ec);
}

}  // namespace

// An empty function removes the override and brings back the real task.
void setUpdaterTaskTriggerForTesting(std::function<bool()> trigger) {
  std::lock_guard<std::mutex> hold(triggerMutex);
  triggerOverride = std::move(trigger);
}

bool triggerUpdaterTask() {
  {
    std::lock_guard<std::mutex> hold(triggerMutex);
    // The override runs with triggerMutex held, so it must not call
    // setUpdaterTaskTriggerForTesting or triggerUpdaterTask: the mutex is not recursive.
    if (triggerOverride) return triggerOverride();
  }
  // A packaged install gets no update task from here; callers see the same false as for a failed
  // start.
  if (isPackaged()) return false;
  const int code = platform::runTask(platform::kUpdaterTaskName);
  if (code == 0) {
    logLine("INFO", "Tarea de actualización SYSTEM disparada (schtasks /Run)");
    return true;
  }
  logLine("WARN", "No se pudo disparar la tarea de actualización (código " + unsignedText(code) +
                      "); ¿está instalada la tarea " + platform::kUpdaterTaskName + "?");
  return false;
}

// Returning 1 lets a caller log, drop the record and produce its exit code in a single return
// statement.
int rejectPendingUpdate(const std::string& reason) {
  logLine("ERROR", "MSI pendiente RECHAZADO: " + reason + ". No se instala.");
  deletePendingUpdate();
  return 1;
}

std::string createPrivateApplyDirectory(int* errnoOut) {
  return platform::makePrivateTempFolder(platform::applierTempFolder(), kPrivateApplyPrefix, errnoOut);
}

bool copyMsiSafely(const std::string& source, const std::string& updatesFolder, const std::string& destination,
                   std::string& reason) {
  using F = platform::SafeCopyFailure;
  // The limits are enforced by copyFileSafely; this function adds the size bound and turns each
  // failure into text. reason is left untouched on success.
  const auto r = platform::copyFileSafely(source, updatesFolder, destination, kMaxPendingInstallerBytes);
  switch (r.failure) {
    case F::None: return true;
    case F::Open: reason = "no se pudo abrir en exclusiva (error " + std::to_string(r.error) + ")"; break;
    case F::Stat: reason = "no se pudo leer la información del fichero"; break;
    case F::NotPlain: reason = "es un enlace o un directorio"; break;
    case F::Links: reason = "tiene varios enlaces duros"; break;
    case F::TooLarge: reason = "supera el tamaño máximo"; break;
    case F::RealPath: reason = "no se pudo resolver su ruta real"; break;
    case F::Outside: reason = "su ruta real está fuera del directorio de actualizaciones"; break;
    case F::Create: reason = "no se pudo crear la copia (error " + std::to_string(r.error) + ")"; break;
    case F::Read: reason = "error de lectura"; break;
    case F::Write: reason = "error de escritura"; break;
  }
  return false;
}

void relaunchHostInUserSession(bool updated) {
  const std::string self = platform::executablePath();
  // Takes what precedes the last slash: "/opt/app/updater" gives "/opt/app". A path without a
  // slash gives an empty folder.
  const std::string folder = self.substr(0, self.rfind('/') == std::string::npos ? 0 : self.rfind('/'));
  const std::string host = folder + "/" + kHostExecutableName;
  const auto uid = platform::consoleUserUid();
  // Without a console user there is no session to start the host in, so the launch is left to the
  // next login.
  if (!uid) {
    logLine("WARN", "Sin sesión de consola activa; el host arrancará al próximo login (HKLM\\Run)");
    return;
  }
  // Failures are only logged, so the result of the update stays the caller's exit code.
  const auto r = platform::startInUserSession(*uid, host, folder);
  if (r.started) {
    logLine("INFO", updated ? "Host relanzado en la sesión del usuario tras actualizar"
                            : "Host relanzado en la sesión del usuario sin actualizar (se sigue con la " +
                                  std::string(kRunningVersion) + ")");
  } else if (r.failedStep == platform::SessionLaunchStep::User) {
    logLine("WARN", "WTSQueryUserToken falló (" + std::to_string(r.error) + "); relanzado diferido al login");
  } else {
    logLine("WARN", "CreateProcessAsUser falló (" + std::to_string(r.error) + "); relanzado diferido al login");
  }
}

namespace {

// Steps 4 to 12 of an application; the caller relaunches the host.
int applyVerified(const std::wstring& pendingInstaller, const std::string& pendingVersion) {
  int err = 0;
  const std::string folder = createPrivateApplyDirectory(&err);
  // This return does not go through rejectPendingUpdate: the record stays and the update can be
  // tried again, since nothing was found wrong with the installer itself.
  if (folder.empty()) {
    logLine("ERROR", "No se pudo crear el directorio privado de aplicación (error " + std::to_string(err) +
                         "); se reintentará");
    return 1;
  }
  const std::string copy = folder + "/update.msi";
  const std::wstring copyWide = utf8ToWide(copy);
  // From here on a refusal must use this lambda, which removes the private folder before it drops
  // the record; a plain return would leave the copy on disk.
  auto reject = [&](const std::string& reason) {
    removePrivateFolder(folder);
    return rejectPendingUpdate(reason);
  };

  std::string reason;
  // The copy has to come first, because every check below reads it and not the pending file.
  if (!copyMsiSafely(wideToUtf8(pendingInstaller), wideToUtf8(updatesDirectory()), copy, reason)) {
    return reject("no se pudo copiar de forma segura (" + reason + ")");
  }
  std::wstring subject, thumbprint;
  // The signature is checked before the package's tables are read. subject stays empty when there
  // is no trusted signature, and the message then says so.
  if (!verifyAuthenticode(copyWide, productPublisherIdentity(), &subject, &thumbprint)) {
    return reject("firma Authenticode ausente, no confiable o de un editor inesperado (se esperaba " +
                  expectedPublisherText() + "; se encontró '" +
                  (subject.empty() ? std::string("<sin firma>") : logSafe(wideToUtf8(subject))) + "')");
  }
  std::string upgradeCode;
  // An upgrade code is a GUID, whose letters may be in either case, so both sides are raised to
  // upper case before they are compared.
  if (!platform::readMsiProperty(copy, "UpgradeCode", upgradeCode) ||
      upper(upgradeCode) != upper(kProductUpgradeCode)) {
    return reject("no es un paquete de este producto (UpgradeCode '" + logSafe(upgradeCode) + "')");
  }
  std::string version;
  bool readable = false;
  const bool haveVersion = platform::readMsiProperty(copy, "ProductVersion", version);
  // newer means something only when readable is set. A missing property leaves readable false, and
  // both cases end in the same refusal on the next line.
  const int newer = haveVersion ? compareVersions(version, kRunningVersion, &readable) : 0;
  if (!haveVersion || !readable) return reject("no se pudo leer la versión del paquete");
  // Equal versions are refused too: with 2.0.1 running, a 2.0.1 package gives 0 and stops here.
  if (newer <= 0) {
    return reject("la versión del paquete (" + logSafe(version) + ") no es posterior a la instalada (" +
                  kRunningVersion + ")");
  }
  // Ties the package to the announcement: if the record says 2.1.0 and the package says 2.2.0, it
  // is refused although it is newer than the running version.
  if (compareVersions(version, pendingVersion) != 0) {
    return reject("la versión del paquete (" + logSafe(version) + ") no coincide con la anunciada (" +
                  logSafe(pendingVersion) + ")");
  }
  logLine("INFO", "MSI pendiente verificado: v" + logSafe(version) + ", firmado por " + logSafe(wideToUtf8(subject)) +
                      " (huella " + wideToUtf8(thumbprint) + ")");

  std::string cause;
  const int code = platform::installPackage(copy, &cause);
  // 3010 is success with a restart pending, so it is returned as 0 below and the host is
  // relaunched as updated. Other codes are returned unchanged.
  const bool ok = code == 0 || code == 3010;
  logLine(ok ? "INFO" : "ERROR", "msiexec finalizó con código " + unsignedText(code));
  if (!ok && !cause.empty()) logLine("ERROR", "Causa del error del instalador: " + logSafe(cause, 1024));
  // Whatever the outcome: a failed installation is not retried, the next
  // check downloads again. The installer is removed by name (never
  // through a link).
  removePrivateFolder(folder);
  std::error_code ec;
  // Removes the original download; the error code overload keeps a file that is already gone or
  // locked from stopping the record's deletion below.
  fs::remove(wideToUtf8(pendingInstaller), ec);
  deletePendingUpdate();
  return ok ? 0 : code;
}

}  // namespace

int applyPendingUpdate() {
  hostlog::initPrivileged();
  logLine("INFO", "--apply-update: aplicando actualización (contexto SYSTEM)");
  // One applier at a time on the machine: a second one waits here and then
  // finds the update applied (nothing pending), so nothing is installed or
  // relaunched twice.
  platform::NamedMutex applying(kApplierMutexName);
  const auto held = applying.valid() ? applying.wait(platform::NamedMutex::kInfinite)
                                     : platform::NamedMutex::WaitResult::Failed;
  // An abandoned mutex still belongs to this process: its former holder ended without releasing
  // it. Other results mean no ownership, so the run ends with the record untouched.
  if (held != platform::NamedMutex::WaitResult::Acquired && held != platform::NamedMutex::WaitResult::Abandoned) {
    logLine("ERROR", "No se pudo tomar el bloqueo de aplicación de actualizaciones; se reintentará");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  std::wstring installer;
  std::string version;
  // Read only once the mutex is held; a record read earlier could be one that another applier has
  // since finished with.
  if (!readPendingUpdate(installer, version)) {
    logLine("INFO", "No hay actualización pendiente; nada que aplicar");
    return 0;
  }
  // Kept in a variable because the relaunch must follow every outcome, and the exit code is still
  // needed after it.
  const int result = applyVerified(installer, version);
  // The host quit for this run: it comes back whether the update went in,
  // was refused or failed (a refusal or failure can't loop, see the start).
  relaunchHostInUserSession(result == 0);
  return result;
}

}  // namespace tavora::updatecoord
