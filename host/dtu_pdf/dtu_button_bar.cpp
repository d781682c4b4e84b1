// The DTU view's bottom strip: nine icon buttons and the page indicator,
// composed off-screen and copied into the target in one block.

#include <cmath>
#include <exception>
#include <utility>

#include "host/assets/button_images.h"
#include "host/dtu_pdf/view_log.h"
#include "host/dtu_pdf/dtu_window_surface.h"
#include "host/dtu_pdf/wacom_dtu_pdf.h"

namespace tavora {

namespace {

using view_log::number;

using namespace view_log::view;

constexpr int32_t kButtonSide = 80;
// The fonts this system ships for the bar's labels.
constexpr const char* kLabelFont = "DejaVu Sans";

// Centres the drawn shape of the text rather than its origin, which is why the bearings are
// subtracted. In a box from 0 to 80, a text 40 wide with an xBearing of 2 gets x = 40 - (20 + 2) =
// 18, so its ink runs from 20 to 60. The save and restore keep font and colour from leaking into
// later drawing.
void centredText(platform::DrawSurface& cr, const std::string& text, double x0, double y0, double x1, double y1,
                 double size, bool bold, uint32_t colour) {
  cr.save();
  cr.setFont(kLabelFont, bold, size);
  const platform::TextExtents ext = cr.textExtents(text);
  const double x = (x0 + x1) / 2 - (ext.width / 2 + ext.xBearing);
  const double y = (y0 + y1) / 2 - (ext.height / 2 + ext.yBearing);
  cr.setColour(colour);
  cr.showText(x, y, text);
  cr.restore();
}

}  // namespace

// Rebuilds both lists from the present screen size and bar height, so those must be set before the
// call. Clearing first keeps a repeated call from doubling the buttons.
void WacomDTUPDF::CreateNavigationButtons() {
  navigationButtons_.clear();
  hotSpots_.clear();
  const int32_t w = screenWidth_, h = screenHeight_, b = buttonBarHeight_;
  // Centres the button within the bar, in screen coordinates: a height of 1080 with a bar of 100
  // gives 10 + 1080 - 100 = 990.
  const int32_t y = (b - kButtonSide) / 2 + h - b;
  // Left edge of the four paging buttons, 572 on a screen 1920 wide. Neighbours in a group lie 87
  // apart, the 80 of a button and a gap of 7.
  const int32_t c = (w - 776) / 2;
  const struct {
    const char* id;
    const char* image;
    int32_t x;
    int32_t scrollKind;
  } layout[] = {
      {"firma", "Ofirma", 7, 0},    {"scrollUp", "Oup", 94, 1},        {"scrollDown", "ODown", 181, 2},
      {"first", "Oinicio", c, 0},   {"prev", "Oanterior", c + 87, 0},  {"next", "Osiguiente", c + 174, 0},
      {"last", "Ofin", c + 261, 0}, {"zoomIn", "OZoomIn", w - 174, 0}, {"zoomOut", "OZoomOut", w - 87, 0},
  };
  logDebug([&] {
    return "Creando " + number(static_cast<long long>(std::size(layout))) +
           " botones de navegación con tamaño uniforme 80x80";
  });
  // Each entry yields a button and a hot spot with the same id and rectangle. HandleButtonClick()
  // finds the spot by position and then the button by id, so the two lists must stay paired.
  for (const auto& e : layout) {
    navigationButtons_.push_back(
        NavigationButton{e.id, e.x, y, kButtonSide, kButtonSide, e.image, true, 0xF0F0F0, 0x000000});
    hotSpots_.push_back(HotSpot{e.id, e.x, y, kButtonSide, kButtonSide, e.scrollKind});
    logDebug(
        [&] { return std::string("Botón creado: ") + e.id + " en posición (" + number(e.x) + "," + number(y) + ")"; });
  }
  logDebug("Botones de navegación creados correctamente");
  // The buttons show the document's state from the start, not only after
  // the first page change.
  UpdateButtonStates();
}

// Derives each state afresh from the page, the page count and the scale. On page 1 of 5, first and
// prev go off while next and last stay on; with a page count of 0 all four are off once the page
// is 0 or 1. The signature and scroll buttons match no case and stay enabled. It only changes the
// flags and colours, so a redraw has to follow for the user to see them.
void WacomDTUPDF::UpdateButtonStates() {
  logDebug([&] {
    return "🔄 Actualizando estados de botones - Página actual: " + number(currentPage_) + "/" + number(pageCount_);
  });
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
    logDebug([&] { return "Botón " + button.id + ": " + (enabled ? "HABILITADO" : "DESHABILITADO"); });
  }
}

