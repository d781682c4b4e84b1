/*
 * Drives one signature pad: lists the pads, connects to one, forwards its pen samples to a
 * callback and sends it images and display settings. connect opens a report queue and starts a
 * thread that feeds each report to PenDataReportHandler, which marks strokes and calls the owner's
 * pen callback. Calls to the pad need a prior connect; without one they log and return a failure
 * value. Exceptions from the pad are caught and logged here, so callers see only return values.
 * The tablet's mutex guards its interface, which the event thread and the calling threads share,
 * and disconnect joins that thread before it releases the tablet.
 */
#include "host/devices/stu/wacom_tablet_sdk.h"

#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <optional>
#include <cstdio>
#include <stdexcept>

#include "host/devices/stu/stu_enumeration.h"
#include "host/devices/stu/stu_image.h"
#include "host/native_logger.h"
#include "host/platform/thread_tuning.h"
#include "host/string_util.h"

namespace tavora {

namespace stu = WacomGSS::STU;

namespace {

const char* const kCategory = "Wacom";

void logAt(LogLevel level, const std::string& message) { NativeLogger::instance().log(level, message, kCategory); }
// The caller has already built the text by now, so the level test spares only the call into the
// logger.
void logDebug(const std::string& m) {
  if (NativeLogger::instance().isEnabled(LogLevel::Debug)) logAt(LogLevel::Debug, m);
}
void logInfo(const std::string& m) { logAt(LogLevel::Info, m); }
void logError(const std::string& m) { logAt(LogLevel::Error, m); }

std::string hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%x", v);
  return b;
}

std::string entryId(uint16_t vendor, uint16_t product, uint16_t release) {
  char b[32];
  std::snprintf(b, sizeof b, "%04x:%04x:%04x", vendor, product, release);
  return b;
}

// Pads of one model and release share vendor, product and release. The
// first present keeps the plain id; one that appears while its id is listed
// gets "#2", "#3"... (the lowest number free). A pad keeps its id, by its
// HID path, until it is gone from a listing, so unplugging the first never
// renames the others. Another set of ports starts afresh.
std::vector<std::string> padIds(const std::vector<stu::UsbDevice>& devices) {
  // The base id is kept beside the full one so that a different model turning up on a known path
  // is noticed and given a new id.
  struct Known {
    std::string base, id;
  };
  // The table outlives the call and is shared by every listing and connect in the process, hence
  // the lock.
  static std::mutex mutex;
  static std::map<std::string, Known> byPath;
  static const void* ports = nullptr;
  std::lock_guard lock(mutex);
  // Paths from one set of ports mean nothing in another, so a change of the object's address drops
  // all that was remembered.
  if (ports != &tavora::platform::stuPorts()) {
    byPath.clear();
    ports = &tavora::platform::stuPorts();
  }
  std::set<std::string> present;
  for (const stu::UsbDevice& d : devices) present.insert(d.fileName);
  // Pads that are gone are forgotten before the taken ids are gathered, which frees their numbers
  // for newcomers in this same call.
  std::erase_if(byPath, [&](const auto& entry) { return present.count(entry.first) == 0; });
  std::set<std::string> taken;
  // Ids of pads still present are reserved before any new one is handed out. Otherwise a newcomer
  // early in the list could take the id of a known pad listed after it.
  for (const auto& [path, known] : byPath) taken.insert(known.id);
  std::vector<std::string> out;
  for (const stu::UsbDevice& d : devices) {
    const std::string base = entryId(d.idVendor, d.idProduct, d.bcdDevice);
    auto it = byPath.find(d.fileName);
    if (it == byPath.end() || it->second.base != base) {
      // The same path now shows another vendor, product or release, so its old id is released
      // before a new one is sought.
      if (it != byPath.end()) taken.erase(it->second.id);
      std::string id = base;
      // Tries the plain id, then "#2", "#3" and so on. With equal pads A and B, A gets the plain
      // id and B "#2"; if A leaves and C arrives, B stays "#2" and C gets the plain id.
      for (int n = 2; taken.count(id) != 0; ++n) id = base + "#" + std::to_string(n);
      taken.insert(id);
      it = byPath.insert_or_assign(d.fileName, Known{base, id}).first;
    }
    // One id is pushed per device in the order given, so callers may pair both vectors by index.
    out.push_back(it->second.id);
  }
  return out;
}

// Two lowercase digits per byte, with leading zeros kept: 0x0A becomes "0a". The buffer has room
// for those two and the terminator.
std::string hexDigest(const uint8_t* d, size_t n) {
  std::string out;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", d[i]);
    out += b;
  }
  return out;
}

std::array<uint8_t, 16> md5(const std::vector<uint8_t>& data) {
  std::array<uint8_t, 16> out{};
  unsigned len = 0;
  // A digest of any length other than 16 bytes counts as a failure too, so the returned array is
  // always completely filled.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr) != 1 || len != out.size())
    throw std::runtime_error("Error en EVP_Digest (MD5)");
  return out;
}

// The steady clock keeps the measured times right even if the system time is changed meanwhile.
long long millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// --- pen data -------------------------------------------------------------

void PenDataReportHandler::onPenData(const stu::Protocol::PenData& d) {
  // The last three values are only placeholders here; filterPenSample sets the stroke number and
  // the new-stroke mark.
  filterPenSample({d.x, d.y, d.pressure, d.penFlag != 0, 0, 0, false});
}

void PenDataReportHandler::onPenDataOption(const stu::Protocol::PenDataOption& d) {
  filterPenSample({d.x, d.y, d.pressure, d.penFlag != 0, 0, 0, false});
}

// Unlike the other two kinds, this one has a time count to pass on; its sequence number is not
// forwarded.
void PenDataReportHandler::onPenDataTimeCountSequence(const stu::Protocol::PenDataTimeCountSequence& d) {
  filterPenSample({d.x, d.y, d.pressure, d.penFlag != 0, d.timeCount, 0, false});
}

// Turns raw samples into strokes, comparing each with the last one forwarded. After a lifted pen,
// down samples with pressures 120, 80 and 0 and then an up sample give: a new stroke, its
// continuation, a sample changed to up, and nothing, because that lift was already reported.
void PenDataReportHandler::filterPenSample(PenData s) {
  if (owner_ == nullptr || !owner_->penCallback_) return;
  bool newStroke = false;
  if (s.down) {
    if (s.pressure > 0) {
      // More than 500 units on either axis between two down samples counts as a jump: from x 1000,
      // x 1500 continues the stroke and x 1501 starts another. The operands are promoted to int,
      // so the difference can't wrap.
      const auto far = [](uint16_t a, uint16_t b) { return (a > b ? a - b : b - a) > 500; };
      if (!lastDown_) {
        // Pressure above zero is required to start a stroke, so mere contact without pressure does
        // not raise the count.
        newStroke = true;
      } else if (lastX_ != 0 && lastY_ != 0 && (far(s.x, lastX_) || far(s.y, lastY_))) {
        newStroke = true;
      }
    }
    if (newStroke) {
      ++strokeCount_;
      penUpSeen_ = false;
    }
  } else {
    // The first up sample after a down one is let through so that the callback sees the lift; the
    // up samples that follow it are dropped.
    if (lastDown_) {
      penUpSeen_ = true;
    } else if (penUpSeen_) {
      return;
    }
  }
  // Pressure falling to zero during a stroke is taken as the lift, even though the flag still says
  // down. Setting penUpSeen_ keeps the real up sample from being reported as a second lift.
  if (s.down && s.pressure == 0 && lastDown_ && lastPressure_ > 0) {
    s.down = false;
    penUpSeen_ = true;
  }
  // Values above 30000 are discarded before the last position is stored, so the next jump is still
  // measured from a point that was forwarded.
  if (s.x > 30000 || s.y > 30000 || s.pressure > 30000) return;
  s.newStroke = newStroke;
  s.strokeNumber = strokeCount_;
  lastDown_ = s.down;
  lastX_ = s.x;
  lastY_ = s.y;
  lastPressure_ = s.pressure;
  // The callback gets a pointer to a local sample that dies on return, so it must copy whatever it
  // wants to keep. It runs on the thread that handles the report.
  owner_->penCallback_(&s);
}

// --- the wrapper --------------------------------------------------------------

WacomTabletSDK::WacomTabletSDK(std::string deviceId) : deviceId_(std::move(deviceId)) {}

