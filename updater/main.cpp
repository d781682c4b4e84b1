// The update applier: started by the update task with --apply-update, or
// by the installer with --configure-task. Anything else ends with 2 and
// writes nothing.
#include <cstring>

#include "host/platform/signals.h"
#include "host/update/configure_task.h"
#include "host/update/updatecoord.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  tavora::platform::ignoreSigpipe();
  if (std::strcmp(argv[1], "--apply-update") == 0) return tavora::updatecoord::applyPendingUpdate();
  if (std::strcmp(argv[1], "--configure-task") == 0) return tavora::updatecoord::configureTaskAccess();
  return 2;
}
