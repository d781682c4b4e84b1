#pragma once
// Control calls of the test WinTab library. A test looks them up in the
// loaded library (the host's loader and the test share one copy), sets up
// the simulated tablet, then queues packets: each queued packet is announced
// to the window of the open context through the posting function the test
// supplies, as the driver's packet message would be.

#include <cstdint>

#include "host/devices/wintab_api.h"

namespace testwintab {

using PostFn = int (*)(void* window, uint32_t message, uintptr_t wParam, intptr_t lParam);

struct Setup {
  int32_t devices = 0;            // WTInfoA(WTI_INTERFACE, IFC_NDEVICES)
  const char* pnpIds[4] = {};     // WTInfoA(WTI_DEVICES + n, DVC_PNPID)
  bool defaultDigitizing = true;  // WTI_DDCTXS answers; else only WTI_DEFSYSCTX
  bool contexts = true;           // either default context answers at all
  bool openFails = false;         // WTOpenA gives null
  tavora::wintab::UInt msgBase = 0;  // the context's lcMsgBase as the driver gives it
  int32_t maxX = 0, maxY = 0, maxPressure = 0;  // axis maxima of device 0
  int32_t sysOrgX = 0, sysOrgY = 0, sysExtX = 0, sysExtY = 0;
  PostFn post = nullptr;
};

struct State {
  int32_t openContexts = 0;
  int32_t opens = 0;
  int32_t closes = 0;
  int32_t overlaps = 0;
  tavora::wintab::LogContextA lastOpened{};  // what the host asked WTOpenA for
};

// Resets the simulator to the given setup (null: nothing configured).
using SetupFn = void (*)(const Setup* setup);
// Queues a packet for the open context and posts its notice; the serial, or 0
// without an open context or posting function.
using QueuePacketFn = uint32_t (*)(const tavora::wintab::Packet* packet);
using ReadStateFn = void (*)(State* out);

inline constexpr const char* kSetupName = "TestWinTabSetup";
inline constexpr const char* kQueuePacketName = "TestWinTabQueuePacket";
inline constexpr const char* kReadStateName = "TestWinTabReadState";

}  // namespace testwintab