WacomTabletSDK::~WacomTabletSDK() {
  try {
    disconnect();
  } catch (const std::exception& e) {
    logError(std::string("Excepción en destructor: ") + e.what());
  } catch (...) {
  }
  // The thread is still joinable here if disconnect failed before its join. It must end before the
  // members it uses go away, and destroying a joinable std::thread would terminate the program.
  if (eventThread_.joinable()) {
    stopEvents_ = true;
    eventThread_.join();
  }
  reportHandler_.reset();
  penCallback_ = nullptr;
  tablet_.reset();
}

// Ids without a case still give a usable name with the number in it, such as "STU-Unknown(0x00a7)"
// for 0xA7.
std::string WacomTabletSDK::modelForProduct(uint16_t productId) {
  switch (productId) {
    case 0xA1: return "STU-500";
    case 0xA2: return "STU-300";
    case 0xA3: return "STU-520";
    case 0xA4: return "STU-430";
    case 0xA5: return "STU-530";
    case 0xA6: return "STU-430V";
    case 0xA8: return "STU-540";
    case 0xA9: return "STU-541";
    default: {
      char b[32];
      std::snprintf(b, sizeof b, "STU-Unknown(0x%04x)", productId);
      return b;
    }
  }
}

// The ids returned here are what connect compares with deviceId_, since both go through padIds. If
// the listing fails, the result is an empty list and a log entry.
std::vector<StuListEntry> WacomTabletSDK::listDevices() {
  std::vector<StuListEntry> out;
  try {
    const std::vector<stu::UsbDevice> devices = stu::getUsbDevices();
    const std::vector<std::string> ids = padIds(devices);
    for (size_t i = 0; i < devices.size(); ++i) {
      const std::string model = modelForProduct(devices[i].idProduct);
      out.push_back({ids[i], model, model});
    }
  } catch (const std::exception& e) {
    logError(std::string("Error al obtener dispositivos conectados: ") + e.what());
  }
  return out;
}

// Every failure is logged and returns false. A repeated connect needs a disconnect first, even
// after the pad was removed, because assigning over a std::thread that was not joined terminates
// the program.
bool WacomTabletSDK::connect() {
  try {
    const std::vector<stu::UsbDevice> devices = stu::getUsbDevices();
    if (devices.empty()) {
      logError("No se encontraron dispositivos USB");
      return false;
    }
    logDebug("Encontrados " + std::to_string(devices.size()) + " dispositivos USB");
    const std::vector<std::string> ids = padIds(devices);
    // Points into devices, which must therefore stay unchanged until the interface is connected.
    const stu::UsbDevice* chosen = nullptr;
    for (size_t i = 0; i < devices.size(); ++i) {
      const stu::UsbDevice& d = devices[i];
      logDebug("Dispositivo encontrado - Vendor: 0x" + hex(d.idVendor) + ", Product: 0x" + hex(d.idProduct));
      if (deviceId_ == "auto") {
        chosen = &d;  // the last one listed
      } else if (ids[i] == deviceId_) {
        chosen = &d;
        break;
      }
    }
    if (chosen == nullptr) {
      logError("No se encontró el dispositivo especificado");
      return false;
    }
    auto intf = std::make_unique<stu::UsbInterface>();
    logDebug("Conectando con bloqueo exclusivo desactivado");
    if (std::error_code ec = intf->connect(chosen->suspended, chosen->fileName, chosen->bulkFileName)) {
      logError("No se pudo conectar con el dispositivo (exclusiveLock=false). Error: " + ec.message());
      return false;
    }
    tablet_ = std::make_unique<stu::Tablet>(std::move(intf));
    if (!tablet_->isConnected()) {
      logError("La tableta no está conectada después de la inicialización");
      tablet_.reset();
      return false;
    }
    // Model and limits are read only for the log, so a failure here does not undo the connection.
    try {
      const stu::Protocol::Information info = tablet_->getInformation();
      logDebug(std::string("Información de la tableta - Modelo: ") + logSafe(info.modelName));
      const stu::Protocol::Capability cap = tablet_->getCapability();
      logDebug("Capacidades - Ancho: " + std::to_string(cap.tabletMaxX) + ", Alto: " + std::to_string(cap.tabletMaxY) +
               ", Presión máx: " + std::to_string(cap.tabletMaxPressure));
    } catch (const std::exception& e) {
      logDebug(std::string("No se pudo obtener información de la tableta: ") + e.what());
    }
    configurePenDataOptionMode();
    // Handler and stop flag are set before the thread starts, since the thread reads both from its
    // first round on. The flag is still true from an earlier disconnect.
    reportHandler_ = std::make_unique<PenDataReportHandler>(this);
    stopEvents_ = false;
    // The queue opens before the thread runs, so no report that arrives
    // after connect returns is lost.
    std::shared_ptr<stu::Interface::QueueRegistration> queue;
    {
      std::lock_guard lock(tablet_->mutex());
      queue = std::make_shared<stu::Interface::QueueRegistration>(tablet_->getInterface()->openQueue());
    }
    // The registration moves into the thread, which gives it up when its loop ends.
    eventThread_ = std::thread([this, queue]() mutable { eventThread(std::move(queue)); });
    connected_ = true;
    return true;
  } catch (const std::exception& e) {
    logError(std::string("Excepción durante la conexión: ") + e.what());
    tablet_.reset();
    connected_ = false;
    return false;
  }
}

