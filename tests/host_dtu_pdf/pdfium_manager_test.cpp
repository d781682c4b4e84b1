/*
 * Checks that PDFiumManager starts the PDF engine with the first reference and stops it with the
 * last, also when threads compete. The manager is one instance for the whole process, so each test
 * that runs to its end here gives back the references it took. Engine starts and stops are read
 * from running counters and compared as differences from the start of the test.
 */
#include "host/dtu_pdf/pdfium_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "host/platform/media/pdf_engine.h"
#include "host_signing/log_capture.h"

using tavora::PDFiumManager;
namespace pe = tavora::pdf_engine;

namespace {
// Matches a whole line exactly and ignores other lines, so extra log output doesn't break the
// tests.
bool has(const std::vector<std::string>& lines, const std::string& text) {
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}
}  // namespace

TEST(PDFiumManager, FirstReferenceStartsLastStops) {
  auto& m = PDFiumManager::instance();
  // The later checks need a count of 0; a reference left over from an earlier test would make them
  // meaningless.
  ASSERT_FALSE(m.isInitialized());
  hostsigningtest::LogCapture logs("DEBUG");
  const auto start = pe::counters();
  m.initialize();
  m.initialize();
  EXPECT_TRUE(m.isInitialized());
  m.cleanup();
  EXPECT_TRUE(m.isInitialized());
  auto lines = logs.texts("PDFiumManager");
  EXPECT_TRUE(has(lines, "PDFium initialize() llamado - RefCount: 0 -> 1"));
  EXPECT_TRUE(has(lines, "PDFium ya estaba inicializado, incrementando contador de referencias"));
  EXPECT_TRUE(has(lines, "Aún quedan 1 referencias a PDFium"));
  m.cleanup();
  EXPECT_FALSE(m.isInitialized());
  // A second round starts the engine again.
  m.initialize();
  m.cleanup();
  const auto end = pe::counters();
  // Three initialize() calls but only two starts, since the count rose from 0 to 1 twice.
  EXPECT_EQ(2u, end.inits - start.inits);
  EXPECT_EQ(2u, end.destroys - start.destroys);
  lines = logs.texts("PDFiumManager");
  EXPECT_TRUE(has(lines, "Ultima referencia a PDFium, destruyendo biblioteca"));
  EXPECT_TRUE(has(lines, "PDFium destruido exitosamente"));
}

TEST(PDFiumManager, UnbalancedCleanupIsRefused) {
  auto& m = PDFiumManager::instance();
  hostsigningtest::LogCapture logs("DEBUG");
  const auto start = pe::counters();
  m.cleanup();
  // The count must stop at 0. At -1 the next initialize() would only bring it back to 0 and not
  // count as the first reference.
  EXPECT_EQ(0, m.referenceCount());
  EXPECT_FALSE(m.isInitialized());
  EXPECT_EQ(start.destroys, pe::counters().destroys);
  EXPECT_TRUE(has(logs.texts("PDFiumManager"), "cleanup() llamado pero refCount ya es 0 o negativo: 0"));
}

TEST(PDFiumManager, ParallelFirstReferencesStartTheEngineOnce) {
  auto& m = PDFiumManager::instance();
  const auto start = pe::counters();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { m.initialize(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(8, m.referenceCount());
  EXPECT_EQ(1u, pe::counters().inits - start.inits);
  // The threads are already joined, as they must be: destroying a joinable std::thread ends the
  // program.
  threads.clear();
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { m.cleanup(); });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(m.isInitialized());
  EXPECT_EQ(1u, pe::counters().destroys - start.destroys);
}

// At exit with a view still holding the engine, the engine is left alone
// (a DTU window thread could still be drawing with it).
TEST(PDFiumManager, ExitWithAReferenceHeldLeavesTheEngine) {
  // This style runs the test binary anew for the child, so there the manager doesn't exist yet and
  // the engine counters start at 0, whatever ran before in this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The atexit handler replaces the exit code: 0 if the engine was never destroyed, 3 if the
  // manager's destructor stopped it. A 7 would mean that the handler didn't run.
  EXPECT_EXIT(
      {
        // Registered before the manager exists, so it runs after the
        // manager's destructor and reports what that did.
        std::atexit([] { std::_Exit(pe::counters().destroys == 0 ? 0 : 3); });
        PDFiumManager::instance().initialize();
        std::exit(7);
      },
      ::testing::ExitedWithCode(0), "");
}
