/*
 * Runs the pen display's signing window on a thread of its own and turns pen packets into ink,
 * overlay button presses or page navigation. open() starts windowThread(), which builds the view
 * and the window and then loops; handleMessage() receives the posted commands, timers and packets
 * there. Loading a document opens the WinTab context, and from then on handlePacket() scales raw
 * tablet coordinates to client pixels and acts on them according to the view's signature mode.
 * State crosses threads through the atomics, the pending fields under dataMutex and the callbacks
 * under callbackMutex. close() drops the callbacks, posts the close message and joins the thread.
 */
#include "host/devices/wacom_dtu_core.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "host/devices/dtu_cursor_guard.h"
#include "host/devices/dtu_family_log.h"
#include "host/devices/wintab_loader.h"
#include "host/dtu_pdf/wacom_dtu_pdf.h"
#include "host/platform/thread_tuning.h"
#include "host/platform/windowing/gdi.h"
#include "host/platform/windowing/message_loop.h"
#include "host/platform/windowing/pointer.h"
#include "host/platform/windowing/window.h"
#include "host/string_util.h"

namespace tavora {
namespace {

constexpr const wchar_t* kCoreClass = L"TavoraVedozeDtuCoreWnd";
constexpr win::UINT_PTR kCursorTimer = 1;
constexpr win::UINT_PTR kReturnCursorTimer = 2;

void logCore(LogLevel level, const std::string& text) { dtufamilylog::write(level, dtufamilylog::kCore, text); }
std::string n(long long v) { return std::to_string(v); }

// Copies a rectangle of the view's back buffer to the window as it is.
void copyToWindow(win::HWND hwnd, const platform::DrawSurface& buffer, int left, int top, int width, int height) {
  if (!hwnd || !buffer) return;
  const int bw = buffer.width(), bh = buffer.height();
  left = std::max(0, left);
  top = std::max(0, top);
  // Limits the copy to what the buffer holds to the right of left: with a buffer 1920 wide, left
  // 1900 and width 40, 20 columns remain.
  width = std::min(width, bw - left);
  height = std::min(height, bh - top);
  if (width <= 0 || height <= 0) return;
  const int stride = buffer.stride();
  // Four bytes per pixel. The stride is handed on with this pointer, so the bitmap's rows step by
  // the whole buffer's row length, not by the part's width.
  const uint8_t* origin = buffer.pixels() + static_cast<size_t>(top) * stride + left * 4;
  win::HBITMAP part = win::CreateBitmapFromBgra(width, height, origin, stride);
  if (!part) return;
  win::HDC dc = win::GetDC(hwnd);
  if (dc) {
    win::HDC mem = win::CreateCompatibleDC(dc);
    if (mem) {
      win::HGDIOBJ old = win::SelectObject(mem, part);
      win::BitBlt(dc, left, top, width, height, mem, 0, 0, win::SRCCOPY);
      // GDI does not delete a bitmap that is still selected into a device context, so the old
      // object goes back before the DC and the bitmap are freed.
      win::SelectObject(mem, old);
      win::DeleteDC(mem);
    }
    win::ReleaseDC(hwnd, dc);
  }
  win::DeleteObject(part);
}

}  // namespace

// Must run before the thread that signals is started; otherwise a signal left from an earlier run
// would satisfy the next wait at once.
void DtuReadyEvent::reset() {
  std::lock_guard lk(mu_);
  set_ = false;
}
void DtuReadyEvent::signal() {
  std::lock_guard lk(mu_);
  set_ = true;
  cv_.notify_all();
}
// Returns true at once if the signal came before the wait, and false when the time runs out. The
// predicate also covers spurious wake-ups. The event stays set until reset().
bool DtuReadyEvent::wait(int timeoutMs) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return set_; });
}

WacomDtuCore::WacomDtuCore() = default;

WacomDtuCore::~WacomDtuCore() {
  // Joins the UI thread first, because that thread uses the view and normally destroys it itself.
  close();
  view.reset();
}

