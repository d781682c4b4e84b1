#pragma once
// The status window's own view, drawn with the window layer, used when the
// browser control is missing or with --force-gdi. It reaches the host only
// through its options.

#include <cstdint>
#include <functional>
#include <string>

#include "host/platform/win_types.h"

namespace tavora {

class GdiStatusView {
 public:
  struct Options {
    int32_t httpPort = 0;
    int32_t httpsPort = 0;
    std::function<bool()> isServerRunning;
    // One JSON request in, its JSON reply out ("" when not serving).
    std::function<std::string(const std::string&)> request;
    std::function<void()> onUpdateRequested;
  };

  GdiStatusView() = default;
  ~GdiStatusView();
  GdiStatusView(const GdiStatusView&) = delete;
  GdiStatusView& operator=(const GdiStatusView&) = delete;

  // Creates the view as a child of parent; false when the child window
  // cannot be made.
  bool create(win::HWND parent, const Options& options);
  void resize();
  // Refreshes the shown state on a worker thread unless one runs.
  void refreshAsync();

 private:
  win::HWND parent_ = nullptr;
  win::HWND hwnd_ = nullptr;
  Options options_;
};

}  // namespace tavora
