// Signature mode of the DTU view: the page state is kept aside, the overlay
// image is drawn centred over the page, and the owner learns where ink is
// accepted.

#include <algorithm>
#include <cmath>

#include "host/dtu_pdf/view_log.h"
#include "host/dtu_pdf/dtu_window_surface.h"
#include "host/dtu_pdf/wacom_dtu_pdf.h"

namespace tavora {

namespace {

using view_log::number;
using view_log::sixDecimals;

using namespace view_log::view;

// Shown in place of the overlay image when its data cannot be turned into a bitmap.
constexpr const char* kOvlFallbackText = "OVL MOSTRADO - MODO DE FIRMA ACTIVO";

// Scales a length and drops the fraction toward zero, so 0.15 of 333 (49.95) gives 49.
int32_t truncTimes(double factor, int32_t v) { return static_cast<int32_t>(std::trunc(factor * v)); }

}  // namespace

// Keeps the text undecoded; RenderOVL and NotifySignatureModeChange decode it when they need the
// image. An empty string means no overlay. LoadPDF clears this data, so it has to be set after the
// load.
void WacomDTUPDF::SetOVLData(const std::string& base64) {
  ovlImageBase64_ = base64;
  hasOVLData_ = !base64.empty();
  logInfo([&] { return "OVL data set: " + number(static_cast<long long>(base64.size())) + " characters"; });
}

// Enters the mode before drawing, so a false result from RenderOVL tells that the overlay was not
// drawn, while signatureMode_ is already set. Without an overlay nothing is drawn here and the
// result is true.
bool WacomDTUPDF::StartSignatureMode() {
  logInfo([&] {
    return std::string("StartSignatureMode called - hasOVLData_: ") + (hasOVLData_ ? "true" : "false") +
           ", ovlImageBase64_ length: " + number(static_cast<long long>(ovlImageBase64_.size()));
  });
  // EndSignatureMode puts these four values back. A second start without an end in between
  // replaces them with the view of that moment.
  entryOffsetX_ = offsetX_;
  entryOffsetY_ = offsetY_;
  entryScale_ = scale_;
  entryPage_ = currentPage_;
  logInfo([&] {
    return "Estado PDF guardado - Página: " + number(entryPage_) + ", Escala: " + sixDecimals(entryScale_) +
           ", Offset: (" + number(entryOffsetX_) + "," + number(entryOffsetY_) + ")";
  });
  signatureMode_ = true;
  if (hasOVLData_) {
    logInfo("Iniciando modo de firma con OVL - mostrando OVL superpuesto");
    return RenderOVL();
  }
  logInfo("Iniciando modo de firma sin OVL - usando toda la pantalla como área de firma");
  logInfo([&] {
    return "Área de firma sin OVL configurada: (0,0) tamaño: " + number(screenWidth_) + "x" + number(availableHeight());
  });
  return true;
}

void WacomDTUPDF::EndSignatureMode() {
  logInfo("Finalizando modo de firma - restaurando estado del PDF");
  signatureMode_ = false;
  // The fields are restored before RenderPage runs, so they hold the saved view even if the page
  // cannot be drawn.
  offsetX_ = entryOffsetX_;
  offsetY_ = entryOffsetY_;
  scale_ = entryScale_;
  currentPage_ = entryPage_;
  logInfo([&] {
    return "Estado PDF restaurado - Página: " + number(currentPage_) + ", Escala: " + sixDecimals(scale_) +
           ", Offset: (" + number(offsetX_) + "," + number(offsetY_) + ")";
  });
  // Draws a whole new frame, which replaces the overlay on the window; the result is not passed
  // on.
  RenderPage(currentPage_, scale_, offsetX_, offsetY_);
}

// Without overlay data this still redraws the page and the bar, so a
// restart wipes the ink from the screen as well as from the points.
bool WacomDTUPDF::RenderOVL() {
  if (!hasOVLData_)
    logWarn("No OVL data to render");
  else
    logInfo("Renderizando OVL para captura de firma");
  if (!parent_) {
    logWarn("⚠️ RenderOVL: parent_ es nulo (impl destruido), abortando");
    return false;
  }
  win::HWND window = parent_->getWindow();
  if (!window) {
    logError("DTU window not available");
    return false;
  }
  // The frame reaches the window when windowDC goes out of scope, so drawing goes to the back
  // buffer first and into this frame at the end.
  DtuWindowSurface windowDC(window, false);
  if (!windowDC.get()) {
    logError("Failed to get DTU window DC");
    return false;
  }
  if (!EnsureBackBuffer()) {
    logError("Failed to prepare anti-flicker screen buffer");
    return false;
  }
  const int32_t w = screenWidth_, h = screenHeight_;
  platform::DrawSurface& back = backBuffer_;
  // The open page is needed as well as the document, because its width and height are read below.
  if (pdfDocument_ && currentPdfPage_) {
    logInfo("Renderizando PDF de fondo para OVL overlay");
    back.fillRect(0, 0, w, h, 0xFFFFFF);
    platform::DrawSurface pageBitmap;
    // Renders straight from the engine without looking in bitmapCache_. If it fails, the
    // background stays white and the bar and overlay are still drawn.
    if (RenderPageToBitmap(currentPage_, scale_, pageBitmap)) {
      const int32_t pw = static_cast<int32_t>(std::trunc(pdf_engine::pageWidth(currentPdfPage_) * scale_));
      const int32_t ph = static_cast<int32_t>(std::trunc(pdf_engine::pageHeight(currentPdfPage_) * scale_));
      // A narrower page is centred: 1200 pixels on a 1920 screen start at x 360, while a wider one
      // starts at 0. The scroll offset picks the first source row, and the height is cut to
      // availableHeight().
      back.blit(pageBitmap, std::max(0, (w - pw) / 2), 0, pw, std::min(ph, availableHeight()), 0, offsetY_);
      logInfo("PDF de fondo renderizado correctamente");
    }
    DrawButtonBar(&back);
  } else {
    back.fillRect(0, 0, w, h, 0xFFFFFF);
  }
  if (hasOVLData_) {
    const platform::DrawSurface ovl = parent_->createBitmapFromBase64(ovlImageBase64_);
    if (ovl) {
      logInfo("OVL bitmap creado correctamente, renderizando imagen");
      const int32_t ow = ovl.width(), oh = ovl.height();
      logInfo([&] { return "OVL dimensions: " + number(ow) + "x" + number(oh); });
      // Centred in the area above availableHeight(): an image 400 high in 1000 rows starts at y
      // 300. One larger than the area starts at 0, so its top left corner stays visible.
      const int32_t x = std::max(0, (w - ow) / 2), y = std::max(0, (availableHeight() - oh) / 2);
      logInfo([&] { return "OVL position: (" + number(x) + "," + number(y) + ")"; });
      // Tells the owner where the image landed; NotifySignatureModeChange uses the owner's ovlRect
      // to place an area given relative to the overlay.
      parent_->setOvlRect(x, y, ow, oh);
      logInfo([&] {
        return "📍 Posición OVL configurada en DTU impl: (" + number(x) + "," + number(y) + ") tamaño: " + number(ow) +
               "x" + number(oh);
      });
      back.blit(ovl, x, y, ow, oh, 0, 0);
      logInfo("OVL imagen renderizada correctamente");
    } else {
      logError("No se pudo crear bitmap del OVL, mostrando mensaje de texto");
      // The back buffer outlives this call, so the font and colour set for the message are undone
      // afterwards.
      back.save();
      back.setFont("DejaVu Sans", false, 16);
      const platform::FontExtents fe = back.fontExtents();
      const platform::TextExtents te = back.textExtents(kOvlFallbackText);
      // The white box behind the message is rounded up to whole pixels, so no fraction of the text
      // falls outside it.
      back.fillRect(50, h / 2, static_cast<int32_t>(std::ceil(te.xAdvance)), static_cast<int32_t>(std::ceil(fe.height)),
                    0xFFFFFF);
      back.setColour(0x000000);
      // Text is placed by its baseline; adding the ascent puts its top at h / 2, level with the
      // box.
      back.showText(50, h / 2 + fe.ascent, kOvlFallbackText);
      back.restore();
    }
  }
  windowDC.get()->blit(back, 0, 0, w, h, 0, 0);
  logInfo("OVL renderizado correctamente para captura de firma");
  return true;
}

// Settles the signing area on a start and then tells the owner; an end is passed on without
// touching the area. The area comes from the owner if it has one, else from the overlay's size,
// else from the whole page region.
void WacomDTUPDF::NotifySignatureModeChange(bool started) {
  if (!parent_) return;
  logDebug(
      [&] { return std::string("Notificando cambio de modo de firma: ") + (started ? "INICIADO" : "FINALIZADO"); });
  if (started) {
    // A reference to the owner's own field, so what is assigned below is in place before
    // onSignatureModeChanged runs.
    DtuRect& area = parent_->signatureArea;
    const int32_t w = screenWidth_, h = screenHeight_, avail = availableHeight();
    if (area.width >= 1 && area.height >= 1) {
      logInfo([&] {
        return "📝 Área de firma del frontend (relativa): (" + number(area.x) + "," + number(area.y) +
               ") tamaño: " + number(area.width) + "x" + number(area.height);
      });
      // Turns the relative area into screen coordinates in place: (50,80) inside an overlay at
      // (300,200) becomes (350,280).
      area.x += parent_->ovlRect.x;
      area.y += parent_->ovlRect.y;
      logInfo([&] {
        return "📝 Área de firma convertida a absoluta: (" + number(area.x) + "," + number(area.y) +
               ") tamaño: " + number(area.width) + "x" + number(area.height);
      });
      logInfo(
          [&] { return "📝 OVL posición: (" + number(parent_->ovlRect.x) + "," + number(parent_->ovlRect.y) + ")"; });
    } else if (hasOVLData_) {
      const platform::DrawSurface ovl = parent_->createBitmapFromBase64(ovlImageBase64_);
      if (ovl) {
        const int32_t ow = ovl.width(), oh = ovl.height();
        // Has to match the centring in RenderOVL, or the area would not lie on the drawn image.
        const int32_t x0 = std::max(0, (w - ow) / 2), y0 = std::max(0, (avail - oh) / 2);
        // A 1000x500 overlay at (460,290) gives an area at (610,490) of 700x150.
        area = DtuRect{x0 + truncTimes(0.15, ow), y0 + truncTimes(0.4, oh), truncTimes(0.7, ow), truncTimes(0.3, oh)};
        logInfo([&] {
          return "📝 OVL renderizado en: (" + number(x0) + "," + number(y0) + ") tamaño: " + number(ow) + "x" +
                 number(oh);
        });
        logInfo([&] {
          return "📝 Área de firma calculada: (" + number(area.x) + "," + number(area.y) +
                 ") tamaño: " + number(area.width) + "x" + number(area.height);
        });
      } else {
        logWarn("No se pudo obtener dimensiones del OVL, usando área por defecto");
        // With a 1920x1080 screen and 1000 available rows this gives (384,432) and 1152x300.
        area = DtuRect{truncTimes(0.2, w), truncTimes(0.4, h), truncTimes(0.6, w), truncTimes(0.3, avail)};
        logInfo([&] {
          return "📝 Área de firma por defecto: (" + number(area.x) + "," + number(area.y) +
                 ") tamaño: " + number(area.width) + "x" + number(area.height);
        });
      }
    } else {
      logInfo("📝 Sin OVL: configurando área de firma como toda la pantalla");
      area = DtuRect{0, 0, w, avail};
      // Clears the position left by an earlier overlay, since the area now starts at the screen's
      // own origin.
      parent_->ovlRect.x = 0;
      parent_->ovlRect.y = 0;
      logInfo([&] { return "📝 Área de firma sin OVL: (0,0) tamaño: " + number(w) + "x" + number(avail); });
      logInfo("📝 Posición OVL sin OVL: (0,0)");
    }
  }
  parent_->onSignatureModeChanged(started);
}

}  // namespace tavora
