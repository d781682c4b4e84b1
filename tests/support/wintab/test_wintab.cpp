// A WinTab library for tests: the sixteen entry points with C linkage over a
// simulated tablet that the control calls of test_wintab.h set up. Until a
// test sets it up there is no tablet behind it. WTInfoA(0, 0, null) answers
// like a present driver unless TEST_WINTAB_NO_DRIVER is set. Built a second
// time without WTOverlap, to stand for a library that lacks an entry point.

#include "support/wintab/test_wintab.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

using namespace tavora::wintab;

namespace {

// The whole tablet in one object, guarded by mu. It has room for one open context. The queue is
// ordered by serial, which WTPacket relies on to find the older packets, and serials start at 1 so
// that 0 can mean failure.
struct Sim {
  std::mutex mu;
  testwintab::Setup setup;
  std::string pnpIds[4];
  testwintab::State state;
  Context open = nullptr;
  Window window = nullptr;
  UInt msgBase = kDefaultMessageBase;
  UInt nextSerial = 1;
  std::map<UInt, Packet> queue;
};

Sim& sim() {
  static Sim s;  // goes with the library when it is unloaded
  return s;
}

int contextToken;  // its address is the one context handle

// Keeps the entry points visible to a symbol lookup when the rest is built with hidden visibility.
#define EXPORT __attribute__((visibility("default")))

}  // namespace

