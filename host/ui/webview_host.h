#pragma once
// The status window's browser control. No browser control can be embedded
// here yet: create() says so and the status window falls back to the GDI
// view.

#include <functional>
#include <string>

#include "host/platform/win_types.h"

namespace tavora {

class WebViewHost {
 public:
  WebViewHost() = default;
  ~WebViewHost();
  WebViewHost(const WebViewHost&) = delete;
  WebViewHost& operator=(const WebViewHost&) = delete;

  // Starts the control in parent on url; false (with a WARN line) when it
  // cannot even start. onFailure runs on the UI thread when a later step fails.
  bool create(win::HWND parent, const std::wstring& url, std::function<void()> onFailure);
  void resize();
  void reload();
  // Closes the control's controller when there is one.
  void closeController();

  bool loaded = false;

 private:
  win::HWND parent_ = nullptr;
  std::wstring url_;
  std::function<void()> onFailure_;
};

}  // namespace tavora
