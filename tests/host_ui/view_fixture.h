#pragma once
// A status window with the GDI view in it, on the test's thread, with the
// message loop pumped by the test.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "canned_host.h"
#include "host/platform/windowing/controls.h"
#include "host/platform/windowing/message_loop.h"
#include "host/platform/windowing/window.h"
#include "support/message_pump.h"
#include "host/ui/gdi_status_view.h"
#include "host/string_util.h"
#include "host/ui/gdi_status_view_impl.h"

namespace tavora {
// Reads the view's inside for the tests.
class GdiStatusViewProbe {
 public:
  static GdiStatusView::Impl& of(GdiStatusView& v) { return *v.impl_; }
};
}  // namespace tavora

namespace uitest {

using tavora::GdiStatusView;
using Impl = tavora::GdiStatusView::Impl;

inline tavora::win::LRESULT parentProc(tavora::win::HWND h, tavora::win::UINT m, tavora::win::WPARAM w,
                                       tavora::win::LPARAM l) {
  return tavora::win::DefWindowProc(h, m, w, l);
}

using testsupport::pumpUntil;

struct ViewWindow {
  ViewWindow(CannedHost& host, unsigned dpi, int width, int height, const wchar_t* title = L"Tavora Vedoze — Estado",
             tavora::win::DWORD style = tavora::win::WS_POPUP | tavora::win::WS_VISIBLE, int x = 0, int y = 0)
      : host(host) {
    using namespace tavora::win;
    static bool registered = false;
    if (!registered) {
      WNDCLASSEX wc;
      wc.lpfnWndProc = parentProc;
      wc.lpszClassName = L"GdiViewTestParent";
      RegisterClassEx(&wc);
      registered = true;
    }
    SetDefaultWindowDpi(dpi);
    parent = CreateWindowEx(0, L"GdiViewTestParent", title, style, x, y, width, height, nullptr, nullptr, nullptr,
                            nullptr);
    SetDefaultWindowDpi(96);
    view = std::make_unique<GdiStatusView>();
  }
  ~ViewWindow() {
    view.reset();
    if (tavora::win::IsWindow(parent)) tavora::win::DestroyWindow(parent);
  }

  bool create(int ws = 8080, int wss = 8443) { return view->create(parent, host.options(ws, wss)); }
  Impl& impl() { return tavora::GdiStatusViewProbe::of(*view); }
  tavora::win::HWND hwnd() { return impl().hwnd; }
  tavora::win::HWND control(int id) { return impl().control(id); }

  // Pumps until every worker has finished and its result was applied: no
  // request in flight, nothing waiting to be applied, and no request for a
  // short while.
  // minSent: the number of requests the work under way makes in all.
  bool settle(size_t minSent = 0) {
    const auto start = std::chrono::steady_clock::now();
    return pumpUntil([&] {
      if (host.sent().size() < minSent || std::chrono::steady_clock::now() - start < std::chrono::milliseconds(150))
        return false;
      if (host.inFlight() != 0 || impl().refreshBusy.load()) return false;
      {
        std::lock_guard<std::mutex> hold(impl().mailMutex);
        if (!impl().snapshotMail.empty() || !impl().logMail.empty()) return false;
      }
      return std::chrono::steady_clock::now() - host.lastActivity() > std::chrono::milliseconds(150);
    });
  }

  // The painted lines as "kind|label|value".
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& it : impl().items)
      out.push_back(std::to_string(it.kind) + "|" + tavora::wideToUtf8(it.label) +
                    (it.value.empty() ? "" : "|" + tavora::wideToUtf8(it.value)));
    return out;
  }
  const Impl::PaintItem* item(const std::wstring& label) {
    for (const auto& it : impl().items)
      if (it.label == label) return &it;
    return nullptr;
  }
  // A control's rectangle in the view's client coordinates.
  tavora::win::RECT rectOf(int id) {
    using namespace tavora::win;
    RECT r;
    GetWindowRect(control(id), &r);
    POINT p[2] = {{r.left, r.top}, {r.right, r.bottom}};
    MapWindowPoints(nullptr, hwnd(), p, 2);
    return RECT{p[0].x, p[0].y, p[1].x, p[1].y};
  }
  std::wstring textOf(int id) { return tavora::win::GetWindowTextString(control(id)); }
  bool checked(int id) {
    return tavora::win::SendMessage(control(id), tavora::win::BM_GETCHECK, 0, 0) ==
           static_cast<tavora::win::LRESULT>(tavora::win::BST_CHECKED);
  }
  int comboSel(int id) { return static_cast<int>(tavora::win::SendMessage(control(id), tavora::win::CB_GETCURSEL, 0, 0)); }

  CannedHost& host;
  tavora::win::HWND parent = nullptr;
  std::unique_ptr<GdiStatusView> view;
};

}  // namespace uitest
