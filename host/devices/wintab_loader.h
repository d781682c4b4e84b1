#pragma once
// Loads the WinTab library on first use, resolves its sixteen entry points,
// counts its users and remembers a failed load, so that the frequent
// availability tests of a PC without a tablet driver cost no library
// search until the next device change. Safe from any thread.

#include <cstdint>
#include <mutex>
#include <string>

#include "host/devices/wintab_api.h"
#include "host/platform/shared_library.h"

namespace tavora {

class WinTabLoader {
 public:
  WinTabLoader() = default;
  WinTabLoader(const WinTabLoader&) = delete;
  WinTabLoader& operator=(const WinTabLoader&) = delete;

  // The process's loader, used by the free functions below.
  static WinTabLoader& instance();

  // Takes a reference, loading the library when needed: true when it is
  // loaded with every entry point resolved.
  bool load();
  // Gives one reference back; the library goes when none is left.
  void unload();
  // The library is loaded and WTInfoA(0, 0, null) answers non-zero (a pen
  // driver is there). Never loads.
  bool isPresent();
  bool isLoaded() const;
  // The error of the remembered failed load, 0 when none is remembered.
  uint32_t lastLoadError() const;
  // Forgets a failed load so that the next load() tries again.
  void resetLoadFailure();
  int32_t useCount() const;
  // A copy of the resolved entry points (all null while not loaded).
  wintab::FunctionTable functions() const;

 private:
  // Releases the library and clears the entry points; the lock is held.
  void releaseLocked();

  mutable std::mutex mutex_;
  platform::SharedLibrary module_;
  int32_t useCount_ = 0;
  bool loadFailed_ = false;
  uint32_t loadError_ = 0;
  wintab::FunctionTable functions_;
};

bool loadWinTab();
void unloadWinTab();
bool isWinTabPresent();
bool isWinTabLoaded();
uint32_t lastWinTabLoadError();
void resetWinTabLoadFailure();
wintab::FunctionTable winTabFunctions();

namespace wintabtext {
inline constexpr const char* kCategory = "WinTab";
inline constexpr const char* kLoading = "Loading WinTab32.dll";
inline constexpr const char* kLoaded = "WinTab32.dll loaded successfully";
inline constexpr const char* kNotAvailable = "Wintab32.dll no disponible (error ";  // + code + ")"
inline constexpr const char* kMissingEntry = "Failed to get address of ";           // + name
inline constexpr const char* kUnloading = "Unloading WinTab32.dll";
}  // namespace wintabtext

}  // namespace tavora
