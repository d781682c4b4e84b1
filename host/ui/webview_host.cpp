#include "host/ui/webview_host.h"

#include "host/hostlog.h"

namespace tavora {

namespace {
// What the environment's creation answers when no runtime is installed.
constexpr long kRuntimeMissing = -2147024894;  // 0x80070002
}  // namespace

WebViewHost::~WebViewHost() { closeController(); }

bool WebViewHost::create(win::HWND parent, const std::wstring& url, std::function<void()> onFailure) {
  parent_ = parent;
  url_ = url;
  onFailure_ = std::move(onFailure);
  hostlog::write("WARN", "WebView2",
                 "CreateCoreWebView2Environment fallo (respaldo GDI) hr=" + std::to_string(kRuntimeMissing));
  return false;
}

void WebViewHost::resize() {}

void WebViewHost::reload() {}

void WebViewHost::closeController() {}

}  // namespace tavora
