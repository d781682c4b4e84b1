/*
 * Drives one pen display through a window core that is built when a document or a capture first
 * needs it. Requests leave as messages posted to the core's window; a document and its overlay
 * wait under the core's data mutex for that window to collect. Pen samples, button names and
 * signature mode changes return through three callbacks set in ensureCore() and feed the capture,
 * which keeps the points and raises events. The core has to be closed before this object goes,
 * because those callbacks point back into it.
 */
#include "host/devices/dtu_tablet_device.h"

#include <algorithm>

#include "host/devices/dtu_cursor_guard.h"
#include "host/devices/dtu_family_log.h"
#include "host/devices/wacom_dtu_core.h"
#include "host/dtu_pdf/pdfium_manager.h"
#include "host/platform/media/pdf_engine.h"
#include "host/platform/windowing/message_loop.h"
#include "host/string_util.h"

namespace tavora {
namespace {
void logDevice(LogLevel level, const std::string& text) { dtufamilylog::write(level, dtufamilylog::kDevice, text); }

// Opens the bytes once with the engine held as a view holds it, and closes
// them again: 0 when they open, else the engine's failure code.
uint32_t engineRefusal(const std::string& bytes) {
  PDFiumManager& engine = PDFiumManager::instance();
  engine.initialize();
  pdf_engine::Document* doc =
      pdf_engine::loadMemDocument(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  // The error is read before cleanup() gives up the engine. It is raised to at least 1, so a
  // failed load that reports 0 still isn't taken for success.
  const uint32_t code = doc ? 0 : std::max<uint32_t>(1, pdf_engine::lastError());
  if (doc) pdf_engine::closeDocument(doc);
  engine.cleanup();
  return code;
}
}  // namespace

DtuTabletDevice::DtuTabletDevice(const DtuDisplay& display) : display_(display) {}

DtuTabletDevice::~DtuTabletDevice() {
  // close() stops new callbacks and joins the window's thread, so none is
  // left running into this object.
  if (core_) core_->close();
  capture_.clearPoints();
  core_.reset();
}

DeviceInfo DtuTabletDevice::getDeviceInfo() {
  DeviceInfo d;
  d.id = display_.id;
  d.deviceType = "dtu";
  d.capability = getCapability();
  d.information = getInformation();
  d.width = display_.width;
  d.height = display_.height;
  d.connected = connected_;
  return d;
}

TabletCapability DtuTabletDevice::getCapability() {
  // Both size pairs carry the display's pixel size, so scaling from one to the other has a factor
  // of 1.
  return TabletCapability{display_.width, display_.height, display_.width, display_.height, 1024, true};
}

TabletInformation DtuTabletDevice::getInformation() {
  return TabletInformation{display_.model, "", display_.serialNumber, "dtu", "USB"};
}

// Does nothing without a core or a window, so callers need no check of their own. PostMessage
// doesn't wait: the window acts on the request after the caller has gone on.
void DtuTabletDevice::post(unsigned message) {
  if (!core_) return;
  if (win::HWND w = core_->window.load()) win::PostMessage(w, message, 0, 0);
}

// Opens no window; it sets the flag and tells the sink. A second call raises deviceConnected
// again.
bool DtuTabletDevice::connect() {
  connected_ = true;
  logDevice(LogLevel::Info, "Conectada DTU " + logSafe(display_.id) + " (" + logSafe(display_.name) + ")");
  capture_.raiseForDevice(DeviceEventKind::deviceConnected, display_.id);
  return true;
}

bool DtuTabletDevice::disconnect() {
  if (!connected_) return true;
  connected_ = false;
  // The window goes before the event is raised, so a sink that reacts to deviceDisconnected finds
  // no core. A later ensureCore() builds a new one.
  if (core_) {
    core_->close();
    core_.reset();
  }
  logDevice(LogLevel::Info, "Desconectada DTU " + logSafe(display_.id));
  capture_.raiseForDevice(DeviceEventKind::deviceDisconnected, display_.id);
  return true;
}

// Builds the core in a local pointer and hands it to core_ only once its window exists, so a
// failed attempt leaves core_ empty and the next call tries afresh. A core already held is reused,
// and the result tells whether its window is still there.
bool DtuTabletDevice::ensureCore() {
  if (!core_) {
    auto core = std::make_unique<WacomDtuCore>();
    if (!core->window.load() && !core->uiThread.joinable()) {
      // Each side falls back separately: a display of 0 x 1200 opens a window of 1920 x 1200.
      const int32_t w = display_.width < 1 ? 1920 : display_.width;
      const int32_t h = display_.height < 1 ? 1080 : display_.height;
      core->open(display_.left, display_.top, w, h);
    }
    // exchange() returns the old value, so this window is counted once even if the flag was
    // already set elsewhere.
    if (core->window.load() && !core->signingWindowOpen.exchange(true)) onDtuSigningWindowOpened();
    if (!core->window.load()) return false;  // the core's destructor takes a late window down
    {
      std::lock_guard lk(core->callbackMutex);
      core->penCallback = [this](int x, int y, int p, bool down, uint64_t t) { onPenSample(x, y, p, down, t); };
      core->buttonCallback = [this](const std::string& name) { onScreenButton(name); };
      core->signatureModeCallback = [this](bool active) { onSignatureMode(active); };
    }
    core_ = std::move(core);
  }
  return core_ && core_->window.load();
}

// Unlike startCapture(), this builds no core: without one the result is false.
bool DtuTabletDevice::clearScreen() {
  if (!core_) return false;
  post(dtumsg::kClearScreen);
  return true;
}

bool DtuTabletDevice::setDisplayPDF(const SetDisplayPdfRequest& request) {
  if (!ensureCore()) {
    logDevice(LogLevel::Warn, "No se pudo crear el núcleo del DTU para el PDF");
    return false;
  }
  const std::string bytes = base64Decode(request.pdfData);
  if (bytes.empty()) {
    logDevice(LogLevel::Warn, "PDF vacío o base64 inválido en setDisplayPDF");
    return false;
  }
  // The window loads the document later, out of the page's sight: what it
  // could not open must fail here.
  if (const uint32_t code = engineRefusal(bytes)) {
    logDevice(LogLevel::Warn, "El motor PDF no pudo abrir el documento de setDisplayPDF (código " +
                                  std::to_string(code) + ")");
    return false;
  }
  std::vector<OvlButton> buttons = request.ovlButtons;
  win::HWND w = core_->window.load();
  // The window is read again because it may have closed during the trial load.
  if (!w) return false;
  {
    // The four pending values change under one lock, so a reader holding the same mutex can't pair
    // a new document with an old overlay. The message is posted after the lock is released, when
    // the data is complete.
    std::lock_guard lk(core_->dataMutex);
    core_->pendingPdf.assign(bytes.begin(), bytes.end());
    core_->pendingOvlImage = request.ovlImageData;
    const HandwritingArea& a = request.ovlSignatureArea;
    core_->pendingOvlArea = DtuRect{a.x, a.y, a.width, a.height};
    core_->pendingOvlButtons = std::move(buttons);
  }
  win::PostMessage(w, dtumsg::kLoadPdf, 0, 0);
  return true;
}

// Raises no event itself: captureStarted follows from onSignatureMode() when the window reports
// that signing is active.
bool DtuTabletDevice::startCapture() {
  if (!ensureCore()) return false;
  capture_.clearPoints();
  post(dtumsg::kStartSignature);
  logDevice(LogLevel::Info, "Captura de firma iniciada en " + logSafe(display_.id));
  return true;
}

// Keeps the points, so getPoints() still returns them, and raises its event even when there is no
// window.
bool DtuTabletDevice::stopCapture() {
  post(dtumsg::kStopSignature);
  capture_.raiseWithReason(DeviceEventKind::captureStopped, "stopped");
  return true;
}

bool DtuTabletDevice::confirmSignature() {
  // Copied before the first event: a sink that answers one of them by restarting would otherwise
  // empty the signature about to be reported.
  const std::vector<PenPoint> copy = capture_.points();
  DeviceEvent b;
  b.kind = DeviceEventKind::buttonPressed;
  b.button = "ok";
  b.action = "pressed";
  capture_.raise(std::move(b));
  capture_.raiseWithReason(DeviceEventKind::captureStopped, "confirmed");
  DeviceEvent o;
  o.kind = DeviceEventKind::signatureObtained;
  o.points = copy;
  capture_.raise(std::move(o));
  capture_.raise(DeviceEventKind::signatureCaptured);
  post(dtumsg::kConfirm);
  logDevice(LogLevel::Info, "Firma confirmada (" + std::to_string(copy.size()) + " puntos)");
  return true;
}

// The points go before the events, so a sink that reads them while handling the cancel finds none.
bool DtuTabletDevice::cancelSignature() {
  capture_.clearPoints();
  DeviceEvent b;
  b.kind = DeviceEventKind::buttonPressed;
  b.button = "cancel";
  b.action = "pressed";
  capture_.raise(std::move(b));
  capture_.raiseWithReason(DeviceEventKind::captureStopped, "cancelled");
  post(dtumsg::kCancel);
  return true;
}

bool DtuTabletDevice::restartSignature() {
  capture_.clearPoints();
  capture_.raise(DeviceEventKind::signatureRestarted);
  post(dtumsg::kRestart);
  return true;
}

std::vector<PenPoint> DtuTabletDevice::getPoints() { return capture_.points(); }

void DtuTabletDevice::setEventSink(IDeviceEventSink* sink) { capture_.setEventSink(sink); }

void DtuTabletDevice::onPenSample(int x, int y, int pressure, bool down, uint64_t time) {
  PenPoint p;
  p.x = x;
  p.y = y;
  p.pressure = pressure;
  p.timestamp = time;
  p.isDown = down;
  capture_.onPenSample(p);
}

void DtuTabletDevice::onScreenButton(const std::string& name) {
  if (name == "ok")
    confirmSignature();
  else if (name == "cancel")
    cancelSignature();
  else if (name == "clear")
    restartSignature();
}

void DtuTabletDevice::onSignatureMode(bool active) {
  // Events are raised on the change to active only: active, active, inactive, active raises the
  // pair twice. Going inactive raises nothing here, since stop, confirm and cancel report the end
  // themselves.
  if (!active) {
    inSignatureMode_ = false;
    return;
  }
  if (inSignatureMode_) return;
  inSignatureMode_ = true;
  capture_.clearPoints();
  capture_.raise(DeviceEventKind::captureStarted);
  capture_.raise(DeviceEventKind::signatureStarted);
}

}  // namespace tavora
