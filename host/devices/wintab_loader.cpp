/*
 * Keeps one shared WinTab library open while it has users and hands out its function pointers.
 * load() opens the module, lets resolveInto() fill the table from it and sets the count to 1;
 * further calls only raise the count, and unload() lowers it until releaseLocked() closes the
 * module and clears the table. One mutex guards the module, the count, the remembered failure and
 * the table, while log lines wait in PendingLines until that mutex is free again.
 */
#include "host/devices/wintab_loader.h"

#include <utility>
#include <vector>

#include "host/native_logger.h"
#include "host/platform/locations.h"

namespace tavora {

namespace {

// Lines are gathered under the lock and written after it is released, in
// the order they happened.
class PendingLines {
 public:
  void add(LogLevel level, const char* text) {
    if (NativeLogger::instance().isEnabled(level)) lines_.emplace_back(level, text);
  }
  // build() runs at once, not in the destructor, so its lambda may capture locals by reference. A
  // disabled level skips the string building altogether.
  template <typename Build>
  void addBuilt(LogLevel level, Build build) {
    if (NativeLogger::instance().isEnabled(level)) lines_.emplace_back(level, build());
  }
  ~PendingLines() {
    for (auto& [level, text] : lines_) NativeLogger::instance().log(level, text, wintabtext::kCategory);
  }

 private:
  std::vector<std::pair<LogLevel, std::string>> lines_;
};

// Fills the table only when all sixteen lookups succeed; at the first failure missing names the
// entry point and t is left as it was. The assignments go by position, so they must follow the
// order of kEntryPointNames: index 4, for instance, has to be WTPacket in both places, because the
// casts would hide a mix-up.
void resolveInto(wintab::FunctionTable& t, const platform::SharedLibrary& lib, const char*& missing) {
  missing = nullptr;
  void* addresses[16] = {};
  for (int i = 0; i < 16; ++i) {
    addresses[i] = lib.symbol(wintab::kEntryPointNames[i]);
    if (!addresses[i]) {
      missing = wintab::kEntryPointNames[i];
      return;
    }
  }
  t.WTOpenA = reinterpret_cast<wintab::WTOpenAFn>(addresses[0]);
  t.WTInfoA = reinterpret_cast<wintab::WTInfoAFn>(addresses[1]);
  t.WTGetA = reinterpret_cast<wintab::WTGetAFn>(addresses[2]);
  t.WTSetA = reinterpret_cast<wintab::WTSetAFn>(addresses[3]);
  t.WTPacket = reinterpret_cast<wintab::WTPacketFn>(addresses[4]);
  t.WTClose = reinterpret_cast<wintab::WTCloseFn>(addresses[5]);
  t.WTEnable = reinterpret_cast<wintab::WTEnableFn>(addresses[6]);
  t.WTOverlap = reinterpret_cast<wintab::WTOverlapFn>(addresses[7]);
  t.WTSave = reinterpret_cast<wintab::WTSaveFn>(addresses[8]);
  t.WTConfig = reinterpret_cast<wintab::WTConfigFn>(addresses[9]);
  t.WTRestore = reinterpret_cast<wintab::WTRestoreFn>(addresses[10]);
  t.WTExtSet = reinterpret_cast<wintab::WTExtSetFn>(addresses[11]);
  t.WTExtGet = reinterpret_cast<wintab::WTExtGetFn>(addresses[12]);
  t.WTQueueSizeSet = reinterpret_cast<wintab::WTQueueSizeSetFn>(addresses[13]);
  t.WTDataPeek = reinterpret_cast<wintab::WTDataPeekFn>(addresses[14]);
  t.WTPacketsGet = reinterpret_cast<wintab::WTPacketsGetFn>(addresses[15]);
}

}  // namespace

WinTabLoader& WinTabLoader::instance() {
  // Never destroyed: threads still running at exit may ask it.
  static WinTabLoader* loader = new WinTabLoader();
  return *loader;
}

bool WinTabLoader::load() {
  // Must be declared before the lock guard. Locals are destroyed in reverse order, so the mutex is
  // released first and the destructor of lines then writes to the logger without holding it.
  PendingLines lines;
  std::lock_guard<std::mutex> hold(mutex_);
  if (module_.isOpen()) {
    ++useCount_;
    return true;
  }
  // A remembered failure answers here without a library search, until resetLoadFailure() clears
  // it.
  if (loadFailed_) return false;
  lines.add(LogLevel::Debug, wintabtext::kLoading);
  uint32_t error = 0;
  if (!module_.open(platform::wintabLibraryPath(), error)) {
    loadError_ = error;
    loadFailed_ = true;
    lines.addBuilt(LogLevel::Debug,
                   [&] { return std::string(wintabtext::kNotAvailable) + std::to_string(error) + ")"; });
    return false;
  }
  loadFailed_ = false;
  loadError_ = 0;
  useCount_ = 1;
  const char* missing = nullptr;
  resolveInto(functions_, module_, missing);
  if (missing) {
    lines.addBuilt(LogLevel::Error, [&] { return std::string(wintabtext::kMissingEntry) + missing; });
    lines.add(LogLevel::Info, wintabtext::kUnloading);
    useCount_ = 0;
    releaseLocked();
    return false;
  }
  lines.add(LogLevel::Info, wintabtext::kLoaded);
  return true;
}

void WinTabLoader::releaseLocked() {
  module_.close();
  functions_ = wintab::FunctionTable{};
}

void WinTabLoader::unload() {
  PendingLines lines;
  std::lock_guard<std::mutex> hold(mutex_);
  // With two users the count drops to 1 and the library stays; with one it reaches 0 and the
  // release follows. At 0 the decrement is skipped, so the count never turns negative.
  if (useCount_ > 0 && --useCount_ > 0) return;
  lines.add(LogLevel::Info, wintabtext::kUnloading);
  releaseLocked();
}

bool WinTabLoader::isPresent() {
  // Called under the lock so the library cannot go while WTInfoA runs.
  std::lock_guard<std::mutex> hold(mutex_);
  if (!module_.isOpen() || !functions_.WTInfoA) return false;
  return functions_.WTInfoA(0, 0, nullptr) != 0;
}

bool WinTabLoader::isLoaded() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return module_.isOpen();
}

uint32_t WinTabLoader::lastLoadError() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return loadError_;
}

void WinTabLoader::resetLoadFailure() {
  std::lock_guard<std::mutex> hold(mutex_);
  loadFailed_ = false;
  loadError_ = 0;
}

int32_t WinTabLoader::useCount() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return useCount_;
}

// The copied pointers lead into the library's code, so a caller must hold a reference from load()
// for as long as it calls through them.
wintab::FunctionTable WinTabLoader::functions() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return functions_;
}

// These forward to the one shared instance, so all their callers share a single use count and each
// successful load needs its own unload.
bool loadWinTab() { return WinTabLoader::instance().load(); }
void unloadWinTab() { WinTabLoader::instance().unload(); }
bool isWinTabPresent() { return WinTabLoader::instance().isPresent(); }
bool isWinTabLoaded() { return WinTabLoader::instance().isLoaded(); }
uint32_t lastWinTabLoadError() { return WinTabLoader::instance().lastLoadError(); }
void resetWinTabLoadFailure() { WinTabLoader::instance().resetLoadFailure(); }
wintab::FunctionTable winTabFunctions() { return WinTabLoader::instance().functions(); }

}  // namespace tavora
