#pragma once
// The process-wide holder of the PDF engine: each DTU view takes one
// reference while it lives; the engine starts with the first reference and
// stops with the last. Shared by the views of every DTU window thread.

#include <atomic>
#include <cstdint>
#include <mutex>

namespace tavora {

class PDFiumManager {
 public:
  static PDFiumManager& instance();

  void initialize();
  void cleanup();
  bool isInitialized() const { return initialized.load(); }
  int32_t referenceCount() const { return refCount.load(); }

  PDFiumManager(const PDFiumManager&) = delete;
  PDFiumManager& operator=(const PDFiumManager&) = delete;
  ~PDFiumManager();

 private:
  PDFiumManager() = default;

  std::atomic<int32_t> refCount{0};
  std::atomic<bool> initialized{false};
  std::mutex mutex;
};

}  // namespace tavora
