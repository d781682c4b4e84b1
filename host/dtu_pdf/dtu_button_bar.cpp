// The DTU view's bottom strip: nine icon buttons and the page indicator,
// composed off-screen and copied into the target in one block.

#include <cmath>
#include <exception>

#include "host/assets/button_images.h"
#include "host/dtu_pdf/dtu_log.h"
#include "host/dtu_pdf/dtu_window_surface.h"
#include "host/dtu_pdf/view_draw.h"
#include "host/dtu_pdf/wacom_dtu_pdf.h"

namespace tavora {

namespace {

using dtu_log::n;

using namespace dtu_log::view;

constexpr int32_t kButtonSide = 80;
// The fonts this system ships for the bar's labels.
constexpr const char* kLabelFont = "DejaVu Sans";

void centredText(cairo_t* cr, const std::string& text, double x0, double y0, double x1, double y1, double size,
                 bool bold, uint32_t colour) {
  cairo_save(cr);
  cairo_select_font_face(cr, kLabelFont, CAIRO_FONT_SLANT_NORMAL, bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, size);
  cairo_text_extents_t ext;
  cairo_text_extents(cr, text.c_str(), &ext);
  const double x = (x0 + x1) / 2 - (ext.width / 2 + ext.x_bearing);
  const double y = (y0 + y1) / 2 - (ext.height / 2 + ext.y_bearing);
  view_draw::setColour(cr, colour);
  cairo_move_to(cr, x, y);
  cairo_show_text(cr, text.c_str());
  cairo_restore(cr);
}

// The diagonal cross-hatch laid over a disabled button's icon: thin lines
// only, so the icon shows through between them.
cairo_pattern_t* diagonalCrossHatch(uint32_t colour) {
  cairo_surface_t* tile = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 8, 8);
  cairo_t* cr = cairo_create(tile);
  view_draw::setColour(cr, colour);
  cairo_set_line_width(cr, 1);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  cairo_move_to(cr, 0, 0);
  cairo_line_to(cr, 8, 8);
  cairo_move_to(cr, 8, 0);
  cairo_line_to(cr, 0, 8);
  cairo_stroke(cr);
  cairo_destroy(cr);
  cairo_pattern_t* pattern = cairo_pattern_create_for_surface(tile);
  cairo_pattern_set_extend(pattern, CAIRO_EXTEND_REPEAT);
  cairo_surface_destroy(tile);
  return pattern;
}

}  // namespace

void WacomDTUPDF::CreateNavigationButtons() {
  navigationButtons_.clear();
  hotSpots_.clear();
  const int32_t w = screenWidth_, h = screenHeight_, b = buttonBarHeight_;
  const int32_t y = (b - kButtonSide) / 2 + h - b;
  const int32_t c = (w - 776) / 2;
  const struct {
    const char* id;
    const char* image;
    int32_t x;
    int32_t scrollKind;
  } layout[] = {
      {"firma", "Ofirma", 7, 0},           {"scrollUp", "Oup", 94, 1},       {"scrollDown", "ODown", 181, 2},
      {"first", "Oinicio", c, 0},          {"prev", "Oanterior", c + 87, 0}, {"next", "Osiguiente", c + 174, 0},
      {"last", "Ofin", c + 261, 0},        {"zoomIn", "OZoomIn", w - 174, 0}, {"zoomOut", "OZoomOut", w - 87, 0},
  };
  L(D, [&] {
    return "Creando " + n(static_cast<long long>(std::size(layout))) +
           " botones de navegación con tamaño uniforme 80x80";
  });
  for (const auto& e : layout) {
    navigationButtons_.push_back(
        NavigationButton{e.id, e.x, y, kButtonSide, kButtonSide, e.image, true, 0xF0F0F0, 0x000000});
    hotSpots_.push_back(HotSpot{e.id, e.x, y, kButtonSide, kButtonSide, e.scrollKind});
    L(D, [&] { return std::string("Botón creado: ") + e.id + " en posición (" + n(e.x) + "," + n(y) + ")"; });
  }
  L(D, "Botones de navegación creados correctamente");
  // The buttons show the document's state from the start, not only after
  // the first page change.
  UpdateButtonStates();
}

void WacomDTUPDF::UpdateButtonStates() {
  L(D, [&] { return "🔄 Actualizando estados de botones - Página actual: " + n(currentPage_) + "/" + n(pageCount_); });
  for (auto& button : navigationButtons_) {
    bool enabled = true;
    if (button.id == "first" || button.id == "prev")
      enabled = currentPage_ > 1;
    else if (button.id == "next" || button.id == "last")
      enabled = currentPage_ < pageCount_;
    else if (button.id == "zoomIn")
      enabled = scale_ < kMaxScale;
    else if (button.id == "zoomOut")
      enabled = scale_ > kMinScale;
    button.enabled = enabled;
    button.fillColor = enabled ? 0xF0F0F0 : 0xC8C8C8;
    button.textColor = enabled ? 0x000000 : 0x808080;
    L(D, [&] { return "Botón " + button.id + ": " + (enabled ? "HABILITADO" : "DESHABILITADO"); });
  }
}

