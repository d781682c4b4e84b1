/*
 * Sets the calling thread's kernel name and, where SCHED_FIFO is on offer, its scheduling
 * priority.
 */
#include "host/platform/thread_tuning.h"

#include <pthread.h>
#include <sched.h>

#include <cstring>

namespace tavora::platform {

void nameCurrentThread(const char* name) {
  char shortName[16];
  std::strncpy(shortName, name, sizeof shortName - 1);
  // strncpy writes no terminator when the name has 15 characters or more.
  shortName[sizeof shortName - 1] = '\0';
  pthread_setname_np(pthread_self(), shortName);
}

void raiseCurrentThreadPriority() {
  sched_param param{};
  param.sched_priority = sched_get_priority_max(SCHED_FIFO);
  if (param.sched_priority > 0) pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

}  // namespace tavora::platform
