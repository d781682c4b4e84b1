/*
 * Probes the installer's global mutex without waiting; a lock it does get, even one abandoned by
 * its owner, is released at once.
 */
#include "host/platform/install/installer_lock.h"

#include "host/platform/session/named_mutex.h"

namespace tavora::platform {

bool installerRunning() {
  NamedMutex m(kInstallerRunningMutexName);
  if (!m.valid()) return false;
  const auto r = m.wait(0);
  if (r == NamedMutex::WaitResult::Acquired || r == NamedMutex::WaitResult::Abandoned) {
    m.release();
    return false;
  }
  return r == NamedMutex::WaitResult::Timeout;
}

}  // namespace tavora::platform