bool WacomDTUPDF::DrawButtonBar(cairo_t* target) {
  if (!target) return false;
  const int32_t w = screenWidth_, h = screenHeight_, b = buttonBarHeight_;
  cairo_surface_t* strip = view_draw::newWhiteSurface(w, b);
  if (!strip) return false;
  cairo_t* cr = cairo_create(strip);
  view_draw::fillRect(cr, 0, 0, w, b, 0xF5F5F5);
  view_draw::fillRect(cr, 0, 1, w, 1, 0xFFFFFF);
  view_draw::fillRect(cr, 0, 0, w, 1, 0xA0A0A0);
  for (const auto& button : navigationButtons_) {
    const int32_t x = button.x, y = button.y + b - h, bw = button.width, bh = button.height;
    cairo_surface_t* icon = nullptr;
    if (const ButtonImage* entry = findButtonImage(button.imageName.c_str()))
      icon = LoadButtonImage(entry->data, entry->size, bw, bh);
    if (icon) {
      view_draw::blit(cr, icon, x, y, bw, bh, 0, 0);
      if (!button.enabled) {
        cairo_pattern_t* hatch = diagonalCrossHatch(0xC8C8C8);
        cairo_save(cr);
        cairo_set_source(cr, hatch);
        cairo_rectangle(cr, x, y, bw, bh);
        cairo_fill(cr);
        cairo_restore(cr);
        cairo_pattern_destroy(hatch);
      }
    } else {
      view_draw::fillRect(cr, x, y, bw, bh, button.enabled ? 0xFAFAFA : 0xF0F0F0);
      cairo_save(cr);
      view_draw::setColour(cr, button.enabled ? 0x646464 : 0xC8C8C8);
      const double lw = button.enabled ? 2 : 1;
      cairo_set_line_width(cr, lw);
      cairo_rectangle(cr, x + lw / 2, y + lw / 2, bw - lw, bh - lw);
      cairo_stroke(cr);
      if (button.enabled) {
        view_draw::setColour(cr, 0xFFFFFF);
        cairo_set_line_width(cr, 1);
        cairo_move_to(cr, x + 1.5, y + bh - 2);
        cairo_line_to(cr, x + 1.5, y + 1.5);
        cairo_line_to(cr, x + bw - 1, y + 1.5);
        cairo_stroke(cr);
      }
      cairo_restore(cr);
      centredText(cr, button.imageName, x, y, x + bw, y + bh, 16, button.enabled,
                  button.enabled ? 0x000000 : 0xA0A0A0);
    }
  }
  if (pageCount_ > 0)
    centredText(cr, n(currentPage_) + " / " + n(pageCount_), w / 2 - 50, 7, w / 2 + 50, b - 7, 14, false, 0x3C3C3C);
  cairo_destroy(cr);
  cairo_surface_flush(strip);

  double cx0 = 0, cy0 = 0, cx1 = 0, cy1 = 0;
  cairo_clip_extents(target, &cx0, &cy0, &cx1, &cy1);
  const int32_t destY = (cy1 - cy0) < h ? 0 : h - b;
  view_draw::blit(target, strip, 0, destY, w, b, 0, 0);
  cairo_surface_destroy(strip);
  return true;
}

cairo_surface_t* WacomDTUPDF::LoadButtonImage(const uint8_t* data, size_t size, int32_t width, int32_t height) {
  if (!data || size == 0) return nullptr;
  const auto key = std::make_tuple(data, width, height);
  if (auto it = buttonImageCache_.find(key); it != buttonImageCache_.end()) return it->second;
  cairo_surface_t* decoded = decodeImageToSurface(data, size);
  if (!decoded) return nullptr;
  const int32_t dw = cairo_image_surface_get_width(decoded), dh = cairo_image_surface_get_height(decoded);
  cairo_surface_t* result = decoded;
  if (width > 0 && height > 0 && (width != dw || height != dh)) {
    result = view_draw::newWhiteSurface(width, height);
    if (!result) {
      cairo_surface_destroy(decoded);
      return nullptr;
    }
    cairo_t* cr = cairo_create(result);
    cairo_scale(cr, static_cast<double>(width) / dw, static_cast<double>(height) / dh);
    cairo_set_source_surface(cr, decoded, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BEST);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(result);
    cairo_surface_destroy(decoded);
  }
  buttonImageCache_.emplace(key, result);
  return result;
}

