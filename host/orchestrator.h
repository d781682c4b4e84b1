#pragma once
// App mode: one host per user with a hidden window, a tray icon and a status
// window, serving only while its session owns the console, re-enumerating
// the tablets when devices change and restarting into a newer executable.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tavora {

inline constexpr const char* kSingleInstanceMutexName = "Local\\TavoraVedozeNativeHostSingleInstance";
inline constexpr const wchar_t* kHostWindowClass = L"TavoraVedozeNativeHostWnd";
inline constexpr const wchar_t* kHostWindowTitle = L"Tavora Vedoze Native";
inline constexpr const wchar_t* kStatusWindowTitle = L"Tavora Vedoze \u2014 Estado";
inline constexpr const char* kShowStatusMessageName = "TavoraVedozeNativeHostShowStatus";

class HostOrchestrator {
 public:
  // carriedArguments go to the new instance of a restart after an update.
  HostOrchestrator(int httpPort, std::string bindAddress, std::string accessKey, bool forceGdi,
                   std::vector<std::string> carriedArguments = {});
  ~HostOrchestrator();
  HostOrchestrator(const HostOrchestrator&) = delete;
  HostOrchestrator& operator=(const HostOrchestrator&) = delete;

  // Runs on the calling thread, which becomes the UI thread, until the host
  // ends: 0 after a normal end or when another instance runs, 1 when the
  // hidden window cannot be made.
  int run(bool startup, uint32_t replacePid);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavora
