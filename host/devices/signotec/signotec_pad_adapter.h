#pragma once
// The host's side of the signotec pad library: the ports setting, the
// library's error texts, and the adapter through which the signotec device
// shows a document with its button bar, runs a signature over the overlay
// image and collects the signature image.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "host/devices/tablet_device.h"
#include "host/platform/windowing/win_types.h"

namespace tavora {

// Log texts of the signotec family, in one place for the tests.
namespace signotectext {
inline constexpr const char* kCategory = "Signotec";
inline constexpr const char* kAppName = "Tavora Vedoze Signotec Adapter";
inline constexpr const char* kDefaultPorts = "HID;2";
inline constexpr const char* kPortsKey = "SOFTWARE\\TavoraVedoze\\Signotec";
inline constexpr const char* kSessionActive = "Sesión de firma activa; cancelándola antes de continuar";
inline constexpr const char* kNoDeviceForPdf = "setDisplayPDF sin dispositivo conectado";
inline constexpr const char* kEmptyPdf = "setDisplayPDF: PDF vacío";
inline constexpr const char* kPageOneFailed = "No se pudo mostrar la página 1 del PDF";
inline constexpr const char* kLoading = "CARGANDO...";
inline constexpr const char* kBadImageData = "ERROR: Datos de imagen inválidos";
inline constexpr const char* kImageNotLoaded = "ERROR: No se pudo cargar imagen desde datos embebidos";
}  // namespace signotectext

struct SignotecHotSpot {
  int32_t id = 0;
  int32_t kind = 0;   // 0 navigation button, 1 overlay button
  int32_t index = 0;  // navigation button 0..8, or the overlay button's type
};

inline constexpr int32_t kHotSpotNavigation = 0;
inline constexpr int32_t kHotSpotOverlay = 1;

std::wstring readSignotecPortsToSearch();
std::string signotecErrorText(int32_t code);

// Names the document the library holds; a digest of every byte, so two
// documents that differ anywhere never pass for one.
std::string computeDocumentKey(const uint8_t* data, size_t length);
// The image file decoded and scaled to width x height; null when it can't
// be (with a line on standard error). The caller deletes the bitmap.
win::HBITMAP bitmapFromImageBytes(const uint8_t* data, size_t length, int32_t width, int32_t height);
// A base64 image file decoded over opaque white; null when it can't be.
win::HBITMAP base64ImageToBitmap(const std::string& text);

class SignotecPadAdapter {
 public:
  using PenCallback = std::function<void(int32_t x, int32_t y, int32_t pressure, bool down, int64_t time)>;
  using ButtonCallback = std::function<void(const std::string& name)>;
  using RemovedCallback = std::function<void()>;

  // Becomes the adapter that receives the library's events.
  SignotecPadAdapter();
  // Stops receiving events, waits for any event still running, then close.
  ~SignotecPadAdapter();
  SignotecPadAdapter(const SignotecPadAdapter&) = delete;
  SignotecPadAdapter& operator=(const SignotecPadAdapter&) = delete;

  bool initialize();
  bool open(int32_t index);
  void close();
  void cancelActiveSession();
  bool eraseDisplay();
  bool setDisplayPDF(const uint8_t* pdf, size_t length, const std::string& ovlImageData,
                     const HandwritingArea& ovlSignatureArea, const std::vector<OvlButton>& ovlButtons);
  // Shows the overlay, registers its buttons, starts the library's
  // signature and tells the device with the "firma" button name; false,
  // with nothing told, when the pad is closed or refuses to start. The
  // pad's events that come while it starts reach the device after "firma",
  // in their order.
  bool startSignature();
  bool confirm();
  bool cancel();
  // The library's stop and retry of the running signature, for the device.
  int32_t stopSignature();
  void retrySignature();
  // Closes the open pad only (the library stays initialised).
  void closeDevice();

  // Registered with the library; forwards to the adapter that receives
  // events, when there is one.
  static void onPadEvent(int32_t event, const void* data, int32_t size, void* context);

  // Stops this adapter from receiving events and waits until no event is
  // running in it (unless called from inside one). Callbacks installed
  // afterwards are never called.
  void stopEvents();

  void setPenCallback(PenCallback cb);
  void setButtonCallback(ButtonCallback cb);
  void setRemovedCallback(RemovedCallback cb);

  // The signature image made by the last confirm, handed out once.
  std::vector<uint8_t> takeSignatureImage();

  int32_t deviceIndex() const;
  int32_t displayWidth() const;
  int32_t displayHeight() const;
  bool sessionActive() const;
  // Reads the display size from the library when none is known yet.
  void refreshDisplaySize();

  // For tests.
  int32_t currentPage() const;
  int32_t pageCount() const;
  double zoom() const;
  double scale() const;
  int32_t barHeight() const;
  std::vector<SignotecHotSpot> hotSpots() const;
  win::POINT ovlOrigin() const;

 private:
  void handleEvent(int32_t event, const void* data, int32_t size);
  void dispatchEvent(int32_t event, const void* data, int32_t size);
  void onHotSpot(int32_t id);
  void buildButtonBar(int32_t width, int32_t barHeight);
  void renderCurrentPage();
  void goToPage(int32_t page);
  void changeZoom(bool in);
  void notifyOvlButton(int32_t type);
  void callButton(const std::string& name);
  bool startSignatureLocked();
  void releaseHeldEvents();
  void cancelActiveSessionLocked();

  mutable std::mutex stateMutex_;  // everything below but the callbacks and the image
  int32_t deviceIndex_ = -1;
  bool initialized_ = false;
  int32_t displayWidth_ = 0;
  int32_t displayHeight_ = 0;
  int32_t currentPage_ = 1;
  int32_t pageCount_ = 0;
  double zoom_ = 0.7;
  double scale_ = 0.5;
  int32_t viewWidth_ = 0;
  int32_t viewHeight_ = 0;
  int32_t barHeight_ = 120;
  std::string documentKey_;
  bool documentLoaded_ = false;
  std::string ovlImageData_;
  HandwritingArea ovlSignatureArea_;
  win::POINT ovlOrigin_;
  std::vector<OvlButton> ovlButtons_;
  std::vector<SignotecHotSpot> hotSpots_;
  bool sessionActive_ = false;

  std::mutex callbackMutex_;
  PenCallback penCallback_;
  ButtonCallback buttonCallback_;
  RemovedCallback removedCallback_;
  struct HeldEvent {
    int32_t event;
    bool hasData;
    std::vector<uint8_t> data;
    int32_t size;
  };
  int eventHolders_ = 0;  // signatures starting; the pad's events wait in heldEvents_
  std::deque<HeldEvent> heldEvents_;

  std::mutex imageMutex_;
  std::vector<uint8_t> signatureImage_;
  bool hasSignatureImage_ = false;
};

}  // namespace tavora