std::string WacomDTUPDF::HandleButtonClick(int32_t x, int32_t y) {
  try {
    const int32_t w = screenWidth_, h = screenHeight_, b = buttonBarHeight_;
    if (y >= 0 && y < h - b && x >= 0 && x < w) {
      gestureActive_ = true;
      gestureStartX_ = gestureLastX_ = x;
      gestureStartY_ = gestureLastY_ = y;
      gestureStartTick_ = dtuTickCount();
    }
    const HotSpot* hit = nullptr;
    for (const auto& spot : hotSpots_) {
      if (x >= spot.x && x <= spot.x + spot.width && y >= spot.y && y <= spot.y + spot.height) {
        hit = &spot;
        break;
      }
    }
    if (!hit) return "";
    const std::string id = hit->id;
    L(D, [&] {
      return "Click dentro del hotspot: " + id + " en área (" + n(hit->x) + "," + n(hit->y) + "," + n(hit->width) +
             "," + n(hit->height) + ")";
    });
    L(D, [&] {
      return "Buscando botón con ID: " + id + " entre " + n(static_cast<long long>(navigationButtons_.size())) +
             " botones";
    });
    const NavigationButton* found = nullptr;
    for (const auto& button : navigationButtons_) {
      L(D, [&] {
        return "Comparando con botón ID: " + button.id + " (enabled: " + (button.enabled ? "true" : "false") + ")";
      });
      if (button.id == id) {
        found = &button;
        break;
      }
    }
    if (!found) {
      L(E, [&] { return "No se encontró botón correspondiente al hotspot: " + id; });
      return id;
    }
    if (!found->enabled) {
      L(W, [&] { return "Botón " + id + " encontrado pero está deshabilitado - ignorando clic"; });
      return "";
    }
    try {
      L(I, [&] { return "Button clicked: " + id; });
      HighlightButton(*found);
      if (id == "firma") {
        L(I, "Botón de firma presionado");
        if (StartSignatureMode()) {
          L(I, "Modo de firma iniciado - OVL mostrado");
          NotifySignatureModeChange(true);
        } else {
          L(E, "No se pudo iniciar modo de firma");
        }
      } else if (id == "first") {
        if (!GoToFirstPage()) L(E, "Error al ir a primera página");
      } else if (id == "prev") {
        if (!PreviousPage()) L(E, "Error al ir a página anterior");
      } else if (id == "next") {
        L(T, "🔄 INICIANDO NextPage() - PASO A PASO");
        L(T, [&] { return "📄 Estado antes: página " + n(currentPage_) + "/" + n(pageCount_); });
        if (!pdfDocument_) {
          L(E, "💥 PASO 1 FALLÓ: No hay PDF cargado");
          return "next";
        }
        L(T, "✅ PASO 1: PDF documento válido");
        if (currentPage_ >= pageCount_) {
          L(W, "⚠️ PASO 2: Ya estás en la última página");
          return "next";
        }
        L(T, [&] { return "✅ PASO 2: Puede avanzar a página " + n(currentPage_ + 1); });
        try {
          L(T, "🚀 PASO 3: Ejecutando NextPage()...");
          if (NextPage())
            L(T, "✅ PASO 3: NextPage() exitoso");
          else
            L(E, "❌ PASO 3: NextPage() retornó false");
        } catch (const std::exception& e) {
          L(E, [&] { return std::string("💥 PASO 3 EXCEPCIÓN: ") + e.what(); });
          return "next";
        }
      } else if (id == "last") {
        L(I, "🔄 Botón LAST clickeado - navegando a última página");
        if (!GoToLastPage()) L(E, "Error al ir a última página");
      } else if (id == "zoomIn") {
        const double s = scale_ + 0.25;
        if (s > kMaxScale || !SetZoom(s)) L(E, "Error al hacer zoom in");
      } else if (id == "zoomOut") {
        const double s = scale_ - 0.25;
        if (s < kMinScale || !SetZoom(s)) L(E, "Error al hacer zoom out");
      } else if (id == "scrollUp") {
        if (!ScrollUp()) L(E, "Error al hacer scroll up");
      } else if (id == "scrollDown") {
        if (!ScrollDown()) L(E, "Error al hacer scroll down");
      }
    } catch (const std::exception& e) {
      L(E, [&] { return "Excepción al ejecutar acción del botón " + id + ": " + e.what(); });
      return "";
    }
    return id;
  } catch (const std::exception& e) {
    L(E, [&] { return std::string("Excepción en HandleButtonClick: ") + e.what(); });
    return "";
  }
}

void WacomDTUPDF::RedrawButtonBar() {
  if (!parent_) return;
  win::HWND window = parent_->getWindow();
  if (!window) return;
  DtuWindowSurface frame(window, true);
  if (frame.get()) DrawButtonBar(frame.get());
}

void WacomDTUPDF::HighlightButton(const NavigationButton& button) {
  const NavigationButton* target = nullptr;
  for (const auto& b : navigationButtons_)
    if (b.id == button.id && b.enabled) {
      target = &b;
      break;
    }
  if (!target || !parent_) return;
  win::HWND window = parent_->getWindow();
  if (!window) return;
  DtuWindowSurface frame(window, true);
  if (cairo_t* cr = frame.get()) {
    view_draw::setColour(cr, 0xFF9664);
    cairo_set_line_width(cr, 3);
    cairo_rectangle(cr, target->x - 1, target->y - 1, target->width + 2, target->height + 2);
    cairo_stroke(cr);
  }
}

}  // namespace tavora
