/*
 * Exercises four parts of the host from the command line: the certificate listing, the data
 * directory, the log and the event sink. Each run stands alone, prints what it saw and returns the
 * process exit code. The certificate and event runs give 0 whatever they print, so their output
 * has to be read; the directory and logging runs can also give 1.
 */
#include "host/selftests.h"

#include <cstdio>

#include "host/data_dir.h"
#include "host/hostlog.h"
#include "host/native_logger.h"
#include "host/server/pdf_signer_adapter.h"
#include "host/server/ws_event_sink.h"

namespace tavora {

namespace {
void line(const std::string& text) {
  // Flushed line by line, so what was printed is already out if a later step crashes or the output
  // goes to a pipe.
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}
}  // namespace

int RunCertsSelfTest() {
  PdfSignerAdapter signer;
  const std::vector<CertificateInfo> certs = signer.getAvailableCertificates();
  line("[selftest-certs] Certificados vigentes encontrados: " + std::to_string(certs.size()));
  for (const auto& c : certs) line("  - subject=" + c.subject + " | thumbprint=" + c.fingerprint);
  return 0;
}

int RunDataDirSelfTest(const std::string& directory) {
  // Widened byte by byte, as the option's text is taken as ASCII.
  std::wstring wide;
  // Going through unsigned char turns byte 0xE9 into 0x00E9; a signed char would be sign-extended
  // into a different character.
  for (unsigned char c : directory) wide.push_back(static_cast<wchar_t>(c));
  std::string message;
  const DataDirResult r = ensureDataDirectory(wide, message);
  const char* name = r == DataDirResult::Created ? "Created" : r == DataDirResult::AlreadyExists ? "AlreadyExists" : "Failed";
  line("[selftest-datadir] " + directory + " -> " + name + " (" + message + ")");
  // A directory that is already there counts as success, so the same test can be repeated.
  return r == DataDirResult::Created || r == DataDirResult::AlreadyExists ? 0 : 1;
}

int RunLoggingSelfTest() {
  if (!hostlog::init()) {
    // With no log to write to, the failure goes to stderr.
    std::fprintf(stderr, "[selftest-logging] No se pudo inicializar el logger en %s\n", hostlog::logDirectory().c_str());
    std::fflush(stderr);
    return 1;
  }
  line("[selftest-logging] Directorio de logs: " + hostlog::logDirectory());
  hostlog::write("INFO", "SelfTest", "Linea de prueba directa 1");
  // Installed before the core's logger is first used below, so that its message finds the host's
  // log.
  hostlog::installAsNativeSink();
  NativeLogger::instance().log(LogLevel::Info, "Mensaje via NativeLogger del nucleo", "CoreTest");
  // Delivers the queued core message before the second direct line is written, which keeps the
  // three in order.
  NativeLogger::instance().flush();
  hostlog::write("INFO", "SelfTest", "Linea de prueba directa 2");
  line("[selftest-logging] Escritas lineas de prueba (directas + via nucleo).");
  return 0;
}

int RunEventSinkSelfTest() {
  WsEventSink sink;
  // Stands in for the WebSocket: the JSON is printed instead of sent.
  sink.emit = [](const std::string& text) { line("  " + text); };
  line("[selftest-eventsink] JSON del Contrato_WebSocket por tipo de evento:");
  using K = DeviceEventKind;
  auto raise = [&sink](K kind, const char* type, auto&& fill) {
    // A fresh event each time, so no member set for one kind leaks into the next one's JSON.
    DeviceEvent e;
    e.kind = kind;
    e.deviceType = type;
    fill(e);
    sink.onEvent(e);
  };
  auto none = [](DeviceEvent&) {};
  raise(K::penData, "dtu", [](DeviceEvent& e) { e.point = {1024.0, 768.0, 512, 1710000000000ull, true}; });
  raise(K::buttonPressed, "dtu", [](DeviceEvent& e) {
    e.button = "ok";
    e.action = "pressed";
  });
  raise(K::captureStarted, "signotec", none);
  raise(K::captureStopped, "signotec", [](DeviceEvent& e) { e.reason = "cancelled"; });
  raise(K::signatureRestarted, "dtu", none);
  raise(K::signatureAccepted, "dtu", [](DeviceEvent& e) {
    e.points = {{10.0, 20.0, 300, 1710000000001ull, true}, {11.0, 21.0, 305, 1710000000002ull, true}};
  });
  raise(K::signatureCancelled, "dtu", none);
  raise(K::requestDisconnect, "signotec", [](DeviceEvent& e) { e.reason = "usb-removed"; });
  raise(K::deviceConnected, "dtu", [](DeviceEvent& e) { e.deviceId = "dtu_0"; });
  raise(K::deviceDisconnected, "dtu", [](DeviceEvent& e) { e.deviceId = "dtu_0"; });
  return 0;
}

}  // namespace tavora
