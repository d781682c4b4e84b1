#pragma once
// The document view of a DTU pen display: one page at a time, scaled and
// scrolled continuously across pages, a button bar along the bottom, and
// the signature mode with its overlay. Every frame is composed in a
// persistent back buffer and reaches the window in one copy. One view per
// DTU window, used only on that window's thread; no locks.

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "host/dtu_pdf/bitmap_lru_cache.h"
#include "host/dtu_pdf/dtu_host.h"
#include "host/platform/media/pdf_engine.h"
#include "host/platform/windowing/draw_surface.h"

namespace tavora {

using Colour = uint32_t;  // 0x00BBGGRR, as the bar's colours are given

struct NavigationButton {
  std::string id;
  int32_t x = 0, y = 0, width = 0, height = 0;
  std::string imageName;
  bool enabled = true;
  Colour fillColor = 0xF0F0F0;
  Colour textColor = 0x000000;
};

struct HotSpot {
  std::string id;
  int32_t x = 0, y = 0, width = 0, height = 0;
  int32_t scrollKind = 0;  // 1 scrollUp, 2 scrollDown
};

class WacomDTUPDF {
 public:
  static constexpr double kMinScale = 0.25;
  static constexpr double kMaxScale = 4.0;
  static constexpr int32_t kScrollStep = 50;
  static constexpr int32_t kMaxRenderSide = 20000;

  explicit WacomDTUPDF(DtuHost* parent);
  ~WacomDTUPDF();
  WacomDTUPDF(const WacomDTUPDF&) = delete;
  WacomDTUPDF& operator=(const WacomDTUPDF&) = delete;

  // Lifecycle.
  bool Initialize();
  void Cleanup();
  bool InitializePDFium();
  void CleanupPDFium();

  // Document and rendering.
  bool LoadPDF(const std::string& bytes);
  void UnloadPDF();
  void SafeCleanupResources();
  bool ValidateState();
  bool ValidateDocumentState();
  bool ValidatePageState(int32_t page);
  bool RenderPage(int32_t page, double scale, int32_t offsetX, int32_t offsetY);
  // A new bitmap for the caller.
  bool RenderPageToBitmap(int32_t page, double scale, platform::DrawSurface& bitmap);
  bool RenderFromCache(int32_t offsetX, int32_t offsetY);
  void InvalidateBitmapCache();
  bool EnsureBackBuffer();
  void ReleaseBackBuffer();

  // Navigation and scrolling.
  bool NextPage();
  bool PreviousPage();
  bool GoToPage(int32_t page);
  bool GoToFirstPage();
  bool GoToLastPage();
  bool SetZoom(double scale);
  bool ScrollUp();
  bool ScrollDown();
  void ScrollRealTime(int32_t x, int32_t y);
  void CompleteScrollGesture(int32_t x, int32_t y);

  // Button bar.
  void CreateNavigationButtons();
  void UpdateButtonStates();
  bool DrawButtonBar(platform::DrawSurface* target);
  // Kept by the view for its life; null when the bytes are no image.
  const platform::DrawSurface* LoadButtonImage(const uint8_t* data, size_t size, int32_t width, int32_t height);
  std::string HandleButtonClick(int32_t x, int32_t y);
  void RedrawButtonBar();
  void HighlightButton(const NavigationButton& button);

  // Signature mode and overlay.
  void SetOVLData(const std::string& base64);
  bool StartSignatureMode();
  void EndSignatureMode();
  bool RenderOVL();
  void NotifySignatureModeChange(bool started);

  // Read by the DTU window and by tests.
  bool hasDocument() const { return pdfDocument_ != nullptr; }
  int32_t currentPage() const { return currentPage_; }
  int32_t pageCount() const { return pageCount_; }
  double scale() const { return scale_; }
  int32_t offsetX() const { return offsetX_; }
  int32_t offsetY() const { return offsetY_; }
  bool signatureMode() const { return signatureMode_; }
  bool hasOVLData() const { return hasOVLData_; }
  bool gestureActive() const { return gestureActive_; }
  // The DTU window repaints from the back buffer in signature mode and
  // draws ink into it.
  // None until the first frame.
  platform::DrawSurface& backBuffer() { return backBuffer_; }
  int32_t backBufferWidth() const { return backBufferWidth_; }
  int32_t backBufferHeight() const { return backBufferHeight_; }
  const std::vector<NavigationButton>& navigationButtons() const { return navigationButtons_; }
  const std::vector<HotSpot>& hotSpots() const { return hotSpots_; }
  const BitmapLruCache& bitmapCache() const { return bitmapCache_; }
  DtuHost* parent() const { return parent_; }
  // Maximum vertical offset of the page shown (0 without one).
  int32_t maxOffsetY() const;
  int32_t availableHeight() const { return screenHeight_ - buttonBarHeight_; }

  // Written by the DTU window before each load.
  int32_t screenWidth_ = 1920;
  int32_t screenHeight_ = 1080;

 private:
  int32_t renderHeight() const;

  pdf_engine::Document* pdfDocument_ = nullptr;
  pdf_engine::Page* currentPdfPage_ = nullptr;
  DtuHost* parent_ = nullptr;
  int32_t pageCount_ = 0;
  int32_t currentPage_ = 1;
  double scale_ = 1.0;
  int32_t offsetX_ = 0;
  int32_t offsetY_ = 0;
  int32_t buttonBarHeight_ = 94;
  bool continuousMode_ = true;
  std::vector<NavigationButton> navigationButtons_;
  std::vector<HotSpot> hotSpots_;
  std::string pdfData_;
  std::map<std::tuple<const uint8_t*, int32_t, int32_t>, platform::DrawSurface> buttonImageCache_;
  BitmapLruCache bitmapCache_;
  platform::DrawSurface backBuffer_;
  int32_t backBufferWidth_ = 0;
  int32_t backBufferHeight_ = 0;
  bool signatureMode_ = false;
  std::string ovlImageBase64_;
  bool hasOVLData_ = false;
  int32_t entryOffsetX_ = 0;
  int32_t entryOffsetY_ = 0;
  double entryScale_ = 1.0;
  int32_t entryPage_ = 1;
  bool gestureActive_ = false;
  int32_t gestureStartX_ = 0;
  int32_t gestureStartY_ = 0;
  int32_t gestureLastX_ = 0;
  int32_t gestureLastY_ = 0;
  uint32_t gestureStartTick_ = 0;
};

// Milliseconds of a steady clock, wrapping at 2^32 (what the drag timing
// reads); tests may replace the source.
uint32_t dtuTickCount();
void setDtuTickSourceForTesting(uint32_t (*source)());

// Decodes an image file (PNG, JPEG, BMP, GIF) into a surface over opaque
// white; none when the bytes are no image.
platform::DrawSurface decodeImageToSurface(const uint8_t* data, size_t size);

}  // namespace tavora
