/*
 * Starts the PDF engine for its first user and stops it after the last. The count and the engine
 * call change under one mutex, so a second caller of initialize() waits until the first has
 * finished starting the engine. Each initialize() has to be paired with one cleanup().
 */
#include "host/dtu_pdf/pdfium_manager.h"

#include "host/dtu_pdf/view_log.h"
#include "host/platform/media/pdf_engine.h"

namespace tavora {

namespace {
using view_log::number;
constexpr const char* kCat = view_log::kManager;
}  // namespace

PDFiumManager& PDFiumManager::instance() {
  // Built on the first call; the language makes that safe when several threads arrive together.
  static PDFiumManager manager;
  return manager;
}

void PDFiumManager::initialize() {
  std::lock_guard<std::mutex> lock(mutex);
  // fetch_add returns the count before the addition, so 0 marks the first user.
  const int32_t previous = refCount.fetch_add(1);
  view_log::write(LogLevel::Debug, kCat, [&] {
    return "PDFium initialize() llamado - RefCount: " + number(previous) + " -> " + number(previous + 1);
  });
  if (previous == 0) {
    view_log::write(LogLevel::Debug, kCat, [] { return std::string("Inicializando PDFium por primera vez"); });
    pdf_engine::initLibrary();
    initialized.store(true);
    view_log::write(LogLevel::Debug, kCat, [] { return std::string("PDFium inicializado exitosamente"); });
  } else {
    view_log::write(LogLevel::Debug, kCat,
                    [] { return std::string("PDFium ya estaba inicializado, incrementando contador de referencias"); });
  }
}

void PDFiumManager::cleanup() {
  std::lock_guard<std::mutex> lock(mutex);
  const int32_t current = refCount.load();
  // A surplus call leaves the count alone, so it does not drop below zero and the next
  // initialize() still sees 0 and starts the engine.
  if (current <= 0) {
    view_log::write(LogLevel::Warn, kCat,
                    [&] { return "cleanup() llamado pero refCount ya es 0 o negativo: " + number(current); });
    return;
  }
  refCount.fetch_sub(1);
  const int32_t remaining = current - 1;
  view_log::write(LogLevel::Debug, kCat, [&] {
    return "PDFium cleanup() llamado - RefCount: " + number(current) + " -> " + number(remaining);
  });
  // Going from 2 to 1 keeps the engine running; going from 1 to 0 stops it.
  if (remaining == 0) {
    view_log::write(LogLevel::Debug, kCat,
                    [] { return std::string("Ultima referencia a PDFium, destruyendo biblioteca"); });
    pdf_engine::destroyLibrary();
    initialized.store(false);
    view_log::write(LogLevel::Debug, kCat, [] { return std::string("PDFium destruido exitosamente"); });
  } else {
    view_log::write(LogLevel::Debug, kCat, [&] { return "Aún quedan " + number(remaining) + " referencias a PDFium"; });
  }
}

// At exit a DTU window thread may still be rendering with its reference,
// so the engine is left to the end of the process rather than pulled away
// from under it.
PDFiumManager::~PDFiumManager() {
  // With the engine already stopped there is nothing to report.
  if (!initialized.load()) return;
  view_log::write(LogLevel::Warn, kCat, [&] {
    return "PDFiumManager destructor: " + number(refCount.load()) +
           " referencias activas, PDFium no se destruye con vistas abiertas";
  });
}

}  // namespace tavora
