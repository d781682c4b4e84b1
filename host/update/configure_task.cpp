/*
 * Appends a run grant for ordinary users to the update task's security descriptor. The descriptor
 * is read as SDDL text, left alone when either known grant is found in it, and otherwise extended
 * and written back. Failed reads and writes share one helper that logs the step and supplies the
 * exit code 1.
 */
#include "host/update/configure_task.h"

#include <cstdio>
#include <string>

#include "host/hostlog.h"
#include "host/platform/install/scheduled_task.h"

namespace tavora::updatecoord {

namespace {

constexpr const char* kAlternativeGrant = "(A;;0x1200a9;;;BU)";

int logConfigureTaskFailure(const std::string& step, uint32_t error) {
  // Reported as the task service would: HRESULT_FROM_WIN32.
  char hr[16];
  // Error 5 becomes 0x80070005: the low 16 bits go under the fixed prefix. The ten characters and
  // the terminator fit the buffer.
  std::snprintf(hr, sizeof hr, "0x%08X", 0x80070000u | (error & 0xFFFFu));
  hostlog::write("ERROR", "Update", "--configure-task: " + step + " falló (" + hr + ")");
  return 1;
}

}  // namespace

int configureTaskAccess() {
  hostlog::initPrivileged();
  const std::string task = platform::kUpdaterTaskName;
  std::string sddl;
  if (const uint32_t err = platform::getTaskAccess(task, sddl)) {
    return logConfigureTaskFailure(err == platform::kErrorInvalidData ? "GetSecurityDescriptor"
                                                                      : "GetTask(" + task + ")",
                                   err);
  }
  if (sddl.find(platform::kUsersMayRunGrant) != std::string::npos ||
      sddl.find(kAlternativeGrant) != std::string::npos) {
    hostlog::write("INFO", "Update", "--configure-task: los usuarios ya pueden ejecutar la tarea");
    return 0;
  }
  // An access entry needs a DACL to belong to, so an empty descriptor first gets the "D:" header.
  if (sddl.empty()) sddl = "D:";
  sddl += platform::kUsersMayRunGrant;
  if (const uint32_t err = platform::setTaskAccess(task, sddl)) return logConfigureTaskFailure("SetSecurityDescriptor", err);
  hostlog::write("INFO", "Update", "--configure-task: los usuarios pueden ejecutar la tarea (schtasks /Run desde el host)");
  return 0;
}

}  // namespace tavora::updatecoord
