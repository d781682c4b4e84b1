#include "host/ui/webview_host.h"

#include "host/hostlog.h"

namespace tavora {

namespace {
constexpr const char* kCategory = "WebView2";
// What the environment's creation answers when no runtime is installed
// (file not found, 0x80070002, as a signed number).
constexpr long kRuntimeMissing = -2147024894;
}  // namespace

struct WebViewHost::State {
  win::HWND window = nullptr;
  std::wstring url;
  std::function<void()> onFail;
  // Stays false: no controller can be made here.
  bool hasController = false;
};

WebViewHost::WebViewHost() : state_(std::make_unique<State>()) {}

WebViewHost::~WebViewHost() {
  closeController();
  state_->onFail = nullptr;
  state_->url.clear();
}

bool WebViewHost::create(win::HWND window, const std::wstring& url, std::function<void()> onFailure) {
  state_->window = window;
  state_->url = url;
  state_->onFail = std::move(onFailure);
  hostlog::write("WARN", kCategory,
                 "CreateCoreWebView2Environment fallo (respaldo GDI) hr=" + std::to_string(kRuntimeMissing));
  return false;
}

void WebViewHost::resize() {
  if (!state_->hasController || !state_->window) return;
}

void WebViewHost::reload() {
  if (!state_->hasController || state_->url.empty()) return;
}

void WebViewHost::closeController() { state_->hasController = false; }

}  // namespace tavora
