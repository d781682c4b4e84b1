// Signature mode of the DTU view: the page state is kept aside, the overlay
// image is drawn centred over the page, and the owner learns where ink is
// accepted.

#include <algorithm>
#include <cmath>

#include "host/dtu_pdf/dtu_log.h"
#include "host/dtu_pdf/dtu_window_surface.h"
#include "host/dtu_pdf/wacom_dtu_pdf.h"

namespace tavora {

namespace {

using dtu_log::f;
using dtu_log::n;

using namespace dtu_log::view;

constexpr const char* kOvlFallbackText = "OVL MOSTRADO - MODO DE FIRMA ACTIVO";

int32_t truncTimes(double factor, int32_t v) { return static_cast<int32_t>(std::trunc(factor * v)); }

}  // namespace

void WacomDTUPDF::SetOVLData(const std::string& base64) {
  ovlImageBase64_ = base64;
  hasOVLData_ = !base64.empty();
  L(I, [&] { return "OVL data set: " + n(static_cast<long long>(base64.size())) + " characters"; });
}

bool WacomDTUPDF::StartSignatureMode() {
  L(I, [&] {
    return std::string("StartSignatureMode called - hasOVLData_: ") + (hasOVLData_ ? "true" : "false") +
           ", ovlImageBase64_ length: " + n(static_cast<long long>(ovlImageBase64_.size()));
  });
  entryOffsetX_ = offsetX_;
  entryOffsetY_ = offsetY_;
  entryScale_ = scale_;
  entryPage_ = currentPage_;
  L(I, [&] {
    return "Estado PDF guardado - Página: " + n(entryPage_) + ", Escala: " + f(entryScale_) + ", Offset: (" +
           n(entryOffsetX_) + "," + n(entryOffsetY_) + ")";
  });
  signatureMode_ = true;
  if (hasOVLData_) {
    L(I, "Iniciando modo de firma con OVL - mostrando OVL superpuesto");
    return RenderOVL();
  }
  L(I, "Iniciando modo de firma sin OVL - usando toda la pantalla como área de firma");
  L(I,
    [&] { return "Área de firma sin OVL configurada: (0,0) tamaño: " + n(screenWidth_) + "x" + n(availableHeight()); });
  return true;
}

void WacomDTUPDF::EndSignatureMode() {
  L(I, "Finalizando modo de firma - restaurando estado del PDF");
  signatureMode_ = false;
  offsetX_ = entryOffsetX_;
  offsetY_ = entryOffsetY_;
  scale_ = entryScale_;
  currentPage_ = entryPage_;
  L(I, [&] {
    return "Estado PDF restaurado - Página: " + n(currentPage_) + ", Escala: " + f(scale_) + ", Offset: (" +
           n(offsetX_) + "," + n(offsetY_) + ")";
  });
  RenderPage(currentPage_, scale_, offsetX_, offsetY_);
}

// Without overlay data this still redraws the page and the bar, so a
// restart wipes the ink from the screen as well as from the points.
bool WacomDTUPDF::RenderOVL() {
  if (!hasOVLData_)
    L(W, "No OVL data to render");
  else
    L(I, "Renderizando OVL para captura de firma");
  if (!parent_) {
    L(W, "⚠️ RenderOVL: parent_ es nulo (impl destruido), abortando");
    return false;
  }
  win::HWND window = parent_->getWindow();
  if (!window) {
    L(E, "DTU window not available");
    return false;
  }
  DtuWindowSurface windowDC(window, false);
  if (!windowDC.get()) {
    L(E, "Failed to get DTU window DC");
    return false;
  }
  if (!EnsureBackBuffer()) {
    L(E, "Failed to prepare anti-flicker screen buffer");
    return false;
  }
  const int32_t w = screenWidth_, h = screenHeight_;
  platform::DrawSurface& back = backBuffer_;
  if (pdfDocument_ && currentPdfPage_) {
    L(I, "Renderizando PDF de fondo para OVL overlay");
    back.fillRect(0, 0, w, h, 0xFFFFFF);
    platform::DrawSurface pageBitmap;
    if (RenderPageToBitmap(currentPage_, scale_, pageBitmap)) {
      const int32_t pw = static_cast<int32_t>(std::trunc(pdf_engine::pageWidth(currentPdfPage_) * scale_));
      const int32_t ph = static_cast<int32_t>(std::trunc(pdf_engine::pageHeight(currentPdfPage_) * scale_));
      back.blit(pageBitmap, std::max(0, (w - pw) / 2), 0, pw, std::min(ph, availableHeight()), 0, offsetY_);
      L(I, "PDF de fondo renderizado correctamente");
    }
    DrawButtonBar(&back);
  } else {
    back.fillRect(0, 0, w, h, 0xFFFFFF);
  }
  if (hasOVLData_) {
    const platform::DrawSurface ovl = parent_->createBitmapFromBase64(ovlImageBase64_);
    if (ovl) {
      L(I, "OVL bitmap creado correctamente, renderizando imagen");
      const int32_t ow = ovl.width(), oh = ovl.height();
      L(I, [&] { return "OVL dimensions: " + n(ow) + "x" + n(oh); });
      const int32_t x = std::max(0, (w - ow) / 2), y = std::max(0, (availableHeight() - oh) / 2);
      L(I, [&] { return "OVL position: (" + n(x) + "," + n(y) + ")"; });
      parent_->setOvlRect(x, y, ow, oh);
      L(I, [&] {
        return "📍 Posición OVL configurada en DTU impl: (" + n(x) + "," + n(y) + ") tamaño: " + n(ow) + "x" + n(oh);
      });
      back.blit(ovl, x, y, ow, oh, 0, 0);
      L(I, "OVL imagen renderizada correctamente");
    } else {
      L(E, "No se pudo crear bitmap del OVL, mostrando mensaje de texto");
      back.save();
      back.setFont("DejaVu Sans", false, 16);
      const platform::FontExtents fe = back.fontExtents();
      const platform::TextExtents te = back.textExtents(kOvlFallbackText);
      back.fillRect(50, h / 2, static_cast<int32_t>(std::ceil(te.xAdvance)), static_cast<int32_t>(std::ceil(fe.height)),
                    0xFFFFFF);
      back.setColour(0x000000);
      back.showText(50, h / 2 + fe.ascent, kOvlFallbackText);
      back.restore();
    }
  }
  windowDC.get()->blit(back, 0, 0, w, h, 0, 0);
  L(I, "OVL renderizado correctamente para captura de firma");
  return true;
}

void WacomDTUPDF::NotifySignatureModeChange(bool started) {
  if (!parent_) return;
  L(D, [&] { return std::string("Notificando cambio de modo de firma: ") + (started ? "INICIADO" : "FINALIZADO"); });
  if (started) {
    DtuRect& area = parent_->signatureArea;
    const int32_t w = screenWidth_, h = screenHeight_, avail = availableHeight();
    if (area.width >= 1 && area.height >= 1) {
      L(I, [&] {
        return "📝 Área de firma del frontend (relativa): (" + n(area.x) + "," + n(area.y) +
               ") tamaño: " + n(area.width) + "x" + n(area.height);
      });
      area.x += parent_->ovlRect.x;
      area.y += parent_->ovlRect.y;
      L(I, [&] {
        return "📝 Área de firma convertida a absoluta: (" + n(area.x) + "," + n(area.y) + ") tamaño: " + n(area.width) +
               "x" + n(area.height);
      });
      L(I, [&] { return "📝 OVL posición: (" + n(parent_->ovlRect.x) + "," + n(parent_->ovlRect.y) + ")"; });
    } else if (hasOVLData_) {
      const platform::DrawSurface ovl = parent_->createBitmapFromBase64(ovlImageBase64_);
      if (ovl) {
        const int32_t ow = ovl.width(), oh = ovl.height();
        const int32_t x0 = std::max(0, (w - ow) / 2), y0 = std::max(0, (avail - oh) / 2);
        area = DtuRect{x0 + truncTimes(0.15, ow), y0 + truncTimes(0.4, oh), truncTimes(0.7, ow), truncTimes(0.3, oh)};
        L(I, [&] { return "📝 OVL renderizado en: (" + n(x0) + "," + n(y0) + ") tamaño: " + n(ow) + "x" + n(oh); });
        L(I, [&] {
          return "📝 Área de firma calculada: (" + n(area.x) + "," + n(area.y) + ") tamaño: " + n(area.width) + "x" +
                 n(area.height);
        });
      } else {
        L(W, "No se pudo obtener dimensiones del OVL, usando área por defecto");
        area = DtuRect{truncTimes(0.2, w), truncTimes(0.4, h), truncTimes(0.6, w), truncTimes(0.3, avail)};
        L(I, [&] {
          return "📝 Área de firma por defecto: (" + n(area.x) + "," + n(area.y) + ") tamaño: " + n(area.width) + "x" +
                 n(area.height);
        });
      }
    } else {
      L(I, "📝 Sin OVL: configurando área de firma como toda la pantalla");
      area = DtuRect{0, 0, w, avail};
      parent_->ovlRect.x = 0;
      parent_->ovlRect.y = 0;
      L(I, [&] { return "📝 Área de firma sin OVL: (0,0) tamaño: " + n(w) + "x" + n(avail); });
      L(I, "📝 Posición OVL sin OVL: (0,0)");
    }
  }
  parent_->onSignatureModeChanged(started);
}

}  // namespace tavora
