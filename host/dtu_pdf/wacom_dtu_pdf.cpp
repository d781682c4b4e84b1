/*
 * Opens a PDF from memory, keeps one page of it open and paints that page with the button bar on
 * the DTU window. A page is rasterised at the current scale, kept in bitmapCache_, copied to a
 * screen-sized back buffer and from there to the window. RenderPage loads a page and sets the
 * whole view, while RenderFromCache only moves within the open page. Initialize() takes the engine
 * reference that Cleanup() gives back, so it has to come before LoadPDF() and rendering.
 */
#include "host/dtu_pdf/wacom_dtu_pdf.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>

#include "host/dtu_pdf/view_log.h"
#include "host/dtu_pdf/dtu_window_surface.h"
#include "host/dtu_pdf/pdfium_manager.h"

namespace tavora {

namespace {

using view_log::number;
using view_log::sixDecimals;

using namespace view_log::view;

// The handle's address as a decimal number, for log lines.
std::string handleText(const void* h) { return std::to_string(reinterpret_cast<uintptr_t>(h)); }

// Rendered size of a page, or nothing when it does not fit: each side 1 to
// 20000 pixels and the whole bitmap within the engine's byte cap.
bool renderSize(double w, double h, double scale, int32_t& outW, int32_t& outH) {
  // A 612x792 page at scale 1.5 gives 918x1188. The sizes are written out even when the result is
  // false, and callers put them in their error lines.
  const double fw = std::trunc(w * scale), fh = std::trunc(h * scale);
  // Converting a double outside the int32_t range is undefined, so huge products are pinned to the
  // limits first; the range test below then rejects them.
  outW = fw > 2e9 ? INT32_MAX : fw < -2e9 ? INT32_MIN : static_cast<int32_t>(fw);
  outH = fh > 2e9 ? INT32_MAX : fh < -2e9 ? INT32_MIN : static_cast<int32_t>(fh);
  if (outW < 1 || outH < 1 || outW > WacomDTUPDF::kMaxRenderSide || outH > WacomDTUPDF::kMaxRenderSide) return false;
  // Four bytes per pixel, multiplied in 64 bits because two sides within the limit can exceed 32
  // bits together.
  return static_cast<uint64_t>(outW) * static_cast<uint64_t>(outH) * 4 <= pdf_engine::kMaxBitmapBytes;
}

// A page from the engine as an opaque surface.
platform::DrawSurface surfaceFromBitmap(const pdf_engine::Bitmap& bmp) {
  platform::DrawSurface s = platform::DrawSurface::white(bmp.width, bmp.height);
  if (!s) return {};
  uint8_t* dst = s.pixels();
  const int stride = s.stride();
  // Copied row by row because the two strides are independent of each other.
  for (int32_t y = 0; y < bmp.height; ++y)
    std::memcpy(dst + static_cast<size_t>(y) * stride, bmp.pixels.data() + static_cast<size_t>(y) * bmp.stride(),
                static_cast<size_t>(bmp.stride()));
  s.pixelsChanged();
  return s;
}

// Milliseconds cut to 32 bits, so the value wraps after about 49.7 days. Unsigned subtraction
// still gives the right distance across the wrap: 5 - 0xFFFFFFFE is 7.
uint32_t steadyTicks() {
  using namespace std::chrono;
  return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}
uint32_t (*g_tickSource)() = steadyTicks;

}  // namespace

uint32_t dtuTickCount() { return g_tickSource(); }
// Null puts the steady clock back.
void setDtuTickSourceForTesting(uint32_t (*source)()) { g_tickSource = source ? source : steadyTicks; }

WacomDTUPDF::WacomDTUPDF(DtuHost* parent) : parent_(parent) {}

// Truncates as renderSize does, so the scroll limit agrees with the height of the bitmap that is
// drawn. Without an open page the height is 0.
int32_t WacomDTUPDF::renderHeight() const {
  if (!currentPdfPage_) return 0;
  return static_cast<int32_t>(std::trunc(pdf_engine::pageHeight(currentPdfPage_) * scale_));
}

// The furthest scroll that still fills the area: 1188 rendered rows with 1000 available give 188.
// A page that fits gives 0.
int32_t WacomDTUPDF::maxOffsetY() const {
  const int32_t m = renderHeight() - availableHeight();
  return m < 1 ? 0 : m;
}

// ---- lifecycle ----

bool WacomDTUPDF::Initialize() {
  logDebug("Inicializando WacomDTUPDF");
  // The buttons are created only once the engine reference is held; on failure the view has
  // neither.
  if (InitializePDFium()) {
    CreateNavigationButtons();
    logDebug("WacomDTUPDF inicializado correctamente");
    return true;
  }
  logError("Failed to initialize PDFium");
  return false;
}

bool WacomDTUPDF::InitializePDFium() {
  logDebug("Inicializando PDFium usando gestor compartido");
  try {
    // Takes this view's one reference on the shared engine; CleanupPDFium gives it back.
    PDFiumManager::instance().initialize();
    logInfo("PDFium inicializado correctamente para DTU usando gestor compartido");
    return true;
  } catch (const std::exception& e) {
    logError([&] { return std::string("Error inicializando PDFium: ") + e.what(); });
    return false;
  }
}

void WacomDTUPDF::CleanupPDFium() {
  logDebug("Limpiando PDFium usando gestor compartido");
  PDFiumManager::instance().cleanup();
}

void WacomDTUPDF::Cleanup() {
  logDebug("Limpiando WacomDTUPDF");
  try {
    // The mode is dropped by hand here, because EndSignatureMode would draw the page again during
    // the teardown.
    if (signatureMode_) {
      logInfo("🔄 Reseteando modo firma durante limpieza");
      signatureMode_ = false;
      hasOVLData_ = false;
      ovlImageBase64_.clear();
    }
    InvalidateBitmapCache();
    ReleaseBackBuffer();
    // Has to come before CleanupPDFium: giving back the last reference destroys the library, and
    // the page and document must be closed by then.
    UnloadPDF();
    CleanupPDFium();
    navigationButtons_.clear();
    hotSpots_.clear();
    buttonImageCache_.clear();
    logDebug("WacomDTUPDF limpiado exitosamente");
  } catch (const std::exception& e) {
    logError([&] { return std::string("💥 Excepción durante limpieza: ") + e.what(); });
  } catch (...) {
    logError("💥 Excepción desconocida durante limpieza");
  }
}

// No exception may leave a destructor, and writing a log line can itself throw, so the logging in
// the handlers has its own guard. What follows the handlers releases whatever Cleanup did not
// reach.
WacomDTUPDF::~WacomDTUPDF() {
  try {
    logDebug("Destruyendo WacomDTUPDF de forma segura");
    Cleanup();
    logDebug("WacomDTUPDF destruido exitosamente");
  } catch (const std::exception& e) {
    try {
      logError([&] { return std::string("💥 Excepción en destructor WacomDTUPDF: ") + e.what(); });
    } catch (...) {
    }
  } catch (...) {
    try {
      logError("💥 Excepción desconocida en destructor WacomDTUPDF");
    } catch (...) {
    }
  }
  ovlImageBase64_.clear();
  backBuffer_ = {};
  bitmapCache_.Clear();
  buttonImageCache_.clear();
  // A document still open here means Cleanup failed half-way: close it
  // before the bytes it reads from go.
  if (currentPdfPage_) pdf_engine::closePage(currentPdfPage_);
  if (pdfDocument_) pdf_engine::closeDocument(pdfDocument_);
  currentPdfPage_ = nullptr;
  pdfDocument_ = nullptr;
  pdfData_.clear();
  hotSpots_.clear();
  navigationButtons_.clear();
}

// ---- document ----

bool WacomDTUPDF::LoadPDF(const std::string& bytes) {
  logDebug([&] { return "Cargando PDF (" + number(static_cast<long long>(bytes.size())) + " bytes)"; });
  // The overlay belongs to the document it came with; the owner sets it
  // again after a load that carries one.
  ovlImageBase64_.clear();
  hasOVLData_ = false;
  // Compares the full contents, so the same bytes sent again keep the open document, its scale and
  // its bitmaps, and only the position goes back to the top of page 1.
  if (pdfDocument_ && !pdfData_.empty() && pdfData_ == bytes) {
    logInfo("PDF ya está cargado en cache, reutilizando");
    currentPage_ = 1;
    offsetX_ = offsetY_ = 0;
    UpdateButtonStates();
    return true;
  }
  UnloadPDF();
  // Stored before opening, because the engine goes on reading from this buffer while the document
  // is open. The string must not change until the document is closed. RenderPage also reopens the
  // document from it.
  pdfData_ = bytes;
  pdfDocument_ = pdf_engine::loadMemDocument(reinterpret_cast<const uint8_t*>(pdfData_.data()), pdfData_.size());
  if (!pdfDocument_) {
    logError("Failed to load PDF document");
    // Swapping with an empty string gives the memory back, which clear() need not do.
    std::string().swap(pdfData_);
    pageCount_ = 0;
    return false;
  }
  pageCount_ = pdf_engine::pageCount(pdfDocument_);
  currentPage_ = 1;
  UpdateButtonStates();
  // The first page is opened just to measure it, and closed again; RenderPage opens its own.
  if (pdf_engine::Page* first = pdf_engine::loadPage(pdfDocument_, 0)) {
    // Fits the page to the screen's width: 1920 pixels over a page width of 612 give about 3.14,
    // before the limits are applied.
    double s = screenWidth_ / pdf_engine::pageWidth(first);
    // Written as a negated test so that NaN also ends at kMaxScale; a zero page width gives
    // infinity and lands there too.
    if (!(s <= kMaxScale)) s = kMaxScale;
    if (s < kMinScale) s = kMinScale;
    scale_ = s;
    pdf_engine::closePage(first);
    logDebug([&] { return "Escala inicial calculada: " + sixDecimals(scale_); });
  } else {
    scale_ = 1.0;
  }
  offsetX_ = offsetY_ = 0;
  logDebug([&] { return "PDF cargado correctamente - Páginas: " + number(pageCount_); });
  logDebug(
      [&] { return std::string("Modo documento continuo: ") + (continuousMode_ ? "HABILITADO" : "DESHABILITADO"); });
  UpdateButtonStates();
  // The cache key holds page, scale and size but nothing of the document, so a bitmap of the
  // previous PDF could match a page of this one.
  bitmapCache_.Clear();
  return true;
}

// Forgets the overlay along with the document it came with, then leaves the closing to
// SafeCleanupResources. The engine reference stays, so another PDF can be loaded afterwards.
void WacomDTUPDF::UnloadPDF() {
  try {
    logDebug("Descargando PDF usando limpieza segura");
    ovlImageBase64_.clear();
    hasOVLData_ = false;
    SafeCleanupResources();
    logDebug("PDF descargado completamente usando limpieza segura");
  } catch (const std::exception& e) {
    logError([&] { return std::string("💥 Excepción en UnloadPDF: ") + e.what(); });
    try {
      currentPdfPage_ = nullptr;
      pdfDocument_ = nullptr;
      pageCount_ = 0;
      currentPage_ = 1;
      logWarn("⚠️ Limpieza de emergencia aplicada");
    } catch (...) {
      logError("💥 Falló incluso la limpieza de emergencia");
    }
  } catch (...) {
    logError("💥 Excepción desconocida en UnloadPDF");
  }
}

// Releases in order of dependence: the page, then the document, then the bytes the document reads
// from. Each step has its own handler, so a failure in one does not stop the ones after it.
void WacomDTUPDF::SafeCleanupResources() {
  try {
    logDebug("Iniciando limpieza segura de recursos");
    try {
      InvalidateBitmapCache();
      logDebug("✅ Cache de bitmap invalidado");
    } catch (...) {
      logWarn("⚠️ Error invalidando cache de bitmap");
    }
    try {
      if (currentPdfPage_) {
        pdf_engine::closePage(currentPdfPage_);
        currentPdfPage_ = nullptr;
        logDebug("✅ Página actual cerrada");
      }
    } catch (...) {
      // The handle is dropped even when closing threw, so it is not closed a second time later.
      currentPdfPage_ = nullptr;
      logWarn("⚠️ Error cerrando página actual");
    }
    try {
      if (pdfDocument_) {
        pdf_engine::closeDocument(pdfDocument_);
        pdfDocument_ = nullptr;
        logDebug("✅ Documento PDF cerrado");
      }
    } catch (...) {
      pdfDocument_ = nullptr;
      logWarn("⚠️ Error cerrando documento PDF");
    }
    try {
      std::string().swap(pdfData_);
      logDebug("✅ Cache de datos limpiado");
    } catch (...) {
      logWarn("⚠️ Error limpiando cache de datos");
    }
    // With a page count of 0 the range checks reject every page number until the next load.
    pageCount_ = 0;
    currentPage_ = 1;
    offsetX_ = offsetY_ = 0;
    logDebug("Limpieza segura de recursos completada");
  } catch (const std::exception& e) {
    logError([&] { return std::string("💥 Excepción en SafeCleanupResources: ") + e.what(); });
  } catch (...) {
    logError("💥 Excepción desconocida en SafeCleanupResources");
  }
}

// The base of a chain of checks: ValidatePageState calls ValidateDocumentState, which calls this
// one. It covers the owner, the screen size and the engine, and changes nothing in the view.
bool WacomDTUPDF::ValidateState() {
  try {
    if (!parent_) {
      logError("💥 ValidateState: parent_ es nulo");
      return false;
    }
    if (screenWidth_ < 1 || screenHeight_ < 1) {
      logError([&] {
        return "💥 ValidateState: Dimensiones inválidas: " + number(screenWidth_) + "x" + number(screenHeight_);
      });
      return false;
    }
    if (!PDFiumManager::instance().isInitialized()) {
      logError("💥 ValidateState: PDFium no está inicializado");
      return false;
    }
    logDebug("✅ ValidateState: Estado básico válido");
    return true;
  } catch (const std::exception& e) {
    logError([&] { return std::string("💥 Excepción en ValidateState: ") + e.what(); });
    return false;
  }
}

bool WacomDTUPDF::ValidateDocumentState() {
  try {
    if (!ValidateState()) return false;
    if (!pdfDocument_) {
      logError("💥 ValidateDocumentState: pdfDocument_ es nulo");
      return false;
    }
    // The engine is asked again and its answer compared with the count taken at load, so a handle
    // that no longer matches the view's state is refused.
    const int32_t count = pdf_engine::pageCount(pdfDocument_);
    if (count <= 0) {
      logError([&] { return "💥 ValidateDocumentState: Número de páginas inválido: " + number(count); });
      return false;
    }
    if (count != pageCount_) {
      logError([&] {
        return "💥 ValidateDocumentState: Inconsistencia en número de páginas: " + number(count) + " vs " +
               number(pageCount_);
      });
      return false;
    }
    logDebug([&] { return "✅ ValidateDocumentState: Documento válido (" + number(count) + " páginas)"; });
    return true;
  } catch (const std::exception& e) {
    logError([&] { return std::string("💥 Excepción en ValidateDocumentState: ") + e.what(); });
    return false;
  }
}

bool WacomDTUPDF::ValidatePageState(int32_t page) {
  try {
    if (!ValidateDocumentState()) return false;
    if (page < 1 || page > pageCount_) {
      logError([&] {
        return "💥 ValidatePageState: Número de página fuera de rango: " + number(page) +
               " (total: " + number(pageCount_) + ")";
      });
      return false;
    }
    // This is the normal case when turning to another page, so it is logged but does not fail the
    // check.
    if (currentPdfPage_ && page != currentPage_) {
      logWarn([&] {
        return "⚠️ ValidatePageState: Página actual (" + number(currentPage_) + ") no coincide con solicitada (" +
               number(page) + ")";
      });
    }
    logDebug([&] { return "✅ ValidatePageState: Página " + number(page) + " válida"; });
    return true;
  } catch (const std::exception& e) {
    logError([&] { return std::string("💥 Excepción en ValidatePageState: ") + e.what(); });
    return false;
  }
}

// Loads the page, adopts it as the current view, then finds or makes its bitmap and draws the
// frame. The page, scale and offsets are stored once the page has loaded and been measured, so a
// false result from a later step, such as a missing window, leaves the new view set.
bool WacomDTUPDF::RenderPage(int32_t page, double scale, int32_t offsetX, int32_t offsetY) {
  try {
    logDebug([&] {
      return "RenderPage(" + number(page) + ", " + sixDecimals(scale) + ", " + number(offsetX) + ", " +
             number(offsetY) + ")";
    });
    logTrace("🔍 PASO 1: Ejecutando validaciones robustas...");
    if (!ValidatePageState(page)) {
      logError([&] { return "💥 PASO 1 FALLÓ: ValidatePageState falló para página " + number(page); });
      return false;
    }
    // Negated so that a NaN scale fails as well.
    if (!(scale >= kMinScale && scale <= kMaxScale)) {
      logError([&] {
        return "💥 PASO 1 FALLÓ: Escala fuera de rango: " + sixDecimals(scale) + " (rango: " + sixDecimals(kMinScale) +
               "-" + sixDecimals(kMaxScale) + ")";
      });
      return false;
    }
    logTrace("✅ PASO 1: Todas las validaciones pasaron correctamente");

    logTrace("🔄 PASO 2: Guardando referencia a página anterior...");
    // The old page is taken out of currentPdfPage_ first, so a failed load leaves no open page
    // instead of one that does not match the request. From here on the exits of the loading block
    // have to close it.
    pdf_engine::Page* previous = currentPdfPage_;
    const int32_t previousNumber = currentPage_;
    currentPdfPage_ = nullptr;
    logTrace("✅ PASO 2: Página anterior guardada para limpieza posterior");

    pdf_engine::Page* fresh = nullptr;
    // Clears the pointer after closing, so a later call, also from the handlers below, does
    // nothing.
    auto dropPrevious = [&] {
      if (previous) pdf_engine::closePage(previous);
      previous = nullptr;
    };
    double pw = 0, ph = 0;
    try {
      logTrace("🔄 PASO 3: Usando documento existente (optimizado)");
      if (!pdfDocument_) {
        logError("💥 Documento PDF no disponible");
        dropPrevious();
        return false;
      }
      const int32_t count = pdf_engine::pageCount(pdfDocument_);
      logDebug([&] {
        return "🔍 Verificando documento: " + number(count) + " páginas actuales vs " + number(pageCount_) +
               " esperadas";
      });
      if (count <= 0) {
        logError([&] { return "💥 Documento corrupto: FPDF_GetPageCount retornó " + number(count); });
        dropPrevious();
        return false;
      }
      if (count != pageCount_) {
        logError([&] { return "💥 Documento inválido: " + number(count) + " páginas vs " + number(pageCount_); });
        dropPrevious();
        return false;
      }
      const int32_t index = page - 1;
      logDebug(
          [&] { return "🔍 Intentando cargar página " + number(index) + " del documento " + handleText(pdfDocument_); });
      logDebug([&] {
        return std::string("🔍 Estado PDFium: ") +
               (PDFiumManager::instance().isInitialized() ? "INICIALIZADO" : "NO INICIALIZADO");
      });
      if (index < 0 || index > pageCount_ - 1) {
        logError(
            [&] { return "💥 Índice de página inválido: " + number(index) + " (total: " + number(pageCount_) + ")"; });
        dropPrevious();
        return false;
      }
      bool reloaded = false;
      fresh = pdf_engine::loadPage(pdfDocument_, index);
      if (!fresh) {
        logError([&] { return "💥 FPDF_LoadPage falló, error: " + number(pdf_engine::lastError()); });
        logError([&] { return "💥 Documento: " + handleText(pdfDocument_); });
        logError([&] { return "💥 Página solicitada: " + number(index) + " de " + number(pageCount_); });
        logWarn("🔄 Intentando recargar documento desde cache...");
        // The old page belongs to the document about to be closed, so it has to go first.
        dropPrevious();
        // One retry with a freshly opened document. If that fails too, pdfDocument_ stays null and
        // ValidateDocumentState refuses further pages until a new load.
        pdf_engine::closeDocument(pdfDocument_);
        pdfDocument_ = nullptr;
        if (pdfData_.empty()) {
          logError("💥 No hay datos en cache para recargar documento");
          return false;
        }
        pdfDocument_ = pdf_engine::loadMemDocument(reinterpret_cast<const uint8_t*>(pdfData_.data()), pdfData_.size());
        if (!pdfDocument_) {
          logError("💥 No se pudo recargar documento desde cache");
          return false;
        }
        logDebug("✅ Documento recargado exitosamente desde cache");
        const int32_t again = pdf_engine::pageCount(pdfDocument_);
        if (again != pageCount_) {
          logError([&] {
            return "💥 Documento recargado tiene páginas incorrectas: " + number(again) + " vs " + number(pageCount_);
          });
          return false;
        }
        fresh = pdf_engine::loadPage(pdfDocument_, index);
        if (!fresh) {
          logError("💥 FPDF_LoadPage falló incluso después de recargar documento");
          return false;
        }
        logDebug("✅ Página cargada exitosamente después de recargar documento");
        reloaded = true;
      }
      pw = pdf_engine::pageWidth(fresh);
      ph = pdf_engine::pageHeight(fresh);
      // Negated comparisons also catch NaN, before the size is used for rendering.
      if (!(pw > 0) || !(ph > 0)) {
        logError([&] { return "💥 Dimensiones inválidas: " + sixDecimals(pw) + "x" + sixDecimals(ph); });
        pdf_engine::closePage(fresh);
        dropPrevious();
        return false;
      }
      logDebug(
          [&] { return "✅ Página " + number(page) + " cargada (" + sixDecimals(pw) + "x" + sixDecimals(ph) + ")"; });
      if (previous && previous != fresh) {
        logDebug([&] { return "🧹 Cerrando página anterior " + number(previousNumber) + " de forma segura"; });
        try {
          dropPrevious();
          logDebug("✅ Página anterior cerrada correctamente");
        } catch (...) {
          logWarn("⚠️ Excepción al cerrar página anterior, continuando...");
        }
      }
      previous = nullptr;
      currentPdfPage_ = fresh;
      // currentPdfPage_ owns the page now; clearing fresh keeps the handlers below from closing
      // it.
      fresh = nullptr;
      if (reloaded) {
        logDebug("🗑️ Invalidando cache debido a recarga de documento");
        // Bitmaps made from the document handle that was closed are not carried over to the new
        // one.
        bitmapCache_.Clear();
      }
      currentPage_ = page;
      scale_ = scale;
      offsetX_ = offsetX;
      offsetY_ = offsetY;
    } catch (const std::exception& e) {
      logError([&] { return std::string("💥 Excepción cargando página: ") + e.what(); });
      if (fresh) pdf_engine::closePage(fresh);
      if (previous) {
        logDebug("🧹 Limpiando página anterior por excepción");
        dropPrevious();
      }
      return false;
    } catch (...) {
      logError("💥 Excepción desconocida cargando página");
      if (fresh) pdf_engine::closePage(fresh);
      if (previous) {
        logDebug("🧹 Limpiando página anterior por excepción desconocida");
        dropPrevious();
      }
      return false;
    }

    int32_t rw = 0, rh = 0;
    if (!renderSize(pw, ph, scale, rw, rh)) {
      logError(
          [&] { return "💥 RenderPage: dimensiones de render fuera de rango (" + number(rw) + "x" + number(rh) + ")"; });
      return false;
    }
    logTrace("🔄 PASO 7: Ajustando offsets...");
    // A narrower page is centred: 1200 pixels on a 1920 screen start at x 360.
    const int32_t destX = rw < screenWidth_ ? (screenWidth_ - rw) / 2 : offsetX;
    logTrace([&] { return "✅ PASO 7: Offsets finales: " + number(destX) + ", " + number(offsetY); });

    logTrace("🔄 PASO 8: Obteniendo bitmap (caché LRU)...");
    bitmapCache_.SyncParameters(scale, screenWidth_, screenHeight_);
    // RenderFromCache builds its key from the same four values, so a scroll after this call can
    // find the bitmap stored here.
    const BitmapCacheKey key{page, scale, rw, rh};
    const platform::DrawSurface* pageBitmap = bitmapCache_.Find(key);
    if (pageBitmap) {
      logTrace("🚀 PASO 8: HIT de caché, reutilizando bitmap (sin PDFium)");
    } else {
      logTrace("🧮 PASO 8: MISS de caché, renderizando vía PDFium...");
      platform::DrawSurface made;
      if (!RenderPageToBitmap(page, scale, made)) {
        logError("💥 PASO 8 FALLÓ: Failed to render page to bitmap");
        return false;
      }
      // The last argument is the bitmap's size in bytes, 4,362,336 for 918x1188. The cast comes
      // first so the product is computed in 64 bits.
      bitmapCache_.Insert(key, std::move(made), static_cast<uint64_t>(rw) * rh * 4);
      // The surface was moved into the cache, so the pointer to draw from has to be looked up
      // again, and it may be null.
      pageBitmap = bitmapCache_.Find(key);
      if (!pageBitmap) {
        logError("💥 PASO 8 FALLÓ: bitmap no disponible tras la caché");
        return false;
      }
    }
    logTrace("✅ PASO 8: Bitmap disponible");

    logTrace("🔄 PASO 9: Obteniendo ventana DTU...");
    win::HWND window = parent_ ? parent_->getWindow() : nullptr;
    if (!window) {
      logError("💥 PASO 9 FALLÓ: DTU window not available");
      return false;
    }
    logTrace("✅ PASO 9: Ventana DTU obtenida");
    logTrace("🔄 PASO 10: Verificando validez de ventana...");
    if (!dtuWindowIsValid(window)) {
      logError("💥 PASO 10 FALLÓ: DTU window is not valid");
      return false;
    }
    logTrace("✅ PASO 10: Ventana válida");
    logTrace("🔄 PASO 11: Obteniendo Device Context...");
    // Opened only now that the bitmap is ready, because even an untouched frame is copied to the
    // window when it goes out of scope. The failures above therefore leave the screen as it was.
    DtuWindowSurface windowDC(window, false);
    if (!windowDC.get()) {
      logError("💥 PASO 11 FALLÓ: Failed to get DTU window DC");
      return false;
    }
    logTrace("✅ PASO 11: Device Context obtenido");
    logTrace("🔄 PASO 12: Preparando buffer anti-flickering...");
    if (!EnsureBackBuffer()) {
      logError("💥 PASO 12 FALLÓ: No se pudo preparar el buffer");
      return false;
    }
    // The back buffer persists between frames and still holds the last one, which would show
    // beside a narrow or short page.
    backBuffer_.fillRect(0, 0, screenWidth_, screenHeight_, 0xFFFFFF);
    logTrace("✅ PASO 12: Buffer preparado y limpiado");
    logTrace("🔄 PASO 13: Calculando área disponible...");
    const int32_t available = availableHeight();
    logTrace([&] { return "✅ PASO 13: Área disponible: " + number(available) + " pixels"; });
    logTrace("🔄 PASO 14: Ajustando altura de renderizado...");
    int32_t drawHeight = rh;
    // Limits the copy to the visible rows: of 1188 rendered rows, 1000 are drawn when 1000 are
    // available.
    if (available < rh) {
      drawHeight = available;
      logTrace([&] { return "🔄 PASO 14: Altura ajustada a " + number(available); });
    }
    logTrace([&] { return "✅ PASO 14: Altura final: " + number(drawHeight); });
    logTrace("🔄 PASO 15: Dibujando PDF en buffer...");
    // offsetY is the first source row, so an offset of 188 shows rows 188 to 1187 of that page.
    backBuffer_.blit(*pageBitmap, destX, 0, rw, drawHeight, 0, offsetY);
    logTrace("✅ PASO 15: PDF dibujado en buffer");
    logTrace("🔄 PASO 16: Limpiando recursos de PDF...");
    logTrace("✅ PASO 16: Recursos de PDF limpiados");
    logTrace("🔄 PASO 17: Dibujando botones en buffer...");
    DrawButtonBar(&backBuffer_);
    logTrace("✅ PASO 17: Botones dibujados en buffer");
    logTrace("🔄 PASO 18: Copiando buffer a pantalla...");
    // The frame holds the finished picture, page and bar together; the window receives it when
    // windowDC is destroyed on return.
    windowDC.get()->blit(backBuffer_, 0, 0, screenWidth_, screenHeight_, 0, 0);
    logTrace("✅ PASO 18: Buffer copiado - FLICKERING ELIMINADO");
    logTrace("🔄 PASO 19: Restaurando estado del buffer...");
    logTrace("✅ PASO 19: Buffer restaurado");
    logTrace("🔄 PASO 20: Liberando Device Context...");
    logTrace("✅ PASO 20: Device Context liberado");
    logDebug("Pagina renderizada correctamente");
    return true;
  } catch (const std::exception& e) {
    logError([&] { return std::string("💥 Excepción en RenderPage: ") + e.what(); });
    return false;
  } catch (...) {
    logError("💥 Excepción desconocida en RenderPage");
    return false;
  }
}

// Rasterises one page without touching the view's page, scale or offsets, and without using the
// cache; storing the result is up to the caller. On failure the output surface is empty.
bool WacomDTUPDF::RenderPageToBitmap(int32_t page, double scale, platform::DrawSurface& bitmap) {
  bitmap = {};
  pdf_engine::Page* local = nullptr;
  try {
    if (!pdfDocument_ || page < 1 || page > pageCount_) {
      logError([&] {
        return "RenderPageToBitmap: Parámetros inválidos - página " + number(page) + ", total " + number(pageCount_);
      });
      return false;
    }
    logDebug([&] {
      return "🖼️ Renderizando página " + number(page) + " a bitmap con escala " + sixDecimals(scale) +
             " (modo seguro)";
    });
    const pdf_engine::Page* use = nullptr;
    // The open page is reused when it is the one asked for. Otherwise a page is opened for this
    // call alone, and local is set just in that case, so the closing code below leaves
    // currentPdfPage_ open.
    if (currentPdfPage_ && page == currentPage_) {
      use = currentPdfPage_;
      logDebug([&] { return "♻️ RenderPageToBitmap: reutilizando currentPdfPage_ para página " + number(page); });
    } else {
      local = pdf_engine::loadPage(pdfDocument_, page - 1);
      if (!local) {
        logError([&] { return "💥 RenderPageToBitmap: Failed to load page " + number(page); });
        return false;
      }
      use = local;
    }
    int32_t rw = 0, rh = 0;
    const double pw = pdf_engine::pageWidth(use), ph = pdf_engine::pageHeight(use);
    // Callers may have checked the size already, but RenderOVL comes here directly, so the limits
    // are applied again before memory is taken.
    if (!(pw > 0) || !(ph > 0) || !renderSize(pw, ph, scale, rw, rh)) {
      logError(
          [&] { return "💥 RenderPageToBitmap: dimensiones fuera de rango (" + number(rw) + "x" + number(rh) + ")"; });
      if (local) pdf_engine::closePage(local);
      return false;
    }
    pdf_engine::Bitmap raster;
    platform::DrawSurface made;
    if (pdf_engine::renderPage(use, rw, rh, raster))
      made = surfaceFromBitmap(raster);
    else
      made = platform::DrawSurface::white(rw, rh);  // the engine failed: the page stays white
    if (local) pdf_engine::closePage(local);
    if (!made) {
      logError("💥 Excepción en RenderPageToBitmap: no se pudo crear el bitmap");
      return false;
    }
    // Handed over as the last step, so the caller does not see a half-made bitmap.
    bitmap = std::move(made);
    logDebug(local ? "✅ Bitmap creado correctamente (página local cerrada)"
                   : "✅ Bitmap creado correctamente (página reutilizada, no cerrada)");
    return true;
  } catch (const std::exception& e) {
    if (local) pdf_engine::closePage(local);
    logError([&] { return std::string("💥 Excepción en RenderPageToBitmap: ") + e.what(); });
    return false;
  } catch (...) {
    if (local) pdf_engine::closePage(local);
    logError("💥 Excepción desconocida en RenderPageToBitmap");
    return false;
  }
}

void WacomDTUPDF::InvalidateBitmapCache() {
  bitmapCache_.Clear();
  logDebug("🗑️ Caché de bitmaps invalidada (LRU acotada)");
}

// The scrolling path: repaints the open page at new offsets without loading it again, and goes to
// the engine only when the bitmap is not in the cache. Page and scale stay as RenderPage set them.
bool WacomDTUPDF::RenderFromCache(int32_t offsetX, int32_t offsetY) {
  logDebug([&] { return "🚀 RenderFromCache (" + number(currentPage_) + ", " + sixDecimals(scale_) + ")"; });
  // There is no page before the first RenderPage, or after one that failed to load its page.
  if (!currentPdfPage_) {
    logError("No hay página PDF cargada para RenderFromCache");
    return false;
  }
  int32_t rw = 0, rh = 0;
  if (!renderSize(pdf_engine::pageWidth(currentPdfPage_), pdf_engine::pageHeight(currentPdfPage_), scale_, rw, rh)) {
    logError("No se pudo renderizar la página para scroll");
    return false;
  }
  bitmapCache_.SyncParameters(scale_, screenWidth_, screenHeight_);
  const BitmapCacheKey key{currentPage_, scale_, rw, rh};
  const platform::DrawSurface* pageBitmap = bitmapCache_.Find(key);
  if (pageBitmap) {
    logDebug("🚀 HIT de caché en scroll, reutilizando bitmap (sin PDFium)");
  } else {
    logDebug("🧮 MISS de caché en scroll, renderizando vía PDFium...");
    platform::DrawSurface made;
    if (!RenderPageToBitmap(currentPage_, scale_, made)) {
      logError("No se pudo renderizar la página para scroll");
      return false;
    }
    bitmapCache_.Insert(key, std::move(made), static_cast<uint64_t>(rw) * rh * 4);
    pageBitmap = bitmapCache_.Find(key);
    if (!pageBitmap) {
      logError("bitmap no disponible tras la caché en scroll");
      return false;
    }
  }
  logDebug([&] { return "🚀 Renderizando desde cache con offset (" + number(offsetX) + ", " + number(offsetY) + ")"; });
  win::HWND window = parent_ ? parent_->getWindow() : nullptr;
  if (!window) {
    logError("Ventana DTU no disponible");
    return false;
  }
  DtuWindowSurface windowDC(window, false);
  if (!windowDC.get()) {
    logError("No se pudo obtener DC de pantalla");
    return false;
  }
  if (!EnsureBackBuffer()) {
    logError("No se pudo preparar el buffer anti-flicker");
    return false;
  }
  backBuffer_.fillRect(0, 0, screenWidth_, screenHeight_, 0xFFFFFF);
  const int32_t available = availableHeight();
  // Keeps the copied block inside the bitmap: with 2400 columns on a 1920 screen, an offset of 600
  // becomes 480. When the page is narrower than the screen the upper limit is negative and the
  // result is 0.
  const int32_t srcX = std::max(0, std::min(offsetX, rw - screenWidth_));
  const int32_t srcY = std::max(0, std::min(offsetY, rh - available));
  int32_t destX = 0, width = 0, sx = 0;
  // A page narrower than the screen is shown whole and centred as in RenderPage; a wider one fills
  // the screen from column srcX.
  if (rw < screenWidth_) {
    destX = (screenWidth_ - rw) / 2;
    width = rw;
    sx = 0;
  } else {
    destX = 0;
    width = std::min(rw - srcX, screenWidth_);
    sx = srcX;
  }
  // A page of 700 rows in 1000 available draws 700, and the rest stays white from the fill above.
  const int32_t height = std::min(rh - srcY, available);
  backBuffer_.blit(*pageBitmap, destX, 0, width, height, sx, srcY);
  DrawButtonBar(&backBuffer_);
  windowDC.get()->blit(backBuffer_, 0, 0, screenWidth_, screenHeight_, 0, 0);
  // Stored after drawing, so a scroll that fails keeps the previous position.
  offsetX_ = offsetX;
  offsetY_ = offsetY;
  logDebug("✅ Renderizado desde cache completado");
  return true;
}

// Keeps one surface across frames and replaces it only when the screen size has changed. It does
// not clear a reused surface, so callers fill it before drawing.
bool WacomDTUPDF::EnsureBackBuffer() {
  if (backBuffer_ && backBufferWidth_ == screenWidth_ && backBufferHeight_ == screenHeight_) return true;
  // The old surface goes before the new one is made, so two full screens are not held at once. If
  // the allocation then fails, there is no back buffer and the next call tries again.
  ReleaseBackBuffer();
  platform::DrawSurface surface = platform::DrawSurface::white(screenWidth_, screenHeight_);
  if (!surface) {
    logError("CreateCompatibleBitmap falló para el buffer anti-flicker");
    return false;
  }
  backBuffer_ = std::move(surface);
  backBufferWidth_ = screenWidth_;
  backBufferHeight_ = screenHeight_;
  logDebug([&] {
    return "Buffer anti-flicker (re)asignado: " + number(backBufferWidth_) + "x" + number(backBufferHeight_);
  });
  return true;
}

void WacomDTUPDF::ReleaseBackBuffer() {
  if (backBuffer_) logDebug("Liberando buffer anti-flicker persistente");
  backBuffer_ = {};
  // The recorded size is reset with the surface, so the two stay in step for the comparison in
  // EnsureBackBuffer.
  backBufferWidth_ = backBufferHeight_ = 0;
}

}  // namespace tavora
