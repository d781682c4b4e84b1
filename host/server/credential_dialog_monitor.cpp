/*
 * Finds the credential prompt by its window title and raises it, through a replaceable set of
 * window operations. The monitor loop repeats the look until a prompt is found, stop is set or its
 * time runs out. One mutex guards the operations and is held while each of them runs, so they
 * cannot be replaced in the middle of a call; an operation that replaced them itself would
 * deadlock.
 */
#include "host/server/credential_dialog_monitor.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "host/platform/clock.h"
#include "host/platform/session/process_identity.h"
#include "host/server/signing_log.h"

namespace tavora {

namespace {

constexpr const char* kCategory = "PDFSigner";

std::mutex& windowsMutex() {
  static std::mutex m;
  return m;
}

TopLevelWindows& currentWindows() {
  static TopLevelWindows w;
  return w;
}

uintptr_t findWindow(const std::string& title) {
  std::lock_guard<std::mutex> hold(windowsMutex());
  auto& w = currentWindows();
  // An operation that is not set reads as no window found.
  return w.findByTitle ? w.findByTitle(title) : 0;
}

bool setForeground(uintptr_t window, uint32_t& lastError) {
  std::lock_guard<std::mutex> hold(windowsMutex());
  auto& w = currentWindows();
  lastError = 0;
  return w.setForeground ? w.setForeground(window, lastError) : false;
}

void bringToTop(uintptr_t window) {
  std::lock_guard<std::mutex> hold(windowsMutex());
  auto& w = currentWindows();
  if (w.bringToTop) w.bringToTop(window);
}

const char* integrityName(uint32_t rid) {
  // Each bound is the start of the next level: 0x2000 gives "media" and 0x4000 "system".
  if (rid < 0x1000) return "untrusted";
  if (rid < 0x2000) return "baja";
  if (rid < 0x3000) return "media";
  if (rid < 0x4000) return "alta";
  return "system";
}

}  // namespace

void setTopLevelWindowsForTesting(TopLevelWindows windows) {
  std::lock_guard<std::mutex> hold(windowsMutex());
  currentWindows() = std::move(windows);
}

bool BringCredentialDialogToFront() {
  // The title follows the display language, so the English and the Spanish one are tried.
  uintptr_t window = findWindow("Windows Security");
  if (!window) window = findWindow("Seguridad de Windows");
  if (!window) return false;
  uint32_t lastError = 0;
  const bool ok = setForeground(window, lastError);
  // Done even when the foreground request was refused, as a second way to make the prompt visible.
  bringToTop(window);
  signinglog::log(signinglog::kDebug,
                  std::string("Diálogo de credenciales traído al frente: SetForegroundWindow=") +
                      (ok ? std::string("OK") : "FALLO (GetLastError=" + std::to_string(lastError) + ")"),
                  kCategory);
  // True means a prompt was found, not that it came forward; the monitor stops in both cases.
  return true;
}

std::string DescribeProcessIntegrity() {
  // Root stands for the system level; every other account for the medium one.
  const uint32_t rid = platform::effectiveUid() == 0 ? 0x4000 : 0x2000;
  return std::string("uiAccess=NO; integridad=") + integrityName(rid) + " (rid=" + std::to_string(rid) + ")";
}

void RunCredentialDialogMonitor(std::atomic<bool>& stop) {
  signinglog::log(signinglog::kDebug,
                  "Monitor del diálogo de credenciales iniciado; proceso: " + DescribeProcessIntegrity(), kCategory);
  auto nextLook = platform::steadyNow();
  const auto deadline = nextLook + std::chrono::seconds(15);
  while (!stop.load()) {
    // Checked before each look: with looks due at 0, 0.5 and so on up to 14.5 seconds, there are
    // at most 30.
    if (platform::steadyNow() >= deadline) return;
    if (BringCredentialDialogToFront()) return;
    // Looks every half second on the host's clock, counted from the start
    // rather than from when a look ended, so a test that moves a fake clock
    // decides alone when each one comes.
    nextLook += std::chrono::milliseconds(500);
    // The sleep is kept short because stop is only noticed between two sleeps.
    const auto step = std::chrono::milliseconds(platform::steadyClockReplaced() ? 1 : 50);
    while (platform::steadyNow() < nextLook) {
      if (stop.load()) return;
      std::this_thread::sleep_for(step);
    }
  }
}

}  // namespace tavora
