#pragma once
// The status window's browser control. No embeddable browser runtime exists
// on this platform, so create() reports the runtime missing at once and the
// status window falls back to the GDI view; the status page itself is still
// served to any browser.

#include <functional>
#include <memory>
#include <string>

#include "host/platform/windowing/win_types.h"

namespace tavora {

class WebViewHost {
 public:
  WebViewHost();
  ~WebViewHost();
  WebViewHost(const WebViewHost&) = delete;
  WebViewHost& operator=(const WebViewHost&) = delete;

  // Remembers the window, the address and the failure callback and tries to
  // start the control; false (after a WARN line) when the start fails at once,
  // in which case onFailure is not called.
  bool create(win::HWND window, const std::wstring& url, std::function<void()> onFailure);
  // Fits the control to the window's client area; nothing without a control.
  void resize();
  // Opens the address again; nothing without a control.
  void reload();
  // Closes the control's controller when there is one.
  void closeController();
  bool navigated() const { return loaded; }

  // True once the control exists and has been sent to its address.
  bool loaded = false;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tavora