void WacomDtuCore::close() {
  {
    // The lock is released before the join below: the UI thread takes callbackMutex to copy a
    // callback, so joining while holding it could deadlock.
    std::lock_guard lk(callbackMutex);
    penCallback = nullptr;
    buttonCallback = nullptr;
    signatureModeCallback = nullptr;
  }
  // Set before window is read, while windowThread() publishes window before it reads this flag. So
  // whichever side comes second sees the other: either the close message is posted here, or the
  // thread finds the flag and destroys its own window.
  abandoned_.store(true);
  if (win::HWND w = window.load()) win::PostMessage(w, dtumsg::kClose, 0, 0);
  if (uiThread.joinable()) {
    // A thread cannot join itself; std::thread::join would throw.
    if (uiThread.get_id() == std::this_thread::get_id())
      uiThread.detach();  // closed from its own callback: the loop ends on the posted close
    else
      uiThread.join();
  }
  // Tries up to ten times, 30 ms apart, to put the cursor back at its remembered place, and stops
  // as soon as it is found outside the display or cannot be read.
  if (hasRememberedCursor) {
    for (int i = 0; i < 10; ++i) {
      win::POINT c;
      if (!win::GetCursorPos(&c) || !win::PtInRect(dtuRect, c)) break;
      win::SetCursorPos(rememberedCursor.x, rememberedCursor.y);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  }
  // The exchange lets one call see true, so calling close() again does not report the closing
  // twice.
  if (signingWindowOpen.exchange(false)) onDtuSigningWindowClosed();
}

void WacomDtuCore::open(int32_t left, int32_t top, int32_t width, int32_t height) {
  readyEvent.reset();
  // uiThread must not be joinable here: assigning over a running std::thread terminates the
  // process. A reopened window therefore needs close() first.
  uiThread = std::thread(&WacomDtuCore::windowThread, this, left, top, width, height);
  readyEvent.wait(5000);
}

void WacomDtuCore::windowThread(int32_t left, int32_t top, int32_t width, int32_t height) {
  platform::nameCurrentThread("DtuWindow");
  // The view is created and released on this thread, because the message handlers use it without a
  // lock.
  view = std::make_unique<WacomDTUPDF>(this);
  view->Initialize();

  win::WNDCLASSEX wc;
  wc.lpfnWndProc = windowProc;
  wc.hInstance = win::GetModuleHandle(nullptr);
  wc.hCursor = win::LoadCursor(nullptr, win::IDC_ARROW);
  wc.lpszClassName = kCoreClass;
  // The result is not checked: on a second open in the same process the class is already
  // registered, and the window is created from that registration.
  win::RegisterClassEx(&wc);
  // The last argument, this, comes back in WM_NCCREATE, where windowProc() ties the object to the
  // window.
  win::HWND hwnd = win::CreateWindowEx(win::WS_EX_TOOLWINDOW | win::WS_EX_TOPMOST, kCoreClass, L"Tavora Vedoze DTU",
                                       win::WS_POPUP, left, top, width, height, nullptr, nullptr, wc.hInstance, this);
  if (!hwnd) {
    logCore(LogLevel::Error, "CreateWindowExW fallo err=" + n(win::GetLastError()));
    // Signals on failure too, so open() returns right away instead of sitting out its timeout;
    // window is still null.
    readyEvent.signal();
    view.reset();
    return;
  }
  // Published before the window is shown and before the signal, so that handlers run by the next
  // calls, and the caller of open(), find the handle.
  window.exchange(hwnd);
  win::ShowWindow(hwnd, win::SW_SHOW);
  win::UpdateWindow(hwnd);
  logCore(LogLevel::Info, "Ventana DTU (core) creada en (" + n(left) + "," + n(top) + ") " + n(width) + "x" + n(height));
  readyEvent.signal();

  if (abandoned_.load()) {
    win::DestroyWindow(hwnd);  // nobody waits for this window any more
  } else {
    win::MSG msg;
    // GetMessage gives 0 for the quit message and -1 for an error; both end the loop.
    while (win::GetMessage(&msg, nullptr, 0, 0) > 0) {
      win::TranslateMessage(&msg);
      win::DispatchMessage(&msg);
    }
  }
  // Still a window if the loop ended by an error rather than through WM_DESTROY.
  if (win::IsWindow(hwnd)) win::DestroyWindow(hwnd);
  window.exchange(nullptr);
  // Leaves view null before the object is destroyed, so code reached from its destructor meets the
  // null checks.
  std::unique_ptr<WacomDTUPDF> gone = std::move(view);
  gone.reset();
}

win::LRESULT WacomDtuCore::windowProc(win::HWND hwnd, win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) {
  if (msg == win::WM_NCCREATE) {
    const auto* cs = reinterpret_cast<const win::CREATESTRUCT*>(lParam);
    win::SetWindowLongPtr(hwnd, win::GWLP_USERDATA, reinterpret_cast<win::LONG_PTR>(cs->lpCreateParams));
  }
  // Messages that arrive before WM_NCCREATE has stored the pointer find null here and get default
  // handling.
  auto* self = reinterpret_cast<WacomDtuCore*>(win::GetWindowLongPtr(hwnd, win::GWLP_USERDATA));
  if (!self) return win::DefWindowProc(hwnd, msg, wParam, lParam);
  return self->handleMessage(hwnd, msg, wParam, lParam);
}

win::LRESULT WacomDtuCore::handleMessage(win::HWND hwnd, win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) {
  // The packet message number is known only at run time, from the context's message base, so it
  // cannot be a case label. wParam carries the packet's serial number.
  if (msg == wintabMessageBase) {
    handlePacket(wParam);
    return 0;
  }
  switch (msg) {
    case win::WM_DESTROY:
      // After kClose the capture is already stopped and this call finds no context; it matters
      // when the window is destroyed some other way.
      stopWinTabCapture();
      win::PostQuitMessage(0);
      return 0;
    case win::WM_ACTIVATE:
      // The low word of wParam is zero on deactivation. On activation the context is put back on
      // top of the overlap order, ahead of contexts other programs have opened.
      if ((wParam & 0xFFFF) != 0 && wintabContext) {
        if (auto overlap = winTabFunctions().WTOverlap) overlap(wintabContext, 1);
      }
      return win::DefWindowProc(hwnd, msg, wParam, lParam);
    case win::WM_PAINT:
      paint(hwnd);
      return 0;
    case win::WM_ERASEBKGND:
      // Claims the background as erased, which avoids a blank flash before paint() draws.
      return 1;
    case win::WM_TIMER:
      if (wParam == kCursorTimer) {
        win::POINT c;
        // Positions on the display are skipped, so what is remembered is the last place the cursor
        // had outside it.
        if (win::GetCursorPos(&c) && !win::PtInRect(dtuRect, c)) {
          rememberedCursor = c;
          hasRememberedCursor = true;
        }
      } else if (wParam == kReturnCursorTimer) {
        // Windows timers repeat until killed; this one is meant to fire once.
        win::KillTimer(hwnd, kReturnCursorTimer);
        returnCursorAfterSigning();
      }
      return 0;
    case dtumsg::kClose:
      stopWinTabCapture();
      win::DestroyWindow(hwnd);
      return 0;
    case dtumsg::kLoadPdf:
      loadPdf();
      return 0;
    case dtumsg::kClearScreen:
      stopWinTabCapture();
      if (view) view->UnloadPDF();
      win::InvalidateRect(hwnd, nullptr, win::TRUE);
      return 0;
    case dtumsg::kStartSignature:
      enterSignatureMode();
      return 0;
    case dtumsg::kStopSignature:
      leaveSignatureMode();
      return 0;
    case dtumsg::kConfirm:
    case dtumsg::kCancel:
      // Confirm and cancel end the same way here. The cursor is sent back now and checked once
      // more after 250 ms, in case it is on the display again by then.
      leaveSignatureMode();
      returnCursorAfterSigning();
      win::SetTimer(hwnd, kReturnCursorTimer, 250, nullptr);
      return 0;
    case dtumsg::kRestart:
      if (view && view->signatureMode()) view->RenderOVL();
      // The next pen sample then starts a new stroke instead of being joined to the last point
      // from before the restart.
      strokeActive = false;
      return 0;
    default:
      return win::DefWindowProc(hwnd, msg, wParam, lParam);
  }
}

void WacomDtuCore::paint(win::HWND hwnd) {
  win::PAINTSTRUCT ps;
  // BeginPaint and EndPaint run even when there is nothing to draw: they validate the window, and
  // without them WM_PAINT would keep coming.
  win::BeginPaint(hwnd, &ps);
  if (view) {
    // While signing, the back buffer already holds the ink from drawInk(), so it is copied as it
    // stands; rendering the page here is left to the viewing mode.
    if (view->signatureMode()) {
      if (view->parent() && view->parent()->getWindow() && view->backBuffer())
        copyToWindow(hwnd, view->backBuffer(), 0, 0, view->backBufferWidth(), view->backBufferHeight());
    } else if (view->hasDocument()) {
      view->RenderPage(view->currentPage(), view->scale(), 0, 0);
    }
  }
  win::EndPaint(hwnd, &ps);
}

void WacomDtuCore::enterSignatureMode() {
  // A repeated start skips this block, so it neither restarts the mode nor notifies again, but
  // still raises the context and the window.
  if (view && !view->signatureMode()) {
    signatureArea = savedSignatureArea;
    view->StartSignatureMode();
    view->NotifySignatureModeChange(true);
  }
  if (wintabContext) {
    if (auto overlap = winTabFunctions().WTOverlap) overlap(wintabContext, 1);
  }
  bringWindowToFront(window.load());
}

void WacomDtuCore::leaveSignatureMode() {
  // Read before EndSignatureMode(), since the notification below depends on the state before the
  // call.
  const bool wasSigning = view && view->signatureMode();
  if (wasSigning) view->EndSignatureMode();
  signatureArea = savedSignatureArea;
  strokeActive = false;
  // The owner must hear of the end, or it takes the next start for a repeat.
  if (wasSigning) view->NotifySignatureModeChange(false);
}

void WacomDtuCore::loadPdf() {
  std::vector<uint8_t> bytes;
  std::string overlay;
  std::vector<OvlButton> buttons;
  DtuRect area;
  {
    std::lock_guard lk(dataMutex);
    // Taken out under the lock so that the slow loading runs without it. The explicit clears leave
    // the fields empty, so a second kLoadPdf with no new document returns early below.
    bytes = std::move(pendingPdf);
    overlay = std::move(pendingOvlImage);
    buttons = std::move(pendingOvlButtons);
    pendingPdf.clear();
    pendingOvlImage.clear();
    pendingOvlButtons.clear();
    area = pendingOvlArea;
  }
  if (bytes.empty() || !view) return;
  win::HWND hwnd = window.load();
  win::RECT client{0, 0, 0, 0};
  if (!hwnd || !win::GetClientRect(hwnd, &client)) client = win::RECT{0, 0, 0, 0};
  const int w = client.right - client.left, h = client.bottom - client.top;
  // Falls back to 1920 by 1080 for both sides if either one is missing, so the view does not get a
  // zero size.
  view->screenWidth_ = (w <= 0 || h <= 0) ? 1920 : w;
  view->screenHeight_ = (w <= 0 || h <= 0) ? 1080 : h;
  view->CreateNavigationButtons();
  // On failure the signature area and buttons keep their earlier values and no capture is started.
  if (!view->LoadPDF(std::string(bytes.begin(), bytes.end()))) {
    logCore(LogLevel::Warn, "LoadPDF fallo");
    return;
  }
  if (!overlay.empty()) view->SetOVLData(overlay);
  signatureArea = area;
  savedSignatureArea = area;
  ovlButtons = std::move(buttons);
  view->CreateNavigationButtons();
  view->RenderPage(1, view->scale(), 0, 0);
  char scale[64];
  std::snprintf(scale, sizeof scale, "%f", view->scale());
  logCore(LogLevel::Info, "PDF cargado en el DTU (paginas=" + n(view->pageCount()) + ", zoom=" + scale + ")");
  if (hwnd) startWinTabCapture(hwnd);
}

void WacomDtuCore::onOvlButton(int x, int y) {
  // Runs for each pressed sample while signing, not just for the first touch, which is why the
  // repeat check below is needed.
  if (!view || !view->signatureMode() || ovlButtons.empty()) return;
  const int ox = ovlRect.x <= 0 ? 557 : ovlRect.x;
  const int oy = ovlRect.y <= 0 ? 250 : ovlRect.y;
  // Button rectangles are relative to the overlay: with the fallback origin (557,250), a touch at
  // (600,300) becomes (43,50).
  const int rx = x - ox, ry = y - oy;
  const OvlButton* hit = nullptr;
  // Edges count as inside, and the first match in list order wins where buttons overlap. The sums
  // are 64-bit so that a large width or height cannot overflow.
  for (const OvlButton& b : ovlButtons)
    if (b.x <= rx && rx <= int64_t{b.x} + b.width && b.y <= ry && ry <= int64_t{b.y} + b.height) {
      hit = &b;
      break;
    }
  if (!hit) return;
  const uint32_t t = win::GetTickCount();
  // Drops the same button type within 500 ms; another type passes at once. Unsigned subtraction
  // survives the tick counter's wrap: a last tick of 0xFFFFFF9C and a current one of 100 give 200.
  if (hit->type == lastButtonType && t - lastButtonTick < 500) return;
  lastButtonTick = t;
  lastButtonType = hit->type;
  logCore(LogLevel::Info, "Boton OVL tipo " + n(hit->type) + " rel(" + n(rx) + "," + n(ry) + ")");
  std::function<void(const std::string&)> cb;
  {
    // The callback is copied under the lock and called outside it, because it may call close(),
    // which takes the same mutex.
    std::lock_guard lk(callbackMutex);
    cb = buttonCallback;
  }
  if (cb) cb(hit->type == 0 ? "ok" : hit->type == 1 ? "cancel" : "clear");
}

void WacomDtuCore::onSignatureModeChanged(bool active) {
  logCore(LogLevel::Info, std::string("Modo firma ") + (active ? "ACTIVADO" : "DESACTIVADO"));
  std::function<void(bool)> cb;
  {
    std::lock_guard lk(callbackMutex);
    cb = signatureModeCallback;
  }
  if (cb) cb(active);
}

void WacomDtuCore::setOvlRect(int x, int y, int width, int height) { ovlRect = DtuRect{x, y, width, height}; }

platform::DrawSurface WacomDtuCore::createBitmapFromBase64(const std::string& base64) {
  // Page-supplied images go through the image layer and its pixel cap.
  const std::string bytes = base64Decode(base64);
  if (bytes.empty()) return {};
  return decodeImageToSurface(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

void WacomDtuCore::returnCursorAfterSigning() {
  win::POINT c;
  // Leaves the cursor alone if it is already off the display, so a user who has moved on is not
  // interrupted.
  if (!hasRememberedCursor || !win::GetCursorPos(&c) || !win::PtInRect(dtuRect, c)) return;
  win::SetCursorPos(rememberedCursor.x, rememberedCursor.y);
  logCore(LogLevel::Info,
          "Cursor devuelto fuera de la DTU tras firmar (" + n(rememberedCursor.x) + "," + n(rememberedCursor.y) + ")");
}

void bringWindowToFront(win::HWND hwnd) {
  if (!hwnd) return;
  win::SetWindowPos(hwnd, win::HWND_TOPMOST, 0, 0, 0, 0, win::SWP_NOMOVE | win::SWP_NOSIZE);
  win::HWND fg = win::GetForegroundWindow();
  const win::DWORD self = win::GetCurrentThreadId();
  const win::DWORD other = fg ? win::GetWindowThreadProcessId(fg, nullptr) : 0;
  if (fg && other != self) {
    // Windows restricts which threads may set the foreground window. Sharing the input state of
    // the thread that owns the current one gets the request accepted more often; it is detached
    // again right after.
    win::AttachThreadInput(self, other, win::TRUE);
    win::BringWindowToTop(hwnd);
    win::SetForegroundWindow(hwnd);
    win::AttachThreadInput(self, other, win::FALSE);
  } else {
    win::BringWindowToTop(hwnd);
    win::SetForegroundWindow(hwnd);
  }
  // SetFocus works on windows of the calling thread's own message queue, so this function belongs
  // on the window's thread.
  win::SetFocus(hwnd);
}

// ---- WinTab ----

void WacomDtuCore::startWinTabCapture(win::HWND hwnd) {
  const wintab::FunctionTable wt = winTabFunctions();
  // An open context is kept and only raised, so loading another document does not reopen it or
  // reset its counters.
  if (wintabContext) {
    if (wt.WTOverlap) wt.WTOverlap(wintabContext, 1);
    bringWindowToFront(hwnd);
    return;
  }
  if (!loadWinTab() || !isWinTabPresent()) {
    logCore(LogLevel::Warn, "WinTab no disponible para captura");
    return;
  }
  // Fetched again because the table copied above may date from before loadWinTab() and still hold
  // null pointers.
  const wintab::FunctionTable f = winTabFunctions();
  if (!f.WTInfoA || !f.WTOpenA) {
    logCore(LogLevel::Warn, "WinTab no disponible para captura");
    return;
  }
  wintab::LogContextA ctx{};
  // WTInfo returns 0 when it has nothing to give; the default system context then serves as the
  // template, starting from a zeroed record.
  if (f.WTInfoA(wintab::kWtiDdCtxs, 0, &ctx) == 0) {
    ctx = wintab::LogContextA{};
    if (f.WTInfoA(wintab::kWtiDefSysCtx, 0, &ctx) == 0) {
      logCore(LogLevel::Warn, "WTInfo contexto fallo");
      return;
    }
  }
  // Without the system option the context does not drive the system cursor; the messages option
  // makes WinTab post a message to the window for each packet.
  ctx.lcOptions = (ctx.lcOptions & ~wintab::kCxoSystem) | wintab::kCxoMessages;
  // This mask fixes the packet's layout and must match wintab::Packet, which handlePacket() passes
  // as the output buffer.
  ctx.lcPktData = wintab::kHostPacketData;
  ctx.lcPktMode = wintab::kPkButtons;
  ctx.lcMoveMask = wintab::kHostPacketData;
  ctx.lcBtnUpMask = ctx.lcBtnDnMask;
  if (ctx.lcMsgBase == 0) ctx.lcMsgBase = wintab::kDefaultMessageBase;
  // handleMessage() compares against this value, so it has to be set before the context opens and
  // packets can arrive.
  wintabMessageBase = ctx.lcMsgBase;

  // Zeroed first, so a failed query leaves a maximum of 0: handlePacket() then uses the window's
  // centre, and drawInk() a fixed width.
  wintab::Axis ax{}, ay{}, ap{};
  f.WTInfoA(wintab::kWtiDevices, wintab::kDvcX, &ax);
  f.WTInfoA(wintab::kWtiDevices, wintab::kDvcY, &ay);
  f.WTInfoA(wintab::kWtiDevices, wintab::kDvcNPressure, &ap);
  tabletMaxX = ax.axMax;
  tabletMaxY = ay.axMax;
  tabletMaxPressure = ap.axMax;

  if (dtufamilylog::on(LogLevel::Debug))
    logCore(LogLevel::Debug, "CTX default In=(" + n(ctx.lcInOrgX) + "," + n(ctx.lcInOrgY) + " ext " + n(ctx.lcInExtX) +
                                 "x" + n(ctx.lcInExtY) + ") Out=(" + n(ctx.lcOutOrgX) + "," + n(ctx.lcOutOrgY) +
                                 " ext " + n(ctx.lcOutExtX) + "x" + n(ctx.lcOutExtY) + ") Sys=(" + n(ctx.lcSysOrgX) +
                                 "," + n(ctx.lcSysOrgY) + " ext " + n(ctx.lcSysExtX) + "x" + n(ctx.lcSysExtY) + ")");
  sysOrgX = ctx.lcSysOrgX;
  sysOrgY = ctx.lcSysOrgY;
  sysExtX = ctx.lcSysExtX;
  sysExtY = ctx.lcSysExtY;

  // Clears any older error, so the code logged after a failed open is not a leftover.
  win::SetLastError(0);
  wintab::Context opened = f.WTOpenA(hwnd, &ctx, 1);
  if (!opened) {
    logCore(LogLevel::Error, "WTOpen fallo err=" + n(win::GetLastError()));
    return;
  }
  if (f.WTOverlap) f.WTOverlap(opened, 1);
  wintabContext = opened;
  penWasDown = false;
  packetCount = 0;
  maxPressureSeen = 0;
  // Starting values beyond the expected coordinates, so the first packet replaces both minimum and
  // maximum.
  rawMinX = rawMinY = 0x40000000;
  rawMaxX = rawMaxY = -0x40000000;
  bringWindowToFront(hwnd);
  if (win::IsWindow(hwnd)) {
    // Screen coordinates, as GetCursorPos delivers them; the cursor checks compare against this
    // rectangle.
    win::GetWindowRect(hwnd, &dtuRect);
    win::POINT c;
    if (win::GetCursorPos(&c)) {
      rememberedCursor = c;
      hasRememberedCursor = true;
    }
    win::SetTimer(hwnd, kCursorTimer, 100, nullptr);
  }
  logCore(LogLevel::Info, "Captura WinTab activada (tabletMax=" + n(tabletMaxX) + "x" + n(tabletMaxY) + ")");
}

void WacomDtuCore::stopWinTabCapture() {
  if (win::HWND hwnd = window.load()) {
    // The timers are stopped even without a context, since the return timer can be running on its
    // own. With no context the rest is skipped, so repeated calls are harmless.
    win::KillTimer(hwnd, kCursorTimer);
    win::KillTimer(hwnd, kReturnCursorTimer);
  }
  if (!wintabContext) return;
  if (auto closeFn = winTabFunctions().WTClose) closeFn(wintabContext);
  wintabContext = nullptr;
  logCore(LogLevel::Info, "Captura WinTab desactivada (paquetes=" + n(packetCount) + ", maxPresion=" +
                              n(maxPressureSeen) + ")");
}

void WacomDtuCore::handlePacket(win::WPARAM serial) {
  if (!wintabContext) return;
  const auto packetFn = winTabFunctions().WTPacket;
  wintab::Packet pk{};
  // The serial picks one packet from the context's queue; if it is no longer there the call
  // returns 0 and the message is dropped.
  if (!packetFn || !packetFn(wintabContext, static_cast<wintab::UInt>(serial), &pk)) return;

  win::HWND hwnd = window.load();
  win::RECT client{0, 0, 1920, 1080};
  if (hwnd) win::GetClientRect(hwnd, &client);
  const int W = client.right - client.left, H = client.bottom - client.top;

  rawMinX = std::min(rawMinX, pk.pkX);
  rawMaxX = std::max(rawMaxX, pk.pkX);
  rawMinY = std::min(rawMinY, pk.pkY);
  rawMaxY = std::max(rawMaxY, pk.pkY);
  // The count rises further down, so the first packet is logged as well as every 200th after it.
  if (packetCount % 200 == 0)
    logCore(LogLevel::Info, "RAW extremos X[" + n(rawMinX) + "," + n(rawMaxX) + "] Y[" + n(rawMinY) + "," +
                                n(rawMaxY) + "]");

  int x = W / 2, y = H / 2;
  if (tabletMaxX > 0 && tabletMaxY > 0 && hwnd) {
    win::POINT s;
    // Scales to the context's screen area: with a tablet maximum of 9600, extent 1920 and origin
    // 1920, a raw 4800 gives 960 + 1920 = 2880, which is client x 960 if the window starts at
    // 1920. The product is taken in double, so it cannot overflow 32 bits.
    s.x = static_cast<win::LONG>(std::trunc(static_cast<double>(sysExtX) * pk.pkX / tabletMaxX + sysOrgX));
    // The tablet's y axis grows upwards, so it is flipped: with maximum 5400, extent 1080 and
    // origin 0, a raw 1350 gives 4050 * 1080 / 5400 = 810.
    s.y = static_cast<win::LONG>(
        std::trunc(static_cast<double>(tabletMaxY - pk.pkY) * sysExtY / tabletMaxY + sysOrgY));
    win::ScreenToClient(hwnd, &s);
    x = s.x;
    y = s.y;
  }
  // std::clamp needs its lower bound not to exceed the upper one, hence the inner max for an empty
  // client area.
  x = std::clamp(x, 0, std::max(0, W));
  y = std::clamp(y, 0, std::max(0, H));

  // Capped before the cast, since a larger unsigned value would turn negative and read as a lifted
  // pen.
  const int32_t p = static_cast<int32_t>(std::min<uint32_t>(pk.pkNormalPressure, 0x7FFFFFFF));
  // Pressure or a button counts as contact for navigation; the signing branch goes by pressure
  // alone.
  const bool contact = p > 0 || pk.pkButtons != 0;
  maxPressureSeen = std::max(maxPressureSeen, p);
  packetCount += 1;

  if (view) {
    if (view->signatureMode()) {
      if (p <= 0) {
        if (strokeActive) {
          std::function<void(int, int, int, bool, uint64_t)> cb;
          {
            std::lock_guard lk(callbackMutex);
            cb = penCallback;
          }
          // The lift is reported at the last inked point with zero pressure, not at the position
          // of the lifted pen. Coordinates are relative to the signature area's corner.
          if (cb) cb(lastX - signatureArea.x, lastY - signatureArea.y, 0, false, pk.pkTime);
          strokeActive = false;
        }
      } else {
        onOvlButton(x, y);
        const DtuRect& a = signatureArea;
        // An area without width or height sets no limit, so ink is then accepted anywhere in the
        // window.
        const bool outside = a.width >= 1 && a.height >= 1 &&
                             (x < a.x || x > int64_t{a.x} + a.width || y < a.y || y > int64_t{a.y} + a.height);
        if (!outside) {
          // The first sample of a stroke only marks the start, because drawInk() needs a previous
          // point to draw from.
          if (strokeActive)
            drawInk(x, y, p);
          else
            strokeActive = true;
          // Updated after drawInk(), which still reads the previous point and pressure from these
          // fields.
          lastX = x;
          lastY = y;
          lastPressure = p;
          std::function<void(int, int, int, bool, uint64_t)> cb;
          {
            std::lock_guard lk(callbackMutex);
            cb = penCallback;
          }
          if (cb) cb(x - signatureArea.x, y - signatureArea.y, p, true, pk.pkTime);
        }
      }
    } else if (!contact && penWasDown) {
      view->CompleteScrollGesture(x, y);
    } else if (contact && penWasDown) {
      view->ScrollRealTime(x, y);
    } else if (contact) {
      // Reached only on the first sample of a contact, so holding the pen down does not press a
      // navigation button again.
      const std::string action = view->HandleButtonClick(x, y);
      logCore(LogLevel::Info, "NAV pen-down raw=(" + n(pk.pkX) + "," + n(pk.pkY) + ") win=" + n(W) + "x" + n(H) +
                                  " client=(" + n(x) + "," + n(y) + ") -> boton='" + logSafe(action) + "'");
    }
  }
  // Set last, so that the branches above compare this packet with the previous one.
  penWasDown = contact;
}

void WacomDtuCore::drawInk(int32_t x, int32_t y, int32_t p) {
  int w = 2;
  if (tabletMaxPressure > 0) {
    const int avg = (lastPressure + p) / 2;
    // Width follows the mean pressure of both ends: with a maximum of 1023, samples of 400 and 624
    // average 512, 512 / 1023 * 9 truncates to 4, and the line is 5 wide. Full pressure gives 10.
    w = 1 + static_cast<int>(std::trunc(static_cast<double>(avg) / tabletMaxPressure * 9.0));
    w = std::clamp(w, 1, 10);
  }
  win::HWND hwnd = view->parent() ? view->parent()->getWindow() : nullptr;
  platform::DrawSurface& ink = view->backBuffer();
  if (!hwnd || !ink) return;
  // Saved and restored around the stroke, so colour, width and line style do not carry over into
  // other drawing on this buffer.
  ink.save();
  ink.setColour(0xFF9600);
  ink.setLineWidth(w);
  ink.setRoundLines();
  ink.setAntialias(false);
  // The half-pixel shift puts the line through pixel centres rather than along their edges.
  ink.moveTo(lastX + 0.5, lastY + 0.5);
  ink.lineTo(x + 0.5, y + 0.5);
  ink.stroke();
  ink.restore();
  // Bounds the segment plus a margin for the line's width. From (100,50) to (110,55) at width 4
  // the copy starts at (95,45) and measures 20 by 15.
  const int left = std::max(0, std::min(lastX, x) - w - 1);
  const int top = std::max(0, std::min(lastY, y) - w - 1);
  const int right = std::max(lastX, x), bottom = std::max(lastY, y);
  // Only this part goes to the window, directly and without waiting for WM_PAINT; the buffer keeps
  // the ink for later repaints.
  copyToWindow(hwnd, view->backBuffer(), left, top, right + w - left + 1, bottom + w - top + 1);
}

}  // namespace tavora
