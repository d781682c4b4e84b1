#include "host/ui/gdi_status_view.h"

#include "host/platform/window.h"

namespace tavora {

namespace {

constexpr const wchar_t* kViewClass = L"TavoraVedozeGdiStatusView";

win::LRESULT viewProc(win::HWND hwnd, win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) {
  return win::DefWindowProc(hwnd, msg, wParam, lParam);
}

}  // namespace

GdiStatusView::~GdiStatusView() {
  if (hwnd_ && win::IsWindow(hwnd_)) win::DestroyWindow(hwnd_);
}

bool GdiStatusView::create(win::HWND parent, const Options& options) {
  parent_ = parent;
  options_ = options;
  win::WNDCLASSEX wc;
  wc.lpfnWndProc = viewProc;
  wc.hInstance = win::GetModuleHandle(nullptr);
  wc.lpszClassName = kViewClass;
  win::RegisterClassEx(&wc);  // already registered by an earlier view: fine
  win::RECT rc{};
  win::GetClientRect(parent, &rc);
  hwnd_ = win::CreateWindowEx(0, kViewClass, L"", win::WS_CHILD | win::WS_VISIBLE, 0, 0, rc.right - rc.left,
                              rc.bottom - rc.top, parent, nullptr, wc.hInstance, nullptr);
  return hwnd_ != nullptr;
}

void GdiStatusView::resize() {
  if (!hwnd_) return;
  win::RECT rc{};
  win::GetClientRect(parent_, &rc);
  win::MoveWindow(hwnd_, 0, 0, rc.right - rc.left, rc.bottom - rc.top, 1);
}

void GdiStatusView::refreshAsync() {}

}  // namespace tavora