bool WacomDTUPDF::DrawButtonBar(platform::DrawSurface* target) {
  if (!target || !*target) return false;
  const int32_t w = screenWidth_, h = screenHeight_, b = buttonBarHeight_;
  platform::DrawSurface strip = platform::DrawSurface::white(w, b);
  if (!strip) return false;
  platform::DrawSurface& cr = strip;
  cr.fillRect(0, 0, w, b, 0xF5F5F5);
  cr.fillRect(0, 1, w, 1, 0xFFFFFF);
  cr.fillRect(0, 0, w, 1, 0xA0A0A0);
  for (const auto& button : navigationButtons_) {
    // Buttons hold screen coordinates while the strip starts at 0, so the bar's top is taken off:
    // 990 + 100 - 1080 = 10.
    const int32_t x = button.x, y = button.y + b - h, bw = button.width, bh = button.height;
    const platform::DrawSurface* icon = nullptr;
    if (const ButtonImage* entry = findButtonImage(button.imageName.c_str()))
      icon = LoadButtonImage(entry->data, entry->size, bw, bh);
    if (icon) {
      cr.blit(*icon, x, y, bw, bh, 0, 0);
      // Thin lines only over a disabled icon, so it shows through them.
      if (!button.enabled) cr.fillCrossHatch(x, y, bw, bh, 0xC8C8C8);
    } else {
      // Without a usable icon the button is drawn by hand, as a framed box with the image name as
      // its label.
      cr.fillRect(x, y, bw, bh, button.enabled ? 0xFAFAFA : 0xF0F0F0);
      cr.save();
      cr.setColour(button.enabled ? 0x646464 : 0xC8C8C8);
      const double lw = button.enabled ? 2 : 1;
      cr.setLineWidth(lw);
      // A stroke lies half on each side of its path, so the path is moved in by half the line
      // width and the frame stays inside the button.
      cr.rectangle(x + lw / 2, y + lw / 2, bw - lw, bh - lw);
      cr.stroke();
      if (button.enabled) {
        cr.setColour(0xFFFFFF);
        cr.setLineWidth(1);
        // The half pixel puts a line of width 1 on whole pixels: for x = 7 the path at 8.5 covers
        // exactly column 8.
        cr.moveTo(x + 1.5, y + bh - 2);
        cr.lineTo(x + 1.5, y + 1.5);
        cr.lineTo(x + bw - 1, y + 1.5);
        cr.stroke();
      }
      cr.restore();
      centredText(cr, button.imageName, x, y, x + bw, y + bh, 16, button.enabled, button.enabled ? 0x000000 : 0xA0A0A0);
    }
  }
  if (pageCount_ > 0)
    centredText(cr, number(currentPage_) + " / " + number(pageCount_), w / 2 - 50, 7, w / 2 + 50, b - 7, 14, false,
                0x3C3C3C);

  const platform::ClipBox clip = target->clipBox();
  // A target with a clip shorter than the screen is treated as the bar alone and filled from its
  // top; otherwise the strip goes to the bottom. With a height of 1080 and a bar of 100 that is 0
  // or 980.
  const int32_t destY = (clip.y1 - clip.y0) < h ? 0 : h - b;
  target->blit(strip, 0, destY, w, b, 0, 0);
  return true;
}

// Decodes and scales an icon once per size and then serves it from buttonImageCache_, which owns
// the surface behind the returned pointer. The key holds the address of the data, not its content,
// so the bytes must stay in place and unchanged. Failures are not stored and give null, which
// makes DrawButtonBar() draw its own frame.
const platform::DrawSurface* WacomDTUPDF::LoadButtonImage(const uint8_t* data, size_t size, int32_t width,
                                                          int32_t height) {
  if (!data || size == 0) return nullptr;
  const auto key = std::make_tuple(data, width, height);
  if (auto it = buttonImageCache_.find(key); it != buttonImageCache_.end()) return &it->second;
  platform::DrawSurface result = decodeImageToSurface(data, size);
  if (!result) return nullptr;
  // A width or height of 0 or less keeps the image at its own size.
  if (width > 0 && height > 0 && (width != result.width() || height != result.height())) {
    result = result.scaledTo(width, height);
    if (!result) return nullptr;
  }
  return &buttonImageCache_.emplace(key, std::move(result)).first->second;
}