extern "C" {

// Null brings back the default setup. Any open context is dropped, so its old handle is refused
// until the next open, and queued packets are lost. Serials go on rising across setups.
EXPORT void TestWinTabSetup(const testwintab::Setup* setup) {
  std::lock_guard lk(sim().mu);
  sim().setup = setup ? *setup : testwintab::Setup{};
  for (int i = 0; i < 4; ++i) {
    // The ids are copied and the caller's pointers cleared, so the strings need to live only for
    // this call.
    sim().pnpIds[i] = sim().setup.pnpIds[i] ? sim().setup.pnpIds[i] : "";
    sim().setup.pnpIds[i] = nullptr;
  }
  sim().state = {};
  sim().open = nullptr;
  sim().window = nullptr;
  sim().queue.clear();
}

// Stores the packet and tells the window its serial, as a driver does. Returns 0 when there is no
// packet, no open context or no post function.
EXPORT uint32_t TestWinTabQueuePacket(const Packet* packet) {
  testwintab::PostFn post;
  Window window;
  UInt serial, base;
  {
    std::lock_guard lk(sim().mu);
    if (!packet || !sim().open || !sim().setup.post) return 0;
    serial = sim().nextSerial++;
    sim().queue[serial] = *packet;
    post = sim().setup.post;
    window = sim().window;
    base = sim().msgBase;
  }
  // Called after the lock is released: a receiver that fetches the packet at once enters WTPacket,
  // which takes the same mutex and would deadlock.
  post(window, base, serial, reinterpret_cast<intptr_t>(&contextToken));
  return serial;
}

EXPORT void TestWinTabReadState(testwintab::State* out) {
  std::lock_guard lk(sim().mu);
  if (out) *out = sim().state;
}

EXPORT Context WTOpenA(Window window, LogContextA* context, Bool) {
  std::lock_guard lk(sim().mu);
  if (!context || sim().setup.openFails) return nullptr;
  sim().open = &contextToken;
  sim().window = window;
  sim().msgBase = context->lcMsgBase;
  // Set, not counted: opening again replaces the window and message base of the one context. Two
  // opens and one close leave openContexts at 0 and opens at 2.
  sim().state.openContexts = 1;
  sim().state.opens += 1;
  sim().state.lastOpened = *context;
  return sim().open;
}

// A null output asks only for the size, so each branch returns the size whether or not it copies.
// An unknown category or index gives 0.
EXPORT UInt WTInfoA(UInt category, UInt index, void* output) {
  if (category == 0 && index == 0 && output == nullptr) return std::getenv("TEST_WINTAB_NO_DRIVER") ? 0 : 1;
  std::lock_guard lk(sim().mu);
  const testwintab::Setup& s = sim().setup;
  if (category == kWtiInterface && index == kIfcNDevices) {
    if (output) std::memcpy(output, &s.devices, sizeof s.devices);
    return sizeof s.devices;
  }
  // The digitizing default exists only if the setup says so, the system one regardless; without
  // contexts both give 0.
  if ((category == kWtiDdCtxs && s.defaultDigitizing) || category == kWtiDefSysCtx) {
    if (!s.contexts) return 0;
    LogContextA c{};
    std::strcpy(c.lcName, "Simulated");
    c.lcOptions = kCxoSystem;
    c.lcMsgBase = s.msgBase;
    c.lcBtnDnMask = 0x1;
    c.lcInExtX = s.maxX;
    c.lcInExtY = s.maxY;
    c.lcOutExtX = s.maxX;
    c.lcOutExtY = s.maxY;
    c.lcSysOrgX = s.sysOrgX;
    c.lcSysOrgY = s.sysOrgY;
    c.lcSysExtX = s.sysExtX;
    c.lcSysExtY = s.sysExtY;
    if (output) std::memcpy(output, &c, sizeof c);
    return sizeof c;
  }
  // Four categories, one for each stored id. With devices at 1, the first answers and the other
  // three return 0.
  if (category >= kWtiDevices && category < kWtiDevices + 4) {
    const UInt n = category - kWtiDevices;
    if (static_cast<int32_t>(n) >= s.devices) return 0;
    if (index == kDvcPnpId) {
      const std::string& id = sim().pnpIds[n];
      if (output) std::memcpy(output, id.c_str(), id.size() + 1);
      // The terminator is counted, so an id of three characters returns 4.
      return static_cast<UInt>(id.size() + 1);
    }
    // Only the maximum is filled in; the other axis members stay zero.
    Axis a{};
    if (index == kDvcX) a.axMax = s.maxX;
    else if (index == kDvcY) a.axMax = s.maxY;
    else if (index == kDvcNPressure) a.axMax = s.maxPressure;
    else return 0;
    if (output) std::memcpy(output, &a, sizeof a);
    return sizeof a;
  }
  return 0;
}

// Exported so that a lookup finds the name; it reports failure and leaves the context structure as
// it was.
EXPORT Bool WTGetA(Context, LogContextA*) { return 0; }
EXPORT Bool WTSetA(Context, LogContextA*) { return 0; }

EXPORT Bool WTPacket(Context context, UInt serial, void* packet) {
  std::lock_guard lk(sim().mu);
  if (!context || context != sim().open) return 0;
  auto it = sim().queue.find(serial);
  if (it == sim().queue.end()) return 0;
  if (packet) std::memcpy(packet, &it->second, sizeof(Packet));
  // Like the driver's queue: this packet and every older one are taken.
  sim().queue.erase(sim().queue.begin(), std::next(it));
  return 1;
}

// Packets not yet fetched are dropped, and a second close of the same handle returns 0 without
// being counted.
EXPORT Bool WTClose(Context context) {
  std::lock_guard lk(sim().mu);
  if (!context || context != sim().open) return 0;
  sim().open = nullptr;
  sim().window = nullptr;
  sim().queue.clear();
  sim().state.openContexts = 0;
  sim().state.closes += 1;
  return 1;
}

EXPORT Bool WTEnable(Context, Bool) { return 0; }
#ifndef TEST_WINTAB_WITHOUT_OVERLAP
// Counts the calls on the open context, whichever order was asked for.
EXPORT Bool WTOverlap(Context context, Bool) {
  std::lock_guard lk(sim().mu);
  if (!context || context != sim().open) return 0;
  sim().state.overlaps += 1;
  return 1;
}
#endif
EXPORT Bool WTSave(Context, void*) { return 0; }
EXPORT Bool WTConfig(Context, Window) { return 0; }
EXPORT Context WTRestore(Window, void*, Bool) { return nullptr; }
EXPORT Bool WTExtSet(Context, UInt, void*) { return 0; }
EXPORT Bool WTExtGet(Context, UInt, void*) { return 0; }
EXPORT Bool WTQueueSizeSet(Context, int32_t) { return 0; }
EXPORT int32_t WTDataPeek(Context, UInt, UInt, int32_t, void*, UInt*) { return 0; }
EXPORT int32_t WTPacketsGet(Context, int32_t, void*) { return 0; }

}  // extern "C"
