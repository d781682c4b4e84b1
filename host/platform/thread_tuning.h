#pragma once
// Naming and priority of the calling thread; both best effort.

namespace tavora::platform {

// Linux keeps 15 bytes of a thread's name; a longer one is cut.
void nameCurrentThread(const char* name);
// The highest real-time priority the process may take; ignored when refused.
void raiseCurrentThreadPriority();

}  // namespace tavora::platform