// The order matters: stop and join the event thread, switch inking off while the pad still
// answers, then close the interface and free the tablet. The thread uses tablet_ without owning
// it, so freeing it before the join would leave the thread with a dangling pointer. Calling this
// without a connection is harmless.
void WacomTabletSDK::disconnect() {
  try {
    if (eventThread_.joinable()) {
      stopEvents_ = true;
      if (tablet_) {
        std::lock_guard lock(tablet_->mutex());
        // Wakes a thread that waits on its queue, so that the join need not sit out the rest of
        // the wait.
        if (stu::Interface* i = tablet_->getInterface()) i->wakeAll();
      }
      eventThread_.join();
    }
    if (tablet_ && tablet_->isConnected()) {
      try {
        tablet_->setInkingMode(0);
      } catch (const std::exception& e) {
        // A pad that no longer answers must not keep the rest of the teardown from running.
        logDebug(std::string("Error al limpiar pantalla: ") + e.what());
      }
    }
    if (tablet_) {
      {
        std::lock_guard lock(tablet_->mutex());
        if (stu::Interface* i = tablet_->getInterface()) i->disconnect();
      }
      tablet_.reset();
      logDebug("Tableta desconectada");
    }
    connected_ = false;
  } catch (const std::exception& e) {
    logError(std::string("Excepción durante la desconexión: ") + e.what());
  }
}

// connected_ turns false as soon as the event thread sees the pad removed, while tablet_ lives on
// until disconnect. The null test comes before the call through the pointer.
bool WacomTabletSDK::isConnected() { return connected_ && tablet_ && tablet_->isConnected(); }

// Picks the format that images are encoded in. A failure also gives 0x00, so callers can't tell it
// from a pad for which that is the proper mode.
stu::EncodingMode WacomTabletSDK::computeEncodingMode() {
  if (!isConnected()) {
    logError("Tableta no conectada para calcular encoding mode");
    return 0x00;
  }
  try {
    const uint8_t flag = tablet_->getCapability().encodingFlag;
    const uint16_t product = tablet_->getProductId();
    stu::EncodingMode mode = 0x00;
    // The pad's own flags win over the product table, the highest bit first. Flag 0x0C gives 0x04,
    // and 0x02 alone gives 0x00. The product id counts only when none of the three bits is set.
    if (flag & 0x0E) {
      mode = (flag & 0x08) ? 0x04 : (flag & 0x04) ? 0x02 : 0x00;
    } else if (product == 0xA3) {
      mode = 0x02;
    } else if (product == 0xA5 || product == 0xA8 || product == 0xA9) {
      mode = 0x04;
    }
    // 0x10 is only added to a mode other than 0x00, so 0x04 becomes 0x14 on a pad that supports
    // the write.
    if (mode != 0x00 && tablet_->supportsWrite()) mode |= 0x10;
    logDebug("Encoding mode calculado: " + std::to_string(mode));
    return mode;
  } catch (const std::exception& e) {
    logError(std::string("Error calculando encoding mode: ") + e.what());
    return 0x00;
  }
}

// Never throws for a failed query but returns a text in place of the name, so a caller that
// searches the result for a model simply finds none.
std::string WacomTabletSDK::getModelName() {
  if (!isConnected()) return "Desconocido";
  try {
    return tablet_->getInformation().modelName;
  } catch (const std::exception& e) {
    logError(std::string("Error obteniendo nombre del modelo: ") + e.what());
    return "Error-Modelo";
  }
}

