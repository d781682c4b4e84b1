/*
 * Decides at host start whether to hand over to the update task. The version is written to the
 * registry before the task is triggered, so a trigger that fails also uses up that version's
 * single attempt.
 */
#include "host/update/start_update.h"

#include <cstdio>
#include <string>

#include "host/host_settings.h"
#include "host/hostlog.h"
#include "host/platform/registry.h"
#include "host/update/updatecoord.h"

namespace tavora::updatecoord {

namespace {

constexpr const char* kAttemptedValue = "UpdateAttemptedVersion";

void say(const std::string& text) {
  std::printf("%s\n", text.c_str());
  // Flushed at once, as the host may end right after this message.
  std::fflush(stdout);
}

}  // namespace

bool startPendingUpdateAtStart() {
  using platform::Registry;
  std::wstring installer;
  std::string version;
  if (!readPendingUpdate(installer, version)) {
    // With nothing pending the marker is dropped, so the same version can be tried again if it is
    // downloaded anew.
    Registry::deleteValue(Registry::Hive::User, kHostRegistryKey, kAttemptedValue);
    return false;
  }
  if (Registry::readString(Registry::Hive::User, kHostRegistryKey, kAttemptedValue) == version) {
    say("[update] La actualización v" + version + " ya se intentó; arranque normal.");
    return false;
  }
  Registry::setValue(Registry::Hive::User, kHostRegistryKey, kAttemptedValue, platform::RegValue::string(version));
  // The task's start (or why it did not start) belongs in the day's log.
  hostlog::init();
  say("[update] Actualización v" + version + " pendiente; aplicándola antes de arrancar...");
  if (triggerUpdaterTask()) return true;
  say("[update] No se pudo disparar la tarea de actualización; arranque normal.");
  return false;
}

}  // namespace tavora::updatecoord
