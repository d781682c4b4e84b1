// A WinTab library for tests: the sixteen entry points with C linkage and
// no tablet behind them. WTInfoA(0, 0, null) answers like a present driver
// unless TEST_WINTAB_NO_DRIVER is set. Built a second time without
// WTOverlap, to stand for a library that lacks an entry point.

#include <cstdlib>

#include "host/devices/wintab_api.h"

using namespace tavora::wintab;

extern "C" {

__attribute__((visibility("default"))) Context WTOpenA(Window, LogContextA*, Bool) { return nullptr; }
__attribute__((visibility("default"))) UInt WTInfoA(UInt category, UInt index, void* output) {
  if (category == 0 && index == 0 && output == nullptr) return std::getenv("TEST_WINTAB_NO_DRIVER") ? 0 : 1;
  return 0;
}
__attribute__((visibility("default"))) Bool WTGetA(Context, LogContextA*) { return 0; }
__attribute__((visibility("default"))) Bool WTSetA(Context, LogContextA*) { return 0; }
__attribute__((visibility("default"))) Bool WTPacket(Context, UInt, void*) { return 0; }
__attribute__((visibility("default"))) Bool WTClose(Context) { return 0; }
__attribute__((visibility("default"))) Bool WTEnable(Context, Bool) { return 0; }
#ifndef TEST_WINTAB_WITHOUT_OVERLAP
__attribute__((visibility("default"))) Bool WTOverlap(Context, Bool) { return 0; }
#endif
__attribute__((visibility("default"))) Bool WTSave(Context, void*) { return 0; }
__attribute__((visibility("default"))) Bool WTConfig(Context, Window) { return 0; }
__attribute__((visibility("default"))) Context WTRestore(Window, void*, Bool) { return nullptr; }
__attribute__((visibility("default"))) Bool WTExtSet(Context, UInt, void*) { return 0; }
__attribute__((visibility("default"))) Bool WTExtGet(Context, UInt, void*) { return 0; }
__attribute__((visibility("default"))) Bool WTQueueSizeSet(Context, int32_t) { return 0; }
__attribute__((visibility("default"))) int32_t WTDataPeek(Context, UInt, UInt, int32_t, void*, UInt*) { return 0; }
__attribute__((visibility("default"))) int32_t WTPacketsGet(Context, int32_t, void*) { return 0; }

}  // extern "C"
