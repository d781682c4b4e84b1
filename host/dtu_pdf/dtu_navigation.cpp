// Paging, zoom and scrolling of the DTU view. The document is continuous:
// scrolling past a page's bottom goes on at the next page's top, and past
// its top at the previous page's bottom. A page's last rows are always
// reached before a step or a drag crosses to the next one.

#include <cmath>
#include <cstdlib>
#include <exception>

#include "host/dtu_pdf/view_log.h"
#include "host/dtu_pdf/wacom_dtu_pdf.h"

namespace tavora {

namespace {

using view_log::number;
using view_log::sixDecimals;

using namespace view_log::view;

}  // namespace

// All page changes in this file come through here. Pages count from 1, and a missing document, a
// number out of range or an exception gives false. It writes neither currentPage_ nor the offsets
// itself but passes the wanted values to RenderPage(), and it leaves the button bar to its
// callers.
bool WacomDTUPDF::GoToPage(int32_t page) {
  logTrace([&] { return "🔄 INICIANDO GoToPage(" + number(page) + ") - PASO A PASO"; });
  if (!pdfDocument_) {
    logError("💥 PASO 1 FALLÓ: No PDF loaded for GoToPage");
    return false;
  }
  logTrace("✅ PASO 1: PDF documento válido");
  if (page < 1 || page > pageCount_) {
    logError([&] {
      return "💥 PASO 2 FALLÓ: Número de página inválido: " + number(page) + " (total: " + number(pageCount_) + ")";
    });
    return false;
  }
  logTrace([&] { return "✅ PASO 2: Número de página válido: " + number(page) + "/" + number(pageCount_); });
  logTrace("🔄 PASO 2.5: Reseteando scroll a parte superior de la página...");
  logTrace([&] { return "✅ PASO 2.5: Scroll reseteado (offsetY: " + number(offsetY_) + " → " + number(0) + ")"; });
  try {
    logTrace([&] {
      return "🚀 PASO 3: Ejecutando RenderPage(" + number(page) + ", " + sixDecimals(scale_) + ", " + number(offsetX_) +
             ", " + number(0) + ")...";
    });
    // The new page starts at its top, while the horizontal offset and the scale carry over.
    const bool ok = RenderPage(page, scale_, offsetX_, 0);
    if (ok)
      logTrace("✅ PASO 3: RenderPage exitoso con scroll reseteado");
    else
      logError("❌ PASO 3: RenderPage retornó false");
    return ok;
  } catch (const std::exception& e) {
    logError([&] { return std::string("💥 PASO 3 EXCEPCIÓN: ") + e.what(); });
    return false;
  } catch (...) {
    logError("💥 PASO 3 EXCEPCIÓN DESCONOCIDA");
    return false;
  }
}

// Steps one page on and answers false on the last page, which is logged as a warning and not as an
// error. The scroll methods rely on that result to know whether they now stand on another page.
bool WacomDTUPDF::NextPage() {
  try {
    logDebug("🔄 NextPage(): navegación perezosa vía caché LRU acotada");
    if (currentPage_ >= pageCount_) {
      logWarn([&] { return "⚠️ Ya en la última página: " + number(currentPage_) + "/" + number(pageCount_); });
      return false;
    }
    const int32_t target = currentPage_ + 1;
    logDebug([&] { return "📄 Navegando a página " + number(target) + "/" + number(pageCount_); });
    const bool ok = GoToPage(target);
    if (ok) {
      // The order matters: RedrawButtonBar() paints the enabled flags it finds, so they must be
      // worked out for the new page first. The other three paging methods do the same.
      UpdateButtonStates();
      RedrawButtonBar();
      logDebug([&] { return "✅ Navegación completada: página " + number(target); });
    }
    return ok;
  } catch (const std::exception& e) {
    logError([&] { return std::string("💥 Excepción en NextPage: ") + e.what(); });
  } catch (...) {
    logError("💥 Excepción desconocida en NextPage");
  }
  return false;
}

bool WacomDTUPDF::PreviousPage() {
  try {
    logDebug("🔄 PreviousPage(): navegación perezosa vía caché LRU acotada");
    if (currentPage_ <= 1) {
      logWarn([&] { return "⚠️ Ya en la primera página: " + number(currentPage_) + "/" + number(pageCount_); });
      return false;
    }
    const int32_t target = currentPage_ - 1;
    logDebug([&] { return "📄 Navegando a página " + number(target) + "/" + number(pageCount_); });
    const bool ok = GoToPage(target);
    if (ok) {
      UpdateButtonStates();
      RedrawButtonBar();
      logDebug([&] { return "✅ Navegación completada: página " + number(target); });
    }
    return ok;
  } catch (const std::exception& e) {
    logError([&] { return std::string("💥 Excepción en PreviousPage: ") + e.what(); });
  } catch (...) {
    logError("💥 Excepción desconocida en PreviousPage");
  }
  return false;
}

// Unlike PreviousPage() it does not test for being there already: on page 1 it renders the page
// again from its top and returns true.
bool WacomDTUPDF::GoToFirstPage() {
  try {
    logDebug("🔄 Navegando a primera página");
    const bool ok = GoToPage(1);
    if (ok) {
      UpdateButtonStates();
      RedrawButtonBar();
      logDebug("✅ Navegación a primera página exitosa");
    }
    return ok;
  } catch (const std::exception& e) {
    logError([&] { return std::string("💥 Excepción en GoToFirstPage: ") + e.what(); });
  } catch (...) {
    logError("💥 Excepción desconocida en GoToFirstPage");
  }
  return false;
}

bool WacomDTUPDF::GoToLastPage() {
  try {
    logDebug([&] { return "🔄 Navegando a última página: " + number(pageCount_); });
    // With a page count of 0 this asks for page 0, which GoToPage() refuses.
    const bool ok = GoToPage(pageCount_);
    if (ok) {
      UpdateButtonStates();
      RedrawButtonBar();
      logDebug("✅ Navegación a última página exitosa");
    }
    return ok;
  } catch (const std::exception& e) {
    logError([&] { return std::string("💥 Excepción en GoToLastPage: ") + e.what(); });
  } catch (...) {
    logError("💥 Excepción desconocida en GoToLastPage");
  }
  return false;
}

bool WacomDTUPDF::SetZoom(double scale) {
  // Written as a negated range test so that NaN is refused as well, since each comparison with NaN
  // is false.
  if (!(scale >= kMinScale && scale <= kMaxScale)) return false;
  return RenderPage(currentPage_, scale, offsetX_, offsetY_);
}

// Moves up by one step, stopping at the top edge. An offset smaller than the step therefore goes
// to 0 first, and only the next call changes the page. On page 1, or without continuous mode, the
// offset simply stays at 0.
bool WacomDTUPDF::ScrollUp() {
  if (!currentPdfPage_) return false;
  int32_t target = offsetY_ - kScrollStep;
  // Only a page already at its top crosses to the previous one.
  if (continuousMode_ && offsetY_ <= 0 && currentPage_ >= 2) {
    logDebug([&] {
      return "📖 DOCUMENTO CONTINUO: Llegamos al inicio de página " + number(currentPage_) +
             ", cambiando a página anterior";
    });
    if (!PreviousPage()) return false;
    // Has to be read after PreviousPage(), because the limit belongs to the page now shown.
    // PreviousPage() shows the top of that page, so a second drawing moves to its bottom.
    target = maxOffsetY();
    logDebug([&] {
      return "📖 DOCUMENTO CONTINUO: Posicionando al final de página " + number(currentPage_) +
             " (offset=" + number(target) + ")";
    });
    return RenderFromCache(offsetX_, target);
  }
  target = std::max(0, target);
  logDebug([&] { return "📜 Scroll UP OPTIMIZADO: " + number(offsetY_) + " → " + number(target); });
  return RenderFromCache(offsetX_, target);
}

// The counterpart of ScrollUp(), with the page's largest offset as its edge. A page that fits the
// view has a limit of 0, so it counts as being at its bottom and the first step already goes to
// the next page. On the last page the offset stays at the limit.
bool WacomDTUPDF::ScrollDown() {
  if (!currentPdfPage_) return false;
  const int32_t m = maxOffsetY();
  int32_t target = offsetY_ + kScrollStep;
  // Only a page already at its bottom crosses to the next one.
  if (continuousMode_ && offsetY_ >= m && currentPage_ < pageCount_) {
    logDebug([&] {
      return "📖 DOCUMENTO CONTINUO: Llegamos al final de página " + number(currentPage_) +
             ", cambiando a página siguiente";
    });
    if (!NextPage()) return false;
    logDebug([&] { return "📖 DOCUMENTO CONTINUO: Posicionando al inicio de página " + number(currentPage_); });
    return RenderFromCache(offsetX_, 0);
  }
  target = std::min(target, m);
  logDebug([&] {
    return "📜 Scroll DOWN OPTIMIZADO: " + number(offsetY_) + " → " + number(target) + " (max=" + number(m) + ")";
  });
  return RenderFromCache(offsetX_, target);
}

// Follows a drag that HandleButtonClick() has armed. Points outside the page area, such as those
// over the button bar, are ignored and leave the last point as it was.
void WacomDTUPDF::ScrollRealTime(int32_t x, int32_t y) {
  const int32_t available = availableHeight();
  if (!gestureActive_ || y < 0 || y >= available || x < 0 || x >= screenWidth_) return;
  const int32_t delta = y - gestureLastY_;
  if (std::abs(delta) >= 3 && currentPdfPage_) {
    // The page moves with the pointer at one and a half times its speed, so moving down lowers the
    // offset. Truncation towards zero treats both directions alike: from offset 100, a delta of 3
    // gives 96 and a delta of -3 gives 104.
    int32_t target = offsetY_ - static_cast<int32_t>(std::trunc(1.5 * delta));
    const int32_t m = maxOffsetY();
    logDebug([&] {
      return "📏 Calculando límites: renderHeight=" + number(renderHeight()) + ", availableHeight=" + number(available) +
             ", límites=[" + number(0) + "," + number(m) + "]" + ", offsetActual=" + number(offsetY_) +
             ", offsetNuevo=" + number(target);
    });
    bool crossed = false;
    // A drag crosses only from a page already scrolled to that edge.
    if (continuousMode_) {
      // Both tests are needed. From offset 10 a delta of 20 gives -20, which is only cut to 0; a
      // further downward move then starts at 0 and crosses to the previous page.
      if (target < 0 && offsetY_ <= 0 && currentPage_ > 1) {
        logDebug([&] {
          return "📖 DOCUMENTO CONTINUO (GESTO): Llegamos al inicio de página " + number(currentPage_) +
                 ", cambiando a página anterior";
        });
        // If the page change fails, crossed stays false and the target is limited to the present
        // page below.
        if (PreviousPage()) {
          target = maxOffsetY();
          logDebug([&] {
            return "📖 DOCUMENTO CONTINUO (GESTO): Posicionando al final de página " + number(currentPage_) +
                   " (offset=" + number(target) + ")";
          });
          crossed = true;
        }
      } else if (target > m && offsetY_ >= m && currentPage_ < pageCount_) {
        logDebug([&] {
          return "📖 DOCUMENTO CONTINUO (GESTO): Llegamos al final de página " + number(currentPage_) +
                 ", cambiando a página siguiente";
        });
        if (NextPage()) {
          logDebug(
              [&] { return "📖 DOCUMENTO CONTINUO (GESTO): Posicionando al inicio de página " + number(currentPage_); });
          target = 0;
          crossed = true;
        }
      }
    }
    // After a crossing m still belongs to the page just left. Going back from a page with a limit
    // of 400 to one with 900, this check would pull the target from 900 to 400.
    if (!crossed) {
      if (target < 0) {
        logDebug([&] { return "🔒 Límite superior aplicado: " + number(0); });
        target = 0;
      }
      if (target > m) {
        logDebug([&] { return "🔒 Límite inferior aplicado: " + number(m); });
        target = m;
      }
    }
    // Pushing against the top of the first page or the bottom of the last leaves the target equal
    // to the offset, and nothing is drawn.
    if (target != offsetY_) {
      logDebug([&] {
        return "🔄 Scroll tiempo real OPTIMIZADO: " + number(offsetY_) + " → " + number(target) +
               " (delta=" + number(delta) + ")";
      });
      RenderFromCache(offsetX_, target);
    }
  }
  gestureLastX_ = x;
  gestureLastY_ = y;
}

// Ends the gesture. The scrolling itself was done move by move in ScrollRealTime(), so the
// measurements here only decide whether a log line is written.
void WacomDTUPDF::CompleteScrollGesture(int32_t x, int32_t y) {
  if (!gestureActive_) return;
  const uint32_t now = dtuTickCount();
  const int32_t dx = x - gestureStartX_, dy = y - gestureStartY_;
  // Widened to 64 bits before multiplying, because a difference of 50000 squared is 2500000000 and
  // exceeds a 32-bit signed integer.
  const int64_t squares = static_cast<int64_t>(dx) * dx + static_cast<int64_t>(dy) * dy;
  const int32_t distance = static_cast<int32_t>(std::trunc(std::sqrt(static_cast<double>(squares))));
  // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFF00 to 0x100 it
  // gives 0x200, that is 512.
  const uint32_t elapsed = now - gestureStartTick_;
  // A quick and mainly vertical stroke qualifies: dx = 10 and dy = -60 give a distance of 60, and
  // within 1000 ticks this is logged as upward.
  if (distance >= 50 && elapsed <= 1000 && std::abs(dy) > std::abs(dx)) {
    logDebug([&] {
      return std::string("✅ Gesto de scroll completado: ") + (dy < 0 ? "ARRIBA" : "ABAJO") +
             " (distancia=" + number(distance) + ", tiempo=" + number(elapsed) + "ms)";
    });
  }
  // Cleared whether or not the stroke qualified, so that later moves do not scroll until a new
  // press in the page area.
  gestureActive_ = false;
}

}  // namespace tavora
