#pragma once
// The status window's own view, drawn with the window layer: seven cards with
// the host's state and the controls that change it, and a loading screen until
// the first data arrive. It reaches the host only through its options; its
// data come from worker threads that post finished snapshots to its window.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "host/platform/windowing/win_types.h"

namespace tavora {

class GdiStatusViewProbe;

class GdiStatusView {
 public:
  struct Options {
    int32_t httpPort = 0;
    int32_t httpsPort = 0;
    // Whether the local server serves now; empty counts as not serving.
    std::function<bool()> isServerRunning;
    // One JSON message in, its first reply out ("" when not serving). Called
    // from worker threads, several at a time.
    std::function<std::string(const std::string&)> request;
    // Asks the host to apply the pending update and restart (UI thread).
    std::function<void()> onUpdateRequested;
  };

  struct Impl;
  struct ViewState;

  GdiStatusView();
  ~GdiStatusView();
  GdiStatusView(const GdiStatusView&) = delete;
  GdiStatusView& operator=(const GdiStatusView&) = delete;

  // Builds the child window of parent with its fonts and controls and starts
  // the first refresh; false when the child window cannot be created.
  bool create(win::HWND parent, const Options& options);
  // Fits the view to the parent's client area.
  void resize();
  // Refreshes the shown state on a worker thread unless one runs already.
  void refreshAsync();

 private:
  friend class GdiStatusViewProbe;
  // Shared with the worker threads, so it outlives every one of them.
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavora
