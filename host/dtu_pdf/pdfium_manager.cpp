#include "host/dtu_pdf/pdfium_manager.h"

#include "host/dtu_pdf/dtu_log.h"
#include "host/platform/media/pdf_engine.h"

namespace tavora {

namespace {
using dtu_log::n;
constexpr const char* kCat = dtu_log::kManager;
}  // namespace

PDFiumManager& PDFiumManager::instance() {
  static PDFiumManager manager;
  return manager;
}

void PDFiumManager::initialize() {
  std::lock_guard<std::mutex> lock(mutex);
  const int32_t previous = refCount.fetch_add(1);
  dtu_log::at(LogLevel::Debug, kCat, [&] {
    return "PDFium initialize() llamado - RefCount: " + n(previous) + " -> " + n(previous + 1);
  });
  if (previous == 0) {
    dtu_log::at(LogLevel::Debug, kCat, [] { return std::string("Inicializando PDFium por primera vez"); });
    pdf_engine::initLibrary();
    initialized.store(true);
    dtu_log::at(LogLevel::Debug, kCat, [] { return std::string("PDFium inicializado exitosamente"); });
  } else {
    dtu_log::at(LogLevel::Debug, kCat,
                [] { return std::string("PDFium ya estaba inicializado, incrementando contador de referencias"); });
  }
}

void PDFiumManager::cleanup() {
  std::lock_guard<std::mutex> lock(mutex);
  const int32_t current = refCount.load();
  if (current <= 0) {
    dtu_log::at(LogLevel::Warn, kCat,
                [&] { return "cleanup() llamado pero refCount ya es 0 o negativo: " + n(current); });
    return;
  }
  refCount.fetch_sub(1);
  const int32_t remaining = current - 1;
  dtu_log::at(LogLevel::Debug, kCat,
              [&] { return "PDFium cleanup() llamado - RefCount: " + n(current) + " -> " + n(remaining); });
  if (remaining == 0) {
    dtu_log::at(LogLevel::Debug, kCat,
                [] { return std::string("Ultima referencia a PDFium, destruyendo biblioteca"); });
    pdf_engine::destroyLibrary();
    initialized.store(false);
    dtu_log::at(LogLevel::Debug, kCat, [] { return std::string("PDFium destruido exitosamente"); });
  } else {
    dtu_log::at(LogLevel::Debug, kCat,
                [&] { return "Aún quedan " + n(remaining) + " referencias a PDFium"; });
  }
}

// At exit a DTU window thread may still be rendering with its reference,
// so the engine is left to the end of the process rather than pulled away
// from under it.
PDFiumManager::~PDFiumManager() {
  if (!initialized.load()) return;
  dtu_log::at(LogLevel::Warn, kCat, [&] {
    return "PDFiumManager destructor: " + n(refCount.load()) +
           " referencias activas, PDFium no se destruye con vistas abiertas";
  });
}

}  // namespace tavora