StuCapabilities WacomTabletSDK::getCapabilities() {
  if (!isConnected()) {
    logError("Tableta no conectada");
    return {};
  }
  try {
    const stu::Protocol::Capability c = tablet_->getCapability();
    // The values are given by position, so their order must follow the fields of StuCapabilities.
    return {c.screenWidth, c.screenHeight, c.tabletMaxX, c.tabletMaxY, c.tabletMaxPressure,
            (c.encodingFlag & 0x02) != 0};
  } catch (const std::exception& e) {
    logError(std::string("Error al obtener capacidades: ") + e.what());
    return {};
  }
}

// Filled step by step, so if a later query fails the caller still gets what was read before it.
StuInformation WacomTabletSDK::getInformation() {
  StuInformation out;
  if (!isConnected()) {
    logError("Tableta no conectada");
    return out;
  }
  try {
    const stu::Protocol::Information info = tablet_->getInformation();
    out.modelName = info.modelName;
    try {
      out.serialNumber = getSerialNumber();
    } catch (const std::exception& e) {
      logError(std::string("Error al obtener número de serie para GetInformation: ") + e.what());
      out.serialNumber = "NO-DISPONIBLE";
    }
    out.firmwareMajor = info.firmwareMajorVersion;
    out.firmwareMinor = info.firmwareMinorVersion;
    // Joined from the two numbers, so major 2 and minor 5 read "2.5".
    out.firmwareVersion = std::to_string(out.firmwareMajor) + "." + std::to_string(out.firmwareMinor);
  } catch (const std::exception& e) {
    logError(std::string("Error al obtener información: ") + e.what());
  }
  return out;
}

// Failures come back as text: empty when not connected, "UNKNOWN" when the pad offers neither id,
// "ERROR" when a query throws. Callers that store the serial have to tell these from a real one.
std::string WacomTabletSDK::getSerialNumber() {
  if (!isConnected()) {
    logError("Tableta no conectada");
    return {};
  }
  try {
    if (tablet_->isSupported(stu::ReportId::Uid2)) {
      const std::string uid2 = tablet_->getUid2();
      // An empty Uid2 is not accepted as an answer; the numeric Uid is tried next.
      if (!uid2.empty()) {
        logDebug("Número de serie obtenido (UID2): " + logSafe(uid2));
        return uid2;
      }
    }
    if (!tablet_->isSupported(stu::ReportId::Uid)) {
      logDebug("No se pudo obtener número de serie");
      return "UNKNOWN";
    }
    const std::string uid = std::to_string(tablet_->getUid());
    logDebug("Número de serie obtenido (UID): " + uid);
    return uid;
  } catch (const std::exception& e) {
    logError(std::string("Error al obtener número de serie: ") + e.what());
    return "ERROR";
  }
}

// Answers by trying: beyond the model and the report list, the pad has to answer a hash query
// without an error. Any exception counts as no.
bool WacomTabletSDK::supportsRomImages() {
  if (!isConnected()) return false;
  std::string model;
  try {
    // The result is not needed; a pad that fails to answer throws here and ends the check.
    tablet_->getCapability();
    model = getModelName();
  } catch (const std::exception& e) {
    logError(std::string("Error verificando soporte ROM: ") + e.what());
    return false;
  }
  // The name is searched as a substring, so "STU-430" rules out the STU-430V as well.
  if (model.find("STU-430") != std::string::npos || model.find("STU-300") != std::string::npos) return false;
  try {
    std::lock_guard lock(tablet_->mutex());
    if (!tablet_->isSupported(stu::ReportId::RomImageHash)) return false;
    tablet_->getRomImageHash();
    return true;
  } catch (...) {
    return false;
  }
}

// --- pen data option mode and the event thread ------------------------------------

void WacomTabletSDK::configurePenDataOptionMode() {
  try {
    if (!tablet_->isSupported(stu::ReportId::PenDataOptionMode)) {
      logDebug("PenDataOptionMode no soportado");
      return;
    }
    uint8_t mode = 0;
    // Product 0xA3 gets mode 1 and the four listed after it mode 3. For other ids the mode stays 0
    // and is still sent.
    switch (tablet_->getProductId()) {
      case 0xA3: mode = 1; break;
      case 0xA4:
      case 0xA5:
      case 0xA6:
      case 0xA8: mode = 3; break;
      default: logDebug("Producto desconocido, usando modo None"); break;
    }
    tablet_->setPenDataOptionMode(mode);
  } catch (const std::exception& e) {
    logError(std::string("Error al configurar modo de datos de lápiz: ") + e.what());
  }
}

