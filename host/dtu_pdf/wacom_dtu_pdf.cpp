#include "host/dtu_pdf/wacom_dtu_pdf.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>

#include "host/dtu_pdf/dtu_log.h"
#include "host/dtu_pdf/dtu_window_surface.h"
#include "host/dtu_pdf/pdfium_manager.h"

namespace tavora {

namespace {

using dtu_log::f;
using dtu_log::n;

using namespace dtu_log::view;

std::string handleText(const void* h) { return std::to_string(reinterpret_cast<uintptr_t>(h)); }

// Rendered size of a page, or nothing when it does not fit: each side 1 to
// 20000 pixels and the whole bitmap within the engine's byte cap.
bool renderSize(double w, double h, double scale, int32_t& outW, int32_t& outH) {
  const double fw = std::trunc(w * scale), fh = std::trunc(h * scale);
  outW = fw > 2e9 ? INT32_MAX : fw < -2e9 ? INT32_MIN : static_cast<int32_t>(fw);
  outH = fh > 2e9 ? INT32_MAX : fh < -2e9 ? INT32_MIN : static_cast<int32_t>(fh);
  if (outW < 1 || outH < 1 || outW > WacomDTUPDF::kMaxRenderSide || outH > WacomDTUPDF::kMaxRenderSide) return false;
  return static_cast<uint64_t>(outW) * static_cast<uint64_t>(outH) * 4 <= pdf_engine::kMaxBitmapBytes;
}

// A page from the engine as an opaque surface.
platform::DrawSurface surfaceFromBitmap(const pdf_engine::Bitmap& bmp) {
  platform::DrawSurface s = platform::DrawSurface::white(bmp.width, bmp.height);
  if (!s) return {};
  uint8_t* dst = s.pixels();
  const int stride = s.stride();
  for (int32_t y = 0; y < bmp.height; ++y)
    std::memcpy(dst + static_cast<size_t>(y) * stride, bmp.pixels.data() + static_cast<size_t>(y) * bmp.stride(),
                static_cast<size_t>(bmp.stride()));
  s.pixelsChanged();
  return s;
}

uint32_t steadyTicks() {
  using namespace std::chrono;
  return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}
uint32_t (*g_tickSource)() = steadyTicks;

}  // namespace

uint32_t dtuTickCount() { return g_tickSource(); }
void setDtuTickSourceForTesting(uint32_t (*source)()) { g_tickSource = source ? source : steadyTicks; }

WacomDTUPDF::WacomDTUPDF(DtuHost* parent) : parent_(parent) {}

int32_t WacomDTUPDF::renderHeight() const {
  if (!currentPdfPage_) return 0;
  return static_cast<int32_t>(std::trunc(pdf_engine::pageHeight(currentPdfPage_) * scale_));
}

int32_t WacomDTUPDF::maxOffsetY() const {
  const int32_t m = renderHeight() - availableHeight();
  return m < 1 ? 0 : m;
}

// ---- lifecycle ----

bool WacomDTUPDF::Initialize() {
  L(D, "Inicializando WacomDTUPDF");
  if (InitializePDFium()) {
    CreateNavigationButtons();
    L(D, "WacomDTUPDF inicializado correctamente");
    return true;
  }
  L(E, "Failed to initialize PDFium");
  return false;
}

bool WacomDTUPDF::InitializePDFium() {
  L(D, "Inicializando PDFium usando gestor compartido");
  try {
    PDFiumManager::instance().initialize();
    L(I, "PDFium inicializado correctamente para DTU usando gestor compartido");
    return true;
  } catch (const std::exception& e) {
    L(E, [&] { return std::string("Error inicializando PDFium: ") + e.what(); });
    return false;
  }
}

void WacomDTUPDF::CleanupPDFium() {
  L(D, "Limpiando PDFium usando gestor compartido");
  PDFiumManager::instance().cleanup();
}

void WacomDTUPDF::Cleanup() {
  L(D, "Limpiando WacomDTUPDF");
  try {
    if (signatureMode_) {
      L(I, "🔄 Reseteando modo firma durante limpieza");
      signatureMode_ = false;
      hasOVLData_ = false;
      ovlImageBase64_.clear();
    }
    InvalidateBitmapCache();
    ReleaseBackBuffer();
    UnloadPDF();
    CleanupPDFium();
    navigationButtons_.clear();
    hotSpots_.clear();
    buttonImageCache_.clear();
    L(D, "WacomDTUPDF limpiado exitosamente");
  } catch (const std::exception& e) {
    L(E, [&] { return std::string("💥 Excepción durante limpieza: ") + e.what(); });
  } catch (...) {
    L(E, "💥 Excepción desconocida durante limpieza");
  }
}

WacomDTUPDF::~WacomDTUPDF() {
  try {
    L(D, "Destruyendo WacomDTUPDF de forma segura");
    Cleanup();
    L(D, "WacomDTUPDF destruido exitosamente");
  } catch (const std::exception& e) {
    try {
      L(E, [&] { return std::string("💥 Excepción en destructor WacomDTUPDF: ") + e.what(); });
    } catch (...) {
    }
  } catch (...) {
    try {
      L(E, "💥 Excepción desconocida en destructor WacomDTUPDF");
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
  L(D, [&] { return "Cargando PDF (" + n(static_cast<long long>(bytes.size())) + " bytes)"; });
  // The overlay belongs to the document it came with; the owner sets it
  // again after a load that carries one.
  ovlImageBase64_.clear();
  hasOVLData_ = false;
  if (pdfDocument_ && !pdfData_.empty() && pdfData_ == bytes) {
    L(I, "PDF ya está cargado en cache, reutilizando");
    currentPage_ = 1;
    offsetX_ = offsetY_ = 0;
    UpdateButtonStates();
    return true;
  }
  UnloadPDF();
  pdfData_ = bytes;
  pdfDocument_ = pdf_engine::loadMemDocument(reinterpret_cast<const uint8_t*>(pdfData_.data()), pdfData_.size());
  if (!pdfDocument_) {
    L(E, "Failed to load PDF document");
    std::string().swap(pdfData_);
    pageCount_ = 0;
    return false;
  }
  pageCount_ = pdf_engine::pageCount(pdfDocument_);
  currentPage_ = 1;
  UpdateButtonStates();
  if (pdf_engine::Page* first = pdf_engine::loadPage(pdfDocument_, 0)) {
    double s = screenWidth_ / pdf_engine::pageWidth(first);
    if (!(s <= kMaxScale)) s = kMaxScale;
    if (s < kMinScale) s = kMinScale;
    scale_ = s;
    pdf_engine::closePage(first);
    L(D, [&] { return "Escala inicial calculada: " + f(scale_); });
  } else {
    scale_ = 1.0;
  }
  offsetX_ = offsetY_ = 0;
  L(D, [&] { return "PDF cargado correctamente - Páginas: " + n(pageCount_); });
  L(D, [&] { return std::string("Modo documento continuo: ") + (continuousMode_ ? "HABILITADO" : "DESHABILITADO"); });
  UpdateButtonStates();
  bitmapCache_.Clear();
  return true;
}

void WacomDTUPDF::UnloadPDF() {
  try {
    L(D, "Descargando PDF usando limpieza segura");
    ovlImageBase64_.clear();
    hasOVLData_ = false;
    SafeCleanupResources();
    L(D, "PDF descargado completamente usando limpieza segura");
  } catch (const std::exception& e) {
    L(E, [&] { return std::string("💥 Excepción en UnloadPDF: ") + e.what(); });
    try {
      currentPdfPage_ = nullptr;
      pdfDocument_ = nullptr;
      pageCount_ = 0;
      currentPage_ = 1;
      L(W, "⚠️ Limpieza de emergencia aplicada");
    } catch (...) {
      L(E, "💥 Falló incluso la limpieza de emergencia");
    }
  } catch (...) {
    L(E, "💥 Excepción desconocida en UnloadPDF");
  }
}

void WacomDTUPDF::SafeCleanupResources() {
  try {
    L(D, "Iniciando limpieza segura de recursos");
    try {
      InvalidateBitmapCache();
      L(D, "✅ Cache de bitmap invalidado");
    } catch (...) {
      L(W, "⚠️ Error invalidando cache de bitmap");
    }
    try {
      if (currentPdfPage_) {
        pdf_engine::closePage(currentPdfPage_);
        currentPdfPage_ = nullptr;
        L(D, "✅ Página actual cerrada");
      }
    } catch (...) {
      currentPdfPage_ = nullptr;
      L(W, "⚠️ Error cerrando página actual");
    }
    try {
      if (pdfDocument_) {
        pdf_engine::closeDocument(pdfDocument_);
        pdfDocument_ = nullptr;
        L(D, "✅ Documento PDF cerrado");
      }
    } catch (...) {
      pdfDocument_ = nullptr;
      L(W, "⚠️ Error cerrando documento PDF");
    }
    try {
      std::string().swap(pdfData_);
      L(D, "✅ Cache de datos limpiado");
    } catch (...) {
      L(W, "⚠️ Error limpiando cache de datos");
    }
    pageCount_ = 0;
    currentPage_ = 1;
    offsetX_ = offsetY_ = 0;
    L(D, "Limpieza segura de recursos completada");
  } catch (const std::exception& e) {
    L(E, [&] { return std::string("💥 Excepción en SafeCleanupResources: ") + e.what(); });
  } catch (...) {
    L(E, "💥 Excepción desconocida en SafeCleanupResources");
  }
}

bool WacomDTUPDF::ValidateState() {
  try {
    if (!parent_) {
      L(E, "💥 ValidateState: parent_ es nulo");
      return false;
    }
    if (screenWidth_ < 1 || screenHeight_ < 1) {
      L(E, [&] { return "💥 ValidateState: Dimensiones inválidas: " + n(screenWidth_) + "x" + n(screenHeight_); });
      return false;
    }
    if (!PDFiumManager::instance().isInitialized()) {
      L(E, "💥 ValidateState: PDFium no está inicializado");
      return false;
    }
    L(D, "✅ ValidateState: Estado básico válido");
    return true;
  } catch (const std::exception& e) {
    L(E, [&] { return std::string("💥 Excepción en ValidateState: ") + e.what(); });
    return false;
  }
}

bool WacomDTUPDF::ValidateDocumentState() {
  try {
    if (!ValidateState()) return false;
    if (!pdfDocument_) {
      L(E, "💥 ValidateDocumentState: pdfDocument_ es nulo");
      return false;
    }
    const int32_t count = pdf_engine::pageCount(pdfDocument_);
    if (count <= 0) {
      L(E, [&] { return "💥 ValidateDocumentState: Número de páginas inválido: " + n(count); });
      return false;
    }
    if (count != pageCount_) {
      L(E, [&] {
        return "💥 ValidateDocumentState: Inconsistencia en número de páginas: " + n(count) + " vs " + n(pageCount_);
      });
      return false;
    }
    L(D, [&] { return "✅ ValidateDocumentState: Documento válido (" + n(count) + " páginas)"; });
    return true;
  } catch (const std::exception& e) {
    L(E, [&] { return std::string("💥 Excepción en ValidateDocumentState: ") + e.what(); });
    return false;
  }
}

bool WacomDTUPDF::ValidatePageState(int32_t page) {
  try {
    if (!ValidateDocumentState()) return false;
    if (page < 1 || page > pageCount_) {
      L(E, [&] {
        return "💥 ValidatePageState: Número de página fuera de rango: " + n(page) + " (total: " + n(pageCount_) + ")";
      });
      return false;
    }
    if (currentPdfPage_ && page != currentPage_) {
      L(W, [&] {
        return "⚠️ ValidatePageState: Página actual (" + n(currentPage_) + ") no coincide con solicitada (" +
               n(page) + ")";
      });
    }
    L(D, [&] { return "✅ ValidatePageState: Página " + n(page) + " válida"; });
    return true;
  } catch (const std::exception& e) {
    L(E, [&] { return std::string("💥 Excepción en ValidatePageState: ") + e.what(); });
    return false;
  }
}

bool WacomDTUPDF::RenderPage(int32_t page, double scale, int32_t offsetX, int32_t offsetY) {
  try {
    L(D, [&] { return "RenderPage(" + n(page) + ", " + f(scale) + ", " + n(offsetX) + ", " + n(offsetY) + ")"; });
    L(T, "🔍 PASO 1: Ejecutando validaciones robustas...");
    if (!ValidatePageState(page)) {
      L(E, [&] { return "💥 PASO 1 FALLÓ: ValidatePageState falló para página " + n(page); });
      return false;
    }
    if (!(scale >= kMinScale && scale <= kMaxScale)) {
      L(E, [&] {
        return "💥 PASO 1 FALLÓ: Escala fuera de rango: " + f(scale) + " (rango: " + f(kMinScale) + "-" + f(kMaxScale) +
               ")";
      });
      return false;
    }
    L(T, "✅ PASO 1: Todas las validaciones pasaron correctamente");

    L(T, "🔄 PASO 2: Guardando referencia a página anterior...");
    pdf_engine::Page* previous = currentPdfPage_;
    const int32_t previousNumber = currentPage_;
    currentPdfPage_ = nullptr;
    L(T, "✅ PASO 2: Página anterior guardada para limpieza posterior");

    pdf_engine::Page* fresh = nullptr;
    auto dropPrevious = [&] {
      if (previous) pdf_engine::closePage(previous);
      previous = nullptr;
    };
    double pw = 0, ph = 0;
    try {
      L(T, "🔄 PASO 3: Usando documento existente (optimizado)");
      if (!pdfDocument_) {
        L(E, "💥 Documento PDF no disponible");
        dropPrevious();
        return false;
      }
      const int32_t count = pdf_engine::pageCount(pdfDocument_);
      L(D, [&] {
        return "🔍 Verificando documento: " + n(count) + " páginas actuales vs " + n(pageCount_) + " esperadas";
      });
      if (count <= 0) {
        L(E, [&] { return "💥 Documento corrupto: FPDF_GetPageCount retornó " + n(count); });
        dropPrevious();
        return false;
      }
      if (count != pageCount_) {
        L(E, [&] { return "💥 Documento inválido: " + n(count) + " páginas vs " + n(pageCount_); });
        dropPrevious();
        return false;
      }
      const int32_t index = page - 1;
      L(D, [&] { return "🔍 Intentando cargar página " + n(index) + " del documento " + handleText(pdfDocument_); });
      L(D, [&] {
        return std::string("🔍 Estado PDFium: ") +
               (PDFiumManager::instance().isInitialized() ? "INICIALIZADO" : "NO INICIALIZADO");
      });
      if (index < 0 || index > pageCount_ - 1) {
        L(E, [&] { return "💥 Índice de página inválido: " + n(index) + " (total: " + n(pageCount_) + ")"; });
        dropPrevious();
        return false;
      }
      bool reloaded = false;
      fresh = pdf_engine::loadPage(pdfDocument_, index);
      if (!fresh) {
        L(E, [&] { return "💥 FPDF_LoadPage falló, error: " + n(pdf_engine::lastError()); });
        L(E, [&] { return "💥 Documento: " + handleText(pdfDocument_); });
        L(E, [&] { return "💥 Página solicitada: " + n(index) + " de " + n(pageCount_); });
        L(W, "🔄 Intentando recargar documento desde cache...");
        dropPrevious();
        pdf_engine::closeDocument(pdfDocument_);
        pdfDocument_ = nullptr;
        if (pdfData_.empty()) {
          L(E, "💥 No hay datos en cache para recargar documento");
          return false;
        }
        pdfDocument_ = pdf_engine::loadMemDocument(reinterpret_cast<const uint8_t*>(pdfData_.data()), pdfData_.size());
        if (!pdfDocument_) {
          L(E, "💥 No se pudo recargar documento desde cache");
          return false;
        }
        L(D, "✅ Documento recargado exitosamente desde cache");
        const int32_t again = pdf_engine::pageCount(pdfDocument_);
        if (again != pageCount_) {
          L(E, [&] { return "💥 Documento recargado tiene páginas incorrectas: " + n(again) + " vs " + n(pageCount_); });
          return false;
        }
        fresh = pdf_engine::loadPage(pdfDocument_, index);
        if (!fresh) {
          L(E, "💥 FPDF_LoadPage falló incluso después de recargar documento");
          return false;
        }
        L(D, "✅ Página cargada exitosamente después de recargar documento");
        reloaded = true;
      }
      pw = pdf_engine::pageWidth(fresh);
      ph = pdf_engine::pageHeight(fresh);
      if (!(pw > 0) || !(ph > 0)) {
        L(E, [&] { return "💥 Dimensiones inválidas: " + f(pw) + "x" + f(ph); });
        pdf_engine::closePage(fresh);
        dropPrevious();
        return false;
      }
      L(D, [&] { return "✅ Página " + n(page) + " cargada (" + f(pw) + "x" + f(ph) + ")"; });
      if (previous && previous != fresh) {
        L(D, [&] { return "🧹 Cerrando página anterior " + n(previousNumber) + " de forma segura"; });
        try {
          dropPrevious();
          L(D, "✅ Página anterior cerrada correctamente");
        } catch (...) {
          L(W, "⚠️ Excepción al cerrar página anterior, continuando...");
        }
      }
      previous = nullptr;
      currentPdfPage_ = fresh;
      fresh = nullptr;
      if (reloaded) {
        L(D, "🗑️ Invalidando cache debido a recarga de documento");
        bitmapCache_.Clear();
      }
      currentPage_ = page;
      scale_ = scale;
      offsetX_ = offsetX;
      offsetY_ = offsetY;
    } catch (const std::exception& e) {
      L(E, [&] { return std::string("💥 Excepción cargando página: ") + e.what(); });
      if (fresh) pdf_engine::closePage(fresh);
      if (previous) {
        L(D, "🧹 Limpiando página anterior por excepción");
        dropPrevious();
      }
      return false;
    } catch (...) {
      L(E, "💥 Excepción desconocida cargando página");
      if (fresh) pdf_engine::closePage(fresh);
      if (previous) {
        L(D, "🧹 Limpiando página anterior por excepción desconocida");
        dropPrevious();
      }
      return false;
    }

    int32_t rw = 0, rh = 0;
    if (!renderSize(pw, ph, scale, rw, rh)) {
      L(E, [&] { return "💥 RenderPage: dimensiones de render fuera de rango (" + n(rw) + "x" + n(rh) + ")"; });
      return false;
    }
    L(T, "🔄 PASO 7: Ajustando offsets...");
    const int32_t destX = rw < screenWidth_ ? (screenWidth_ - rw) / 2 : offsetX;
    L(T, [&] { return "✅ PASO 7: Offsets finales: " + n(destX) + ", " + n(offsetY); });

    L(T, "🔄 PASO 8: Obteniendo bitmap (caché LRU)...");
    bitmapCache_.SyncParameters(scale, screenWidth_, screenHeight_);
    const BitmapCacheKey key{page, scale, rw, rh};
    const platform::DrawSurface* pageBitmap = bitmapCache_.Find(key);
    if (pageBitmap) {
      L(T, "🚀 PASO 8: HIT de caché, reutilizando bitmap (sin PDFium)");
    } else {
      L(T, "🧮 PASO 8: MISS de caché, renderizando vía PDFium...");
      platform::DrawSurface made;
      if (!RenderPageToBitmap(page, scale, made)) {
        L(E, "💥 PASO 8 FALLÓ: Failed to render page to bitmap");
        return false;
      }
      bitmapCache_.Insert(key, std::move(made), static_cast<uint64_t>(rw) * rh * 4);
      pageBitmap = bitmapCache_.Find(key);
      if (!pageBitmap) {
        L(E, "💥 PASO 8 FALLÓ: bitmap no disponible tras la caché");
        return false;
      }
    }
    L(T, "✅ PASO 8: Bitmap disponible");

    L(T, "🔄 PASO 9: Obteniendo ventana DTU...");
    win::HWND window = parent_ ? parent_->getWindow() : nullptr;
    if (!window) {
      L(E, "💥 PASO 9 FALLÓ: DTU window not available");
      return false;
    }
    L(T, "✅ PASO 9: Ventana DTU obtenida");
    L(T, "🔄 PASO 10: Verificando validez de ventana...");
    if (!dtuWindowIsValid(window)) {
      L(E, "💥 PASO 10 FALLÓ: DTU window is not valid");
      return false;
    }
    L(T, "✅ PASO 10: Ventana válida");
    L(T, "🔄 PASO 11: Obteniendo Device Context...");
    DtuWindowSurface windowDC(window, false);
    if (!windowDC.get()) {
      L(E, "💥 PASO 11 FALLÓ: Failed to get DTU window DC");
      return false;
    }
    L(T, "✅ PASO 11: Device Context obtenido");
    L(T, "🔄 PASO 12: Preparando buffer anti-flickering...");
    if (!EnsureBackBuffer()) {
      L(E, "💥 PASO 12 FALLÓ: No se pudo preparar el buffer");
      return false;
    }
    backBuffer_.fillRect(0, 0, screenWidth_, screenHeight_, 0xFFFFFF);
    L(T, "✅ PASO 12: Buffer preparado y limpiado");
    L(T, "🔄 PASO 13: Calculando área disponible...");
    const int32_t available = availableHeight();
    L(T, [&] { return "✅ PASO 13: Área disponible: " + n(available) + " pixels"; });
    L(T, "🔄 PASO 14: Ajustando altura de renderizado...");
    int32_t drawHeight = rh;
    if (available < rh) {
      drawHeight = available;
      L(T, [&] { return "🔄 PASO 14: Altura ajustada a " + n(available); });
    }
    L(T, [&] { return "✅ PASO 14: Altura final: " + n(drawHeight); });
    L(T, "🔄 PASO 15: Dibujando PDF en buffer...");
    backBuffer_.blit(*pageBitmap, destX, 0, rw, drawHeight, 0, offsetY);
    L(T, "✅ PASO 15: PDF dibujado en buffer");
    L(T, "🔄 PASO 16: Limpiando recursos de PDF...");
    L(T, "✅ PASO 16: Recursos de PDF limpiados");
    L(T, "🔄 PASO 17: Dibujando botones en buffer...");
    DrawButtonBar(&backBuffer_);
    L(T, "✅ PASO 17: Botones dibujados en buffer");
    L(T, "🔄 PASO 18: Copiando buffer a pantalla...");
    windowDC.get()->blit(backBuffer_, 0, 0, screenWidth_, screenHeight_, 0, 0);
    L(T, "✅ PASO 18: Buffer copiado - FLICKERING ELIMINADO");
    L(T, "🔄 PASO 19: Restaurando estado del buffer...");
    L(T, "✅ PASO 19: Buffer restaurado");
    L(T, "🔄 PASO 20: Liberando Device Context...");
    L(T, "✅ PASO 20: Device Context liberado");
    L(D, "Pagina renderizada correctamente");
    return true;
  } catch (const std::exception& e) {
    L(E, [&] { return std::string("💥 Excepción en RenderPage: ") + e.what(); });
    return false;
  } catch (...) {
    L(E, "💥 Excepción desconocida en RenderPage");
    return false;
  }
}

bool WacomDTUPDF::RenderPageToBitmap(int32_t page, double scale, platform::DrawSurface& bitmap) {
  bitmap = {};
  pdf_engine::Page* local = nullptr;
  try {
    if (!pdfDocument_ || page < 1 || page > pageCount_) {
      L(E, [&] { return "RenderPageToBitmap: Parámetros inválidos - página " + n(page) + ", total " + n(pageCount_); });
      return false;
    }
    L(D, [&] {
      return "🖼️ Renderizando página " + n(page) + " a bitmap con escala " + f(scale) + " (modo seguro)";
    });
    const pdf_engine::Page* use = nullptr;
    if (currentPdfPage_ && page == currentPage_) {
      use = currentPdfPage_;
      L(D, [&] { return "♻️ RenderPageToBitmap: reutilizando currentPdfPage_ para página " + n(page); });
    } else {
      local = pdf_engine::loadPage(pdfDocument_, page - 1);
      if (!local) {
        L(E, [&] { return "💥 RenderPageToBitmap: Failed to load page " + n(page); });
        return false;
      }
      use = local;
    }
    int32_t rw = 0, rh = 0;
    const double pw = pdf_engine::pageWidth(use), ph = pdf_engine::pageHeight(use);
    if (!(pw > 0) || !(ph > 0) || !renderSize(pw, ph, scale, rw, rh)) {
      L(E, [&] { return "💥 RenderPageToBitmap: dimensiones fuera de rango (" + n(rw) + "x" + n(rh) + ")"; });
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
      L(E, "💥 Excepción en RenderPageToBitmap: no se pudo crear el bitmap");
      return false;
    }
    bitmap = std::move(made);
    L(D, local ? "✅ Bitmap creado correctamente (página local cerrada)"
               : "✅ Bitmap creado correctamente (página reutilizada, no cerrada)");
    return true;
  } catch (const std::exception& e) {
    if (local) pdf_engine::closePage(local);
    L(E, [&] { return std::string("💥 Excepción en RenderPageToBitmap: ") + e.what(); });
    return false;
  } catch (...) {
    if (local) pdf_engine::closePage(local);
    L(E, "💥 Excepción desconocida en RenderPageToBitmap");
    return false;
  }
}

void WacomDTUPDF::InvalidateBitmapCache() {
  bitmapCache_.Clear();
  L(D, "🗑️ Caché de bitmaps invalidada (LRU acotada)");
}

bool WacomDTUPDF::RenderFromCache(int32_t offsetX, int32_t offsetY) {
  L(D, [&] { return "🚀 RenderFromCache (" + n(currentPage_) + ", " + f(scale_) + ")"; });
  if (!currentPdfPage_) {
    L(E, "No hay página PDF cargada para RenderFromCache");
    return false;
  }
  int32_t rw = 0, rh = 0;
  if (!renderSize(pdf_engine::pageWidth(currentPdfPage_), pdf_engine::pageHeight(currentPdfPage_), scale_, rw, rh)) {
    L(E, "No se pudo renderizar la página para scroll");
    return false;
  }
  bitmapCache_.SyncParameters(scale_, screenWidth_, screenHeight_);
  const BitmapCacheKey key{currentPage_, scale_, rw, rh};
  const platform::DrawSurface* pageBitmap = bitmapCache_.Find(key);
  if (pageBitmap) {
    L(D, "🚀 HIT de caché en scroll, reutilizando bitmap (sin PDFium)");
  } else {
    L(D, "🧮 MISS de caché en scroll, renderizando vía PDFium...");
    platform::DrawSurface made;
    if (!RenderPageToBitmap(currentPage_, scale_, made)) {
      L(E, "No se pudo renderizar la página para scroll");
      return false;
    }
    bitmapCache_.Insert(key, std::move(made), static_cast<uint64_t>(rw) * rh * 4);
    pageBitmap = bitmapCache_.Find(key);
    if (!pageBitmap) {
      L(E, "bitmap no disponible tras la caché en scroll");
      return false;
    }
  }
  L(D, [&] { return "🚀 Renderizando desde cache con offset (" + n(offsetX) + ", " + n(offsetY) + ")"; });
  win::HWND window = parent_ ? parent_->getWindow() : nullptr;
  if (!window) {
    L(E, "Ventana DTU no disponible");
    return false;
  }
  DtuWindowSurface windowDC(window, false);
  if (!windowDC.get()) {
    L(E, "No se pudo obtener DC de pantalla");
    return false;
  }
  if (!EnsureBackBuffer()) {
    L(E, "No se pudo preparar el buffer anti-flicker");
    return false;
  }
  backBuffer_.fillRect(0, 0, screenWidth_, screenHeight_, 0xFFFFFF);
  const int32_t available = availableHeight();
  const int32_t srcX = std::max(0, std::min(offsetX, rw - screenWidth_));
  const int32_t srcY = std::max(0, std::min(offsetY, rh - available));
  int32_t destX = 0, width = 0, sx = 0;
  if (rw < screenWidth_) {
    destX = (screenWidth_ - rw) / 2;
    width = rw;
    sx = 0;
  } else {
    destX = 0;
    width = std::min(rw - srcX, screenWidth_);
    sx = srcX;
  }
  const int32_t height = std::min(rh - srcY, available);
  backBuffer_.blit(*pageBitmap, destX, 0, width, height, sx, srcY);
  DrawButtonBar(&backBuffer_);
  windowDC.get()->blit(backBuffer_, 0, 0, screenWidth_, screenHeight_, 0, 0);
  offsetX_ = offsetX;
  offsetY_ = offsetY;
  L(D, "✅ Renderizado desde cache completado");
  return true;
}

bool WacomDTUPDF::EnsureBackBuffer() {
  if (backBuffer_ && backBufferWidth_ == screenWidth_ && backBufferHeight_ == screenHeight_) return true;
  ReleaseBackBuffer();
  platform::DrawSurface surface = platform::DrawSurface::white(screenWidth_, screenHeight_);
  if (!surface) {
    L(E, "CreateCompatibleBitmap falló para el buffer anti-flicker");
    return false;
  }
  backBuffer_ = std::move(surface);
  backBufferWidth_ = screenWidth_;
  backBufferHeight_ = screenHeight_;
  L(D, [&] { return "Buffer anti-flicker (re)asignado: " + n(backBufferWidth_) + "x" + n(backBufferHeight_); });
  return true;
}

void WacomDTUPDF::ReleaseBackBuffer() {
  if (backBuffer_) L(D, "Liberando buffer anti-flicker persistente");
  backBuffer_ = {};
  backBufferWidth_ = backBufferHeight_ = 0;
}

}  // namespace tavora
