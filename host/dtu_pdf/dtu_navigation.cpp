// Paging, zoom and scrolling of the DTU view. The document is continuous:
// scrolling past a page's bottom goes on at the next page's top, and past
// its top at the previous page's bottom. A page's last rows are always
// reached before a step or a drag crosses to the next one.

#include <cmath>
#include <cstdlib>
#include <exception>

#include "host/dtu_pdf/dtu_log.h"
#include "host/dtu_pdf/wacom_dtu_pdf.h"

namespace tavora {

namespace {

using dtu_log::f;
using dtu_log::n;

template <typename Build>
void L(LogLevel level, Build&& build) {
  dtu_log::at(level, dtu_log::kView, std::forward<Build>(build));
}
void L(LogLevel level, const char* text) {
  dtu_log::at(level, dtu_log::kView, [text] { return std::string(text); });
}

constexpr LogLevel T = LogLevel::Trace, D = LogLevel::Debug, W = LogLevel::Warn, E = LogLevel::Error;

}  // namespace

bool WacomDTUPDF::GoToPage(int32_t page) {
  L(T, [&] { return "🔄 INICIANDO GoToPage(" + n(page) + ") - PASO A PASO"; });
  if (!pdfDocument_) {
    L(E, "💥 PASO 1 FALLÓ: No PDF loaded for GoToPage");
    return false;
  }
  L(T, "✅ PASO 1: PDF documento válido");
  if (page < 1 || page > pageCount_) {
    L(E, [&] { return "💥 PASO 2 FALLÓ: Número de página inválido: " + n(page) + " (total: " + n(pageCount_) + ")"; });
    return false;
  }
  L(T, [&] { return "✅ PASO 2: Número de página válido: " + n(page) + "/" + n(pageCount_); });
  L(T, "🔄 PASO 2.5: Reseteando scroll a parte superior de la página...");
  L(T, [&] { return "✅ PASO 2.5: Scroll reseteado (offsetY: " + n(offsetY_) + " → " + n(0) + ")"; });
  try {
    L(T, [&] {
      return "🚀 PASO 3: Ejecutando RenderPage(" + n(page) + ", " + f(scale_) + ", " + n(offsetX_) + ", " + n(0) +
             ")...";
    });
    const bool ok = RenderPage(page, scale_, offsetX_, 0);
    if (ok)
      L(T, "✅ PASO 3: RenderPage exitoso con scroll reseteado");
    else
      L(E, "❌ PASO 3: RenderPage retornó false");
    return ok;
  } catch (const std::exception& e) {
    L(E, [&] { return std::string("💥 PASO 3 EXCEPCIÓN: ") + e.what(); });
    return false;
  } catch (...) {
    L(E, "💥 PASO 3 EXCEPCIÓN DESCONOCIDA");
    return false;
  }
}

bool WacomDTUPDF::NextPage() {
  try {
    L(D, "🔄 NextPage(): navegación perezosa vía caché LRU acotada");
    if (currentPage_ >= pageCount_) {
      L(W, [&] { return "⚠️ Ya en la última página: " + n(currentPage_) + "/" + n(pageCount_); });
      return false;
    }
    const int32_t target = currentPage_ + 1;
    L(D, [&] { return "📄 Navegando a página " + n(target) + "/" + n(pageCount_); });
    const bool ok = GoToPage(target);
    if (ok) {
      UpdateButtonStates();
      RedrawButtonBar();
      L(D, [&] { return "✅ Navegación completada: página " + n(target); });
    }
    return ok;
  } catch (const std::exception& e) {
    L(E, [&] { return std::string("💥 Excepción en NextPage: ") + e.what(); });
  } catch (...) {
    L(E, "💥 Excepción desconocida en NextPage");
  }
  return false;
}

bool WacomDTUPDF::PreviousPage() {
  try {
    L(D, "🔄 PreviousPage(): navegación perezosa vía caché LRU acotada");
    if (currentPage_ <= 1) {
      L(W, [&] { return "⚠️ Ya en la primera página: " + n(currentPage_) + "/" + n(pageCount_); });
      return false;
    }
    const int32_t target = currentPage_ - 1;
    L(D, [&] { return "📄 Navegando a página " + n(target) + "/" + n(pageCount_); });
    const bool ok = GoToPage(target);
    if (ok) {
      UpdateButtonStates();
      RedrawButtonBar();
      L(D, [&] { return "✅ Navegación completada: página " + n(target); });
    }
    return ok;
  } catch (const std::exception& e) {
    L(E, [&] { return std::string("💥 Excepción en PreviousPage: ") + e.what(); });
  } catch (...) {
    L(E, "💥 Excepción desconocida en PreviousPage");
  }
  return false;
}

bool WacomDTUPDF::GoToFirstPage() {
  try {
    L(D, "🔄 Navegando a primera página");
    const bool ok = GoToPage(1);
    if (ok) {
      UpdateButtonStates();
      RedrawButtonBar();
      L(D, "✅ Navegación a primera página exitosa");
    }
    return ok;
  } catch (const std::exception& e) {
    L(E, [&] { return std::string("💥 Excepción en GoToFirstPage: ") + e.what(); });
  } catch (...) {
    L(E, "💥 Excepción desconocida en GoToFirstPage");
  }
  return false;
}

bool WacomDTUPDF::GoToLastPage() {
  try {
    L(D, [&] { return "🔄 Navegando a última página: " + n(pageCount_); });
    const bool ok = GoToPage(pageCount_);
    if (ok) {
      UpdateButtonStates();
      RedrawButtonBar();
      L(D, "✅ Navegación a última página exitosa");
    }
    return ok;
  } catch (const std::exception& e) {
    L(E, [&] { return std::string("💥 Excepción en GoToLastPage: ") + e.what(); });
  } catch (...) {
    L(E, "💥 Excepción desconocida en GoToLastPage");
  }
  return false;
}

bool WacomDTUPDF::SetZoom(double scale) {
  if (!(scale >= kMinScale && scale <= kMaxScale)) return false;
  return RenderPage(currentPage_, scale, offsetX_, offsetY_);
}

bool WacomDTUPDF::ScrollUp() {
  if (!currentPdfPage_) return false;
  int32_t target = offsetY_ - kScrollStep;
  // Only a page already at its top crosses to the previous one.
  if (continuousMode_ && offsetY_ <= 0 && currentPage_ >= 2) {
    L(D, [&] {
      return "📖 DOCUMENTO CONTINUO: Llegamos al inicio de página " + n(currentPage_) + ", cambiando a página anterior";
    });
    if (!PreviousPage()) return false;
    target = maxOffsetY();
    L(D, [&] {
      return "📖 DOCUMENTO CONTINUO: Posicionando al final de página " + n(currentPage_) + " (offset=" + n(target) + ")";
    });
    return RenderFromCache(offsetX_, target);
  }
  target = std::max(0, target);
  L(D, [&] { return "📜 Scroll UP OPTIMIZADO: " + n(offsetY_) + " → " + n(target); });
  return RenderFromCache(offsetX_, target);
}

bool WacomDTUPDF::ScrollDown() {
  if (!currentPdfPage_) return false;
  const int32_t m = maxOffsetY();
  int32_t target = offsetY_ + kScrollStep;
  // Only a page already at its bottom crosses to the next one.
  if (continuousMode_ && offsetY_ >= m && currentPage_ < pageCount_) {
    L(D, [&] {
      return "📖 DOCUMENTO CONTINUO: Llegamos al final de página " + n(currentPage_) + ", cambiando a página siguiente";
    });
    if (!NextPage()) return false;
    L(D, [&] { return "📖 DOCUMENTO CONTINUO: Posicionando al inicio de página " + n(currentPage_); });
    return RenderFromCache(offsetX_, 0);
  }
  target = std::min(target, m);
  L(D, [&] {
    return "📜 Scroll DOWN OPTIMIZADO: " + n(offsetY_) + " → " + n(target) + " (max=" + n(m) + ")";
  });
  return RenderFromCache(offsetX_, target);
}

void WacomDTUPDF::ScrollRealTime(int32_t x, int32_t y) {
  const int32_t available = availableHeight();
  if (!gestureActive_ || y < 0 || y >= available || x < 0 || x >= screenWidth_) return;
  const int32_t delta = y - gestureLastY_;
  if (std::abs(delta) >= 3 && currentPdfPage_) {
    int32_t target = offsetY_ - static_cast<int32_t>(std::trunc(1.5 * delta));
    const int32_t m = maxOffsetY();
    L(D, [&] {
      return "📏 Calculando límites: renderHeight=" + n(renderHeight()) + ", availableHeight=" + n(available) +
             ", límites=[" + n(0) + "," + n(m) + "]" + ", offsetActual=" + n(offsetY_) + ", offsetNuevo=" + n(target);
    });
    bool crossed = false;
    // A drag crosses only from a page already scrolled to that edge.
    if (continuousMode_) {
      if (target < 0 && offsetY_ <= 0 && currentPage_ > 1) {
        L(D, [&] {
          return "📖 DOCUMENTO CONTINUO (GESTO): Llegamos al inicio de página " + n(currentPage_) +
                 ", cambiando a página anterior";
        });
        if (PreviousPage()) {
          target = maxOffsetY();
          L(D, [&] {
            return "📖 DOCUMENTO CONTINUO (GESTO): Posicionando al final de página " + n(currentPage_) +
                   " (offset=" + n(target) + ")";
          });
          crossed = true;
        }
      } else if (target > m && offsetY_ >= m && currentPage_ < pageCount_) {
        L(D, [&] {
          return "📖 DOCUMENTO CONTINUO (GESTO): Llegamos al final de página " + n(currentPage_) +
                 ", cambiando a página siguiente";
        });
        if (NextPage()) {
          L(D, [&] { return "📖 DOCUMENTO CONTINUO (GESTO): Posicionando al inicio de página " + n(currentPage_); });
          target = 0;
          crossed = true;
        }
      }
    }
    if (!crossed) {
      if (target < 0) {
        L(D, [&] { return "🔒 Límite superior aplicado: " + n(0); });
        target = 0;
      }
      if (target > m) {
        L(D, [&] { return "🔒 Límite inferior aplicado: " + n(m); });
        target = m;
      }
    }
    if (target != offsetY_) {
      L(D, [&] {
        return "🔄 Scroll tiempo real OPTIMIZADO: " + n(offsetY_) + " → " + n(target) + " (delta=" + n(delta) + ")";
      });
      RenderFromCache(offsetX_, target);
    }
  }
  gestureLastX_ = x;
  gestureLastY_ = y;
}

void WacomDTUPDF::CompleteScrollGesture(int32_t x, int32_t y) {
  if (!gestureActive_) return;
  const uint32_t now = dtuTickCount();
  const int32_t dx = x - gestureStartX_, dy = y - gestureStartY_;
  const int64_t squares = static_cast<int64_t>(dx) * dx + static_cast<int64_t>(dy) * dy;
  const int32_t distance = static_cast<int32_t>(std::trunc(std::sqrt(static_cast<double>(squares))));
  const uint32_t elapsed = now - gestureStartTick_;
  if (distance >= 50 && elapsed <= 1000 && std::abs(dy) > std::abs(dx)) {
    L(D, [&] {
      return std::string("✅ Gesto de scroll completado: ") + (dy < 0 ? "ARRIBA" : "ABAJO") +
             " (distancia=" + n(distance) + ", tiempo=" + n(elapsed) + "ms)";
    });
  }
  gestureActive_ = false;
}

}  // namespace tavora
