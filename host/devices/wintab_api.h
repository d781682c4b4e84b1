#pragma once
// The part of the WinTab interface this host uses: the records, the
// constants and the sixteen entry points of the ANSI variant, declared
// here from the published interface. A WinTab library (the driver's, or
// the simulated one of the tests) exports the entry points by these names
// with C linkage.

#include <cstdint>

namespace tavora::wintab {

using UInt = uint32_t;
using Bool = int32_t;
using Long = int32_t;
using Fix32 = uint32_t;   // 16.16 fixed point
using PacketMask = uint32_t;
using Context = void*;    // HCTX: an open WinTab context
using Window = void*;     // the window a context reports to

// Information categories and indexes of WTInfoA.
inline constexpr UInt kWtiInterface = 1;
inline constexpr UInt kIfcNDevices = 4;
inline constexpr UInt kWtiDefSysCtx = 4;
inline constexpr UInt kWtiDevices = 100;
inline constexpr UInt kDvcX = 12;
inline constexpr UInt kDvcY = 13;
inline constexpr UInt kDvcNPressure = 15;
inline constexpr UInt kDvcPnpId = 19;
inline constexpr UInt kWtiDdCtxs = 400;

// Context options.
inline constexpr UInt kCxoSystem = 0x0001;
inline constexpr UInt kCxoMessages = 0x0004;

// Packet data bits.
inline constexpr PacketMask kPkButtons = 0x0040;
inline constexpr PacketMask kPkTime = 0x0004;
inline constexpr PacketMask kPkX = 0x0080;
inline constexpr PacketMask kPkY = 0x0100;
inline constexpr PacketMask kPkNormalPressure = 0x0400;
inline constexpr PacketMask kPkTangentPressure = 0x0800;

inline constexpr UInt kDefaultMessageBase = 0x7FF0;

struct LogContextA {
  char lcName[40];
  UInt lcOptions;
  UInt lcStatus;
  UInt lcLocks;
  UInt lcMsgBase;
  UInt lcDevice;
  UInt lcPktRate;
  PacketMask lcPktData;
  PacketMask lcPktMode;
  PacketMask lcMoveMask;
  uint32_t lcBtnDnMask;
  uint32_t lcBtnUpMask;
  Long lcInOrgX;
  Long lcInOrgY;
  Long lcInOrgZ;
  Long lcInExtX;
  Long lcInExtY;
  Long lcInExtZ;
  Long lcOutOrgX;
  Long lcOutOrgY;
  Long lcOutOrgZ;
  Long lcOutExtX;
  Long lcOutExtY;
  Long lcOutExtZ;
  Fix32 lcSensX;
  Fix32 lcSensY;
  Fix32 lcSensZ;
  Bool lcSysMode;
  int32_t lcSysOrgX;
  int32_t lcSysOrgY;
  int32_t lcSysExtX;
  int32_t lcSysExtY;
  Fix32 lcSysSensX;
  Fix32 lcSysSensY;
};
static_assert(sizeof(LogContextA) == 172);

struct Axis {
  Long axMin;
  Long axMax;
  UInt axUnits;
  Fix32 axResolution;
};
static_assert(sizeof(Axis) == 16);

// The packet of a context opened with the data mask
// kPkTime | kPkButtons | kPkX | kPkY | kPkNormalPressure | kPkTangentPressure.
struct Packet {
  uint32_t pkTime;
  uint32_t pkButtons;
  int32_t pkX;
  int32_t pkY;
  uint32_t pkNormalPressure;
  uint32_t pkTangentPressure;
};
static_assert(sizeof(Packet) == 24);
inline constexpr PacketMask kHostPacketData =
    kPkTime | kPkButtons | kPkX | kPkY | kPkNormalPressure | kPkTangentPressure;

// The entry points, in the order the loader resolves them.
using WTOpenAFn = Context (*)(Window window, LogContextA* context, Bool enable);
using WTInfoAFn = UInt (*)(UInt category, UInt index, void* output);
using WTGetAFn = Bool (*)(Context context, LogContextA* out);
using WTSetAFn = Bool (*)(Context context, LogContextA* in);
using WTPacketFn = Bool (*)(Context context, UInt serial, void* packet);
using WTCloseFn = Bool (*)(Context context);
using WTEnableFn = Bool (*)(Context context, Bool enable);
using WTOverlapFn = Bool (*)(Context context, Bool toTop);
using WTSaveFn = Bool (*)(Context context, void* saveInfo);
using WTConfigFn = Bool (*)(Context context, Window window);
using WTRestoreFn = Context (*)(Window window, void* saveInfo, Bool enable);
using WTExtSetFn = Bool (*)(Context context, UInt extension, void* data);
using WTExtGetFn = Bool (*)(Context context, UInt extension, void* data);
using WTQueueSizeSetFn = Bool (*)(Context context, int32_t packets);
using WTDataPeekFn = int32_t (*)(Context context, UInt begin, UInt end, int32_t maxPackets, void* packets,
                                 UInt* count);
using WTPacketsGetFn = int32_t (*)(Context context, int32_t maxPackets, void* packets);

// Resolved addresses; every one null while the library is not loaded.
struct FunctionTable {
  WTOpenAFn WTOpenA = nullptr;
  WTInfoAFn WTInfoA = nullptr;
  WTGetAFn WTGetA = nullptr;
  WTSetAFn WTSetA = nullptr;
  WTPacketFn WTPacket = nullptr;
  WTCloseFn WTClose = nullptr;
  WTEnableFn WTEnable = nullptr;
  WTOverlapFn WTOverlap = nullptr;
  WTSaveFn WTSave = nullptr;
  WTConfigFn WTConfig = nullptr;
  WTRestoreFn WTRestore = nullptr;
  WTExtSetFn WTExtSet = nullptr;
  WTExtGetFn WTExtGet = nullptr;
  WTQueueSizeSetFn WTQueueSizeSet = nullptr;
  WTDataPeekFn WTDataPeek = nullptr;
  WTPacketsGetFn WTPacketsGet = nullptr;
};

// Exported names, in resolution order.
inline constexpr const char* kEntryPointNames[16] = {
    "WTOpenA", "WTInfoA",   "WTGetA",   "WTSetA",    "WTPacket", "WTClose",        "WTEnable",   "WTOverlap",
    "WTSave",  "WTConfig",  "WTRestore", "WTExtSet", "WTExtGet", "WTQueueSizeSet", "WTDataPeek", "WTPacketsGet",
};

}  // namespace tavora::wintab
