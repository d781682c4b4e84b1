#pragma once
// The signing window of a DTU pen display: a borderless topmost window over
// the display, on a UI thread of its own, hosting the DTU PDF view and the
// WinTab context whose packets ink the signature or drive the view. Its
// owner drives it by posting the messages below and by handing over the
// document under dataMutex; it reports pen samples, overlay buttons and the
// signature mode through three callbacks, which run on the UI thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/devices/tablet_device.h"
#include "host/devices/wintab_api.h"
#include "host/dtu_pdf/dtu_host.h"
#include "host/platform/windowing/win_types.h"

namespace tavora {

class WacomDTUPDF;

namespace dtumsg {
inline constexpr win::UINT kClose = win::WM_APP + 20;
inline constexpr win::UINT kLoadPdf = win::WM_APP + 21;
inline constexpr win::UINT kClearScreen = win::WM_APP + 22;
inline constexpr win::UINT kStartSignature = win::WM_APP + 23;
inline constexpr win::UINT kStopSignature = win::WM_APP + 24;
inline constexpr win::UINT kConfirm = win::WM_APP + 25;
inline constexpr win::UINT kCancel = win::WM_APP + 26;
inline constexpr win::UINT kRestart = win::WM_APP + 27;
}  // namespace dtumsg

// A manual-reset event.
class DtuReadyEvent {
 public:
  void reset();
  void signal();
  bool wait(int timeoutMs);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

class WacomDtuCore : public DtuHost {
 public:
  WacomDtuCore();
  ~WacomDtuCore() override;
  WacomDtuCore(const WacomDtuCore&) = delete;
  WacomDtuCore& operator=(const WacomDtuCore&) = delete;

  // Starts the UI thread with the window at this place and size, and waits
  // up to five seconds for the window; window stays null when it did not
  // come up in that time.
  void open(int32_t left, int32_t top, int32_t width, int32_t height);
  // Ends the window and its thread; safe without either. No callback runs
  // once it returns.
  void close();

  // DtuHost.
  win::HWND getWindow() override { return window.load(); }
  void onOvlButton(int x, int y) override;
  void onSignatureModeChanged(bool active) override;
  void setOvlRect(int x, int y, int width, int height) override;
  platform::DrawSurface createBitmapFromBase64(const std::string& base64) override;

  // Read by tests only on the window's thread: the view belongs to it.
  WacomDTUPDF* viewForTesting() const { return view.get(); }
  bool captureOpen() const { return wintabContext != nullptr; }

  std::unique_ptr<WacomDTUPDF> view;
  std::thread uiThread;
  std::atomic<win::HWND> window{nullptr};
  DtuReadyEvent readyEvent;

  std::mutex dataMutex;
  std::vector<uint8_t> pendingPdf;
  std::string pendingOvlImage;
  DtuRect pendingOvlArea;
  std::vector<OvlButton> pendingOvlButtons;

  std::vector<OvlButton> ovlButtons;
  DtuRect savedSignatureArea;
  win::RECT dtuRect{0, 0, 0, 0};
  win::POINT rememberedCursor{0, 0};
  bool hasRememberedCursor = false;
  std::atomic<bool> signingWindowOpen{false};

  std::mutex callbackMutex;
  std::function<void(int, int, int, bool, uint64_t)> penCallback;
  std::function<void(const std::string&)> buttonCallback;
  std::function<void(bool)> signatureModeCallback;
  uint32_t lastButtonTick = 0;
  int32_t lastButtonType = -1;

  // WinTab and ink.
  wintab::Context wintabContext = nullptr;
  uint32_t wintabMessageBase = wintab::kDefaultMessageBase;
  int32_t tabletMaxX = 0, tabletMaxY = 0, tabletMaxPressure = 0;
  int32_t packetCount = 0;
  int32_t maxPressureSeen = 0;
  bool penWasDown = false;
  bool strokeActive = false;
  int32_t lastX = 0, lastY = 0, lastPressure = 0;
  int32_t rawMinX = 0, rawMaxX = 0, rawMinY = 0, rawMaxY = 0;
  int32_t sysOrgX = 0, sysOrgY = 0, sysExtX = 0, sysExtY = 0;

 private:
  // The UI thread's body: the window, then its loop.
  void windowThread(int32_t left, int32_t top, int32_t width, int32_t height);
  static win::LRESULT windowProc(win::HWND hwnd, win::UINT msg, win::WPARAM wParam, win::LPARAM lParam);
  win::LRESULT handleMessage(win::HWND hwnd, win::UINT msg, win::WPARAM wParam, win::LPARAM lParam);
  void loadPdf();
  void enterSignatureMode();
  void leaveSignatureMode();
  void returnCursorAfterSigning();
  void paint(win::HWND hwnd);
  void startWinTabCapture(win::HWND hwnd);
  void stopWinTabCapture();
  void handlePacket(win::WPARAM serial);
  void drawInk(int32_t x, int32_t y, int32_t p);

  // Set by close() before it waits: a window that comes up after its owner
  // gave up takes itself down instead of entering its loop.
  std::atomic<bool> abandoned_{false};
};

void bringWindowToFront(win::HWND hwnd);

}  // namespace tavora