// Runs until it is told to stop, the interface is gone or the pad is removed. The stop flag is
// checked once per round, and a round waits at most 100 ms for a report.
void WacomTabletSDK::eventThread(std::shared_ptr<stu::Interface::QueueRegistration> reg) {
  tavora::platform::nameCurrentThread("StuPenEvents");
  try {
    for (;;) {
      if (stopEvents_ || !tablet_) break;
      {
        // The lock covers only the state check. Held during the wait below, it would block the
        // other threads' calls that need this mutex for up to 100 ms each round.
        std::lock_guard lock(tablet_->mutex());
        stu::Interface* i = tablet_->getInterface();
        if (i == nullptr || !i->isConnected()) break;
      }
      try {
        WacomGSS::Report report;
        if (!reg->queue().tryPopUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(100), report))
          continue;
        // An exception thrown by the pen callback comes out here and costs the rest of this
        // report; the loop goes on with the next one.
        if (reportHandler_) reportHandler_->handleReport(report);
      } catch (const stu::Interface::device_removed_error&) {
        logDebug("Dispositivo desconectado");
        // The flag is cleared before the callback runs, so isConnected already answers false
        // inside it. The callback runs on this thread, which therefore can't be joined from there.
        connected_ = false;
        if (removedCallback_) removedCallback_();
        break;
      } catch (const std::exception& e) {
        logError(std::string("Error en procesamiento de eventos: ") + e.what());
        // The pause keeps an error that repeats at once from spinning the loop and flooding the
        // log.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  } catch (const std::exception& e) {
    logError(std::string("Error fatal en hilo de eventos: ") + e.what());
  }
  reg.reset();
}

// The event thread reads both callbacks without a lock, so they are to be set before connect or
// after disconnect, not while it runs.
void WacomTabletSDK::setPenDataCallback(PenDataCallback callback) { penCallback_ = std::move(callback); }
void WacomTabletSDK::setRemovedCallback(RemovedCallback callback) { removedCallback_ = std::move(callback); }

bool WacomTabletSDK::startCapture(uint32_t sessionId) {
  if (!isConnected()) {
    logError("Tableta no conectada");
    return false;
  }
  try {
    tablet_->startCapture(sessionId);
  } catch (const std::exception& e) {
    logError(std::string("Error al iniciar captura: ") + e.what());
  }
  return false;
}

bool WacomTabletSDK::endCapture() {
  if (!isConnected()) {
    logError("Tableta no conectada");
    return false;
  }
  try {
    tablet_->endCapture();
    return true;
  } catch (const std::exception& e) {
    logError(std::string("Error al finalizar captura: ") + e.what());
    return false;
  }
}

// --- images and display settings ----------------------------------------------------

bool WacomTabletSDK::writeImage(const uint8_t* data, size_t size) {
  if (!isConnected()) {
    logError("Tableta no conectada");
    return false;
  }
  return writeImagePlain(data, size);
}

// Expects a connected pad, which both callers have checked, because tablet_ is used without a
// test.
bool WacomTabletSDK::writeImagePlain(const uint8_t* data, size_t size) {
  try {
    // The mode is computed once and used for both encoding and sending, since the pad has to read
    // the bytes in the format they were written in.
    const stu::EncodingMode mode = computeEncodingMode();
    const stu::Protocol::Capability cap = tablet_->getCapability();
    const stu::PixelImage pixels = stu::decodeForPad({data, size}, cap.screenWidth, cap.screenHeight);
    const std::vector<uint8_t> bytes = stu::encodePixels(pixels, mode);
    const auto start = std::chrono::steady_clock::now();
    tablet_->writeImage(mode, bytes);
    logDebug("Tiempo de escritura: " + std::to_string(millisSince(start)) + " ms");
    return true;
  } catch (const std::exception& e) {
    logError(std::string("Error al escribir imagen: ") + e.what());
    return false;
  }
}

// Width and height are distances from the first column and row to the last, not counts. On a
// screen 800 wide, x 0 and width 799 cover it all: 800 columns are decoded and the rectangle runs
// from 0 to 799. Width 800 is refused.
bool WacomTabletSDK::writeImageArea(const uint8_t* data, size_t size, int32_t x, int32_t y, int32_t width,
                                    int32_t height) {
  if (!isConnected()) {
    logError("Tableta no conectada");
    return false;
  }
  try {
    const stu::EncodingMode mode = computeEncodingMode();
    const stu::Protocol::Capability cap = tablet_->getCapability();
    // The page's rectangle must lie on the screen before anything is
    // narrowed or allocated for it.
    if (x < 0 || y < 0 || width < 0 || height < 0 || int64_t{x} + width >= cap.screenWidth ||
        int64_t{y} + height >= cap.screenHeight)
      throw std::out_of_range("área fuera de la pantalla (" + std::to_string(cap.screenWidth) + "x" +
                              std::to_string(cap.screenHeight) + ")");
    const stu::PixelImage pixels =
        stu::decodeForPad({data, size}, static_cast<uint32_t>(width) + 1, static_cast<uint32_t>(height) + 1);
    const std::vector<uint8_t> bytes = stu::encodePixels(pixels, mode);
    const stu::Protocol::Rectangle area{static_cast<uint16_t>(x), static_cast<uint16_t>(y),
                                        static_cast<uint16_t>(x + width), static_cast<uint16_t>(y + height)};
    const auto start = std::chrono::steady_clock::now();
    tablet_->writeImageArea(mode, area, bytes);
    logDebug("Tiempo de escritura: " + std::to_string(millisSince(start)) + " ms");
    return true;
  } catch (const std::exception& e) {
    logError(std::string("Error al escribir imagen: ") + e.what());
    return false;
  }
}

// Shows an image from the pad's ROM and writes it there only if the stored one differs, which
// spares the transfer for an image used again. Pads without ROM images get a normal write instead,
// with the result of that write returned.
bool WacomTabletSDK::writeImageRom(const uint8_t* data, size_t size) {
  const auto start = std::chrono::steady_clock::now();
  if (!isConnected()) {
    logError("Tableta no conectada");
    return false;
  }
  const auto fallback = [&] {
    logInfo("Tableta " + logSafe(getModelName()) + " no soporta imágenes ROM, usando writeImage normal como fallback");
    return writeImagePlain(data, size);
  };
  if (!supportsRomImages()) return fallback();
  try {
    const stu::EncodingMode mode = computeEncodingMode();
    const stu::Protocol::Capability cap = tablet_->getCapability();
    const stu::PixelImage pixels = stu::decodeForPad({data, size}, cap.screenWidth, cap.screenHeight);
    const std::vector<uint8_t> bytes = stu::encodePixels(pixels, mode);
    bool write = true;
    {
      // One lock spans the hash query, the write and the display, so no other holder of this mutex
      // can change the slot in between. The event thread takes the same mutex each round and so
      // waits too; its reports stay in the queue meanwhile.
      std::lock_guard lock(tablet_->mutex());
      tablet_->setRomImageHash();
      const stu::Protocol::RomImageHash slot = tablet_->getRomImageHash();
      // A result other than zero means the slot holds no image, so there is no hash to compare and
      // the write goes ahead.
      if (slot.result != 0) {
        logDebug("No hay imagen en ROM, escribiendo nueva imagen...");
      } else {
        // The digest covers the encoded bytes, not the source picture, because those are what is
        // stored. The same picture in another encoding mode therefore counts as different.
        const std::array<uint8_t, 16> digest = md5(bytes);
        const std::string romHash = hexDigest(slot.hash.data(), slot.hash.size());
        const std::string imageHash = hexDigest(digest.data(), digest.size());
        logDebug("DEBUG hash en ROM: " + romHash + " hash de imagen: " + imageHash);
        if (slot.hash == digest) {
          logDebug("Imagen ya existe en ROM, usando imagen existente");
          const auto shown = std::chrono::steady_clock::now();
          tablet_->displayRomImage();
          logDebug("Imagen mostrada desde ROM - Tiempo: " + std::to_string(millisSince(shown)) + " ms");
          write = false;
        } else {
          logDebug("Imagen en ROM es diferente, actualizando... hash en ROM: " + romHash +
                   " hash de imagen: " + imageHash);
        }
      }
      if (write) {
        const auto written = std::chrono::steady_clock::now();
        // Writing only fills the ROM; a separate call brings the image to the screen.
        tablet_->writeRomImage(mode, bytes);
        tablet_->displayRomImage();
        logDebug("Imagen escrita en ROM - Tiempo: " + std::to_string(millisSince(written)) + " ms");
      }
      tablet_->setInkingMode(0);
    }
    logDebug("Tiempo total WriteImageRom: " + std::to_string(millisSince(start)) + " ms");
    return true;
  } catch (const std::exception& e) {
    // Lack of support can also show up only during the work, and it is recognised by the text of
    // the exception. The lock has been released by unwinding before the fallback starts its own
    // write.
    const std::string text = e.what();
    if (text.find("not_supported_error") != std::string::npos || text.find("not supported") != std::string::npos)
      return fallback();
    logError("Error al escribir imagen ROM: " + text);
    return false;
  }
}

bool WacomTabletSDK::setInkingMode(bool enabled) {
  if (!isConnected()) {
    logError("Tableta no conectada");
    return false;
  }
  try {
    tablet_->setInkingMode(enabled ? 1 : 0);
    return true;
  } catch (const std::exception& e) {
    logError(std::string("Error al configurar modo de tinta: ") + e.what());
    return false;
  }
}

bool WacomTabletSDK::clearScreen() {
  if (!isConnected()) {
    logError("Tableta no conectada");
    return false;
  }
  try {
    tablet_->clearScreen();
    return true;
  } catch (const std::exception& e) {
    logError(std::string("Error al limpiar pantalla: ") + e.what());
    return false;
  }
}

bool WacomTabletSDK::setHandwritingDisplayArea(int32_t x, int32_t y, int32_t width, int32_t height) {
  if (!isConnected()) {
    logError("Tableta no conectada");
    return false;
  }
  try {
    const stu::Protocol::Capability cap = tablet_->getCapability();
    // x and y are widened before the sum so that large arguments can't overflow, and the test
    // comes before the casts so that no negative or oversized value is narrowed into a
    // valid-looking one.
    if (x < 0 || y < 0 || width < 0 || height < 0 || int64_t{x} + width > cap.screenWidth ||
        int64_t{y} + height > cap.screenHeight)
      throw std::out_of_range("área fuera de la pantalla (" + std::to_string(cap.screenWidth) + "x" +
                              std::to_string(cap.screenHeight) + ")");
    tablet_->setHandwritingDisplayArea({static_cast<uint16_t>(x), static_cast<uint16_t>(y),
                                        static_cast<uint16_t>(x + width), static_cast<uint16_t>(y + height)});
    return true;
  } catch (const std::exception& e) {
    logError(std::string("Error al configurar área de escritura: ") + e.what());
    return false;
  }
}

// False covers both a pad without these settings and a failed call; only the latter and a bad
// width are logged as errors.
bool WacomTabletSDK::setPenColorAndWidth(int32_t width, uint32_t colour) {
  if (!isConnected()) {
    logError("Tableta no conectada");
    return false;
  }
  try {
    tablet_->getCapability();
    std::string model;
    try {
      // A failed query leaves the model empty, which matches none of the names below, so the pad
      // is treated as one without colour.
      model = tablet_->getInformation().modelName;
    } catch (const std::exception& e) {
      logDebug(std::string("No se pudo obtener información del modelo: ") + e.what());
    }
    const bool colourModel = model.find("STU-540") != std::string::npos || model.find("STU-541") != std::string::npos ||
                             model.find("STU-520") != std::string::npos || model.find("STU-530") != std::string::npos;
    if (!colourModel) {
      logDebug("La tableta no soporta configuración de color y grosor del lápiz");
      return false;
    }
    // Checked after the model, so a pad without the feature never complains about the width. The
    // range also makes the cast to eight bits lossless.
    if (width < 1 || width > 100) {
      logError("Grosor de lápiz inválido (debe estar entre 1 y 100): " + std::to_string(width));
      return false;
    }
    // Only the low 24 bits of the colour are sent: 0xFF112233 becomes 0x112233.
    tablet_->setHandwritingThicknessColor(colour & 0xFFFFFF, static_cast<uint8_t>(width));
    return true;
  } catch (const std::exception& e) {
    logError(std::string("Error al configurar color y grosor del lápiz: ") + e.what());
    return false;
  }
}

}  // namespace tavora