// Handles a press at screen coordinates: above the bar it begins a scroll gesture, on a hot spot
// it runs that button's action. The result is the button's id, or empty for a miss, a disabled
// button or an exception that reaches the handlers here. An id means that the button was hit, not
// that its action succeeded; failed actions are only logged.
std::string WacomDTUPDF::HandleButtonClick(int32_t x, int32_t y) {
  try {
    const int32_t w = screenWidth_, h = screenHeight_, b = buttonBarHeight_;
    // Only a press in the page area arms the gesture that ScrollRealTime() and
    // CompleteScrollGesture() carry on. Start and last point begin equal, so the first move is
    // measured from the press.
    if (y >= 0 && y < h - b && x >= 0 && x < w) {
      gestureActive_ = true;
      gestureStartX_ = gestureLastX_ = x;
      gestureStartY_ = gestureLastY_ = y;
      gestureStartTick_ = dtuTickCount();
    }
    const HotSpot* hit = nullptr;
    for (const auto& spot : hotSpots_) {
      // Both edges count as inside. The gap keeps neighbours apart: firma takes x from 7 to 87 and
      // scrollUp begins at 94.
      if (x >= spot.x && x <= spot.x + spot.width && y >= spot.y && y <= spot.y + spot.height) {
        hit = &spot;
        break;
      }
    }
    if (!hit) return "";
    // A copy, so the id stays valid for the logs and the result whatever the action does to
    // hotSpots_.
    const std::string id = hit->id;
    logDebug([&] {
      return "Click dentro del hotspot: " + id + " en área (" + number(hit->x) + "," + number(hit->y) + "," +
             number(hit->width) + "," + number(hit->height) + ")";
    });
    logDebug([&] {
      return "Buscando botón con ID: " + id + " entre " + number(static_cast<long long>(navigationButtons_.size())) +
             " botones";
    });
    const NavigationButton* found = nullptr;
    for (const auto& button : navigationButtons_) {
      logDebug([&] {
        return "Comparando con botón ID: " + button.id + " (enabled: " + (button.enabled ? "true" : "false") + ")";
      });
      if (button.id == id) {
        found = &button;
        break;
      }
    }
    if (!found) {
      logError([&] { return "No se encontró botón correspondiente al hotspot: " + id; });
      return id;
    }
    if (!found->enabled) {
      logWarn([&] { return "Botón " + id + " encontrado pero está deshabilitado - ignorando clic"; });
      return "";
    }
    try {
      logInfo([&] { return "Button clicked: " + id; });
      // Comes before the action, because a successful page change redraws the bar and so paints
      // over the frame. The action may also change the button list, so found is not used after
      // this call.
      HighlightButton(*found);
      if (id == "firma") {
        logInfo("Botón de firma presionado");
        if (StartSignatureMode()) {
          logInfo("Modo de firma iniciado - OVL mostrado");
          NotifySignatureModeChange(true);
        } else {
          logError("No se pudo iniciar modo de firma");
        }
      } else if (id == "first") {
        if (!GoToFirstPage()) logError("Error al ir a primera página");
      } else if (id == "prev") {
        if (!PreviousPage()) logError("Error al ir a página anterior");
      } else if (id == "next") {
        logTrace("🔄 INICIANDO NextPage() - PASO A PASO");
        logTrace([&] { return "📄 Estado antes: página " + number(currentPage_) + "/" + number(pageCount_); });
        // NextPage() and GoToPage() make these tests too; made here, they give each cause its own
        // log line. The id is returned all the same.
        if (!pdfDocument_) {
          logError("💥 PASO 1 FALLÓ: No hay PDF cargado");
          return "next";
        }
        logTrace("✅ PASO 1: PDF documento válido");
        if (currentPage_ >= pageCount_) {
          logWarn("⚠️ PASO 2: Ya estás en la última página");
          return "next";
        }
        logTrace([&] { return "✅ PASO 2: Puede avanzar a página " + number(currentPage_ + 1); });
        try {
          logTrace("🚀 PASO 3: Ejecutando NextPage()...");
          if (NextPage())
            logTrace("✅ PASO 3: NextPage() exitoso");
          else
            logError("❌ PASO 3: NextPage() retornó false");
        } catch (const std::exception& e) {
          logError([&] { return std::string("💥 PASO 3 EXCEPCIÓN: ") + e.what(); });
          return "next";
        }
      } else if (id == "last") {
        logInfo("🔄 Botón LAST clickeado - navegando a última página");
        if (!GoToLastPage()) logError("Error al ir a última página");
      } else if (id == "zoomIn") {
        // A step that would leave the allowed range is refused, not shortened to the limit.
        const double s = scale_ + 0.25;
        if (s > kMaxScale || !SetZoom(s)) logError("Error al hacer zoom in");
      } else if (id == "zoomOut") {
        const double s = scale_ - 0.25;
        if (s < kMinScale || !SetZoom(s)) logError("Error al hacer zoom out");
      } else if (id == "scrollUp") {
        if (!ScrollUp()) logError("Error al hacer scroll up");
      } else if (id == "scrollDown") {
        if (!ScrollDown()) logError("Error al hacer scroll down");
      }
    } catch (const std::exception& e) {
      logError([&] { return "Excepción al ejecutar acción del botón " + id + ": " + e.what(); });
      return "";
    }
    return id;
  } catch (const std::exception& e) {
    logError([&] { return std::string("Excepción en HandleButtonClick: ") + e.what(); });
    return "";
  }
}

// Draws the strip into the window without rendering the page again. It shows the enabled flags as
// they stand, so UpdateButtonStates() has to run first. Without a parent, window or surface
// nothing happens.
void WacomDTUPDF::RedrawButtonBar() {
  if (!parent_) return;
  win::HWND window = parent_->getWindow();
  if (!window) return;
  DtuWindowSurface frame(window, true);
  if (frame.get()) DrawButtonBar(frame.get());
}

// Looks the button up again by id and frames it only if it is enabled. The stored screen
// coordinates are used as they are, since this draws into the window and not into the strip.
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
  if (platform::DrawSurface* cr = frame.get()) {
    cr->setColour(0xFF9664);
    cr->setLineWidth(3);
    // The path runs 1 pixel outside the button and the line is 3 wide, so for x = 7 the left side
    // covers 4.5 to 7.5 and the icon stays almost free.
    cr->rectangle(target->x - 1, target->y - 1, target->width + 2, target->height + 2);
    cr->stroke();
  }
}

}  // namespace tavora
