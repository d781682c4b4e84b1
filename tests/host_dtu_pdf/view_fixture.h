/*
 * Gives each test an initialised WacomDTUPDF over a test host with an offscreen window, and
 * destroys the view in TearDown while the host and the log capture still exist. show() takes a
 * document through to its first page, and the log helpers search what lines() has gathered in
 * seen_, so one line can be asked for repeatedly.
 */
#pragma once
// A view over a test owner with its offscreen window, logs captured.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "dtu_test_host.h"
#include "host/dtu_pdf/wacom_dtu_pdf.h"
#include "host/platform/media/pdf_engine.h"
#include "host_signing/log_capture.h"
#include "support/pdf_builder.h"

namespace dtutest {

inline std::string pdf(int pages, float width = 612, float height = 792) {
  testsupport::SimplePdfOptions o;
  o.pages = pages;
  o.width = width;
  o.height = height;
  return testsupport::simplePdf(o);
}

class ViewTest : public ::testing::Test {
 protected:
  explicit ViewTest(int w = 1920, int h = 1080) : host(w, h) {}

  void SetUp() override {
    view = std::make_unique<tavora::WacomDTUPDF>(&host);
    ASSERT_TRUE(view->Initialize());
  }
  void TearDown() override { view.reset(); }

  // What the DTU window does for a document: surface size, buttons, load,
  // overlay, buttons again, first page.
  bool show(const std::string& bytes, const std::string& overlay = "") {
    view->screenWidth_ = host.window.width();
    view->screenHeight_ = host.window.height();
    view->CreateNavigationButtons();
    if (!view->LoadPDF(bytes)) return false;
    // Comes after the load because loading a different document drops the overlay held before.
    if (!overlay.empty()) view->SetOVLData(overlay);
    view->CreateNavigationButtons();
    return view->RenderPage(1, view->scale(), 0, 0);
  }

  // Every view line so far (a capture hands each line out once).
  const std::vector<std::string>& lines() {
    for (auto& l : logs.texts("DTU_PDF")) seen_.push_back(std::move(l));
    return seen_;
  }
  void forgetLines() {
    // Fetches the lines still waiting in the capture first; otherwise they would turn up in the
    // next search as if new.
    lines();
    seen_.clear();
  }
  bool logged(const std::string& text) {
    const auto& l = lines();
    return std::find(l.begin(), l.end(), text) != l.end();
  }
  bool loggedStartingWith(const std::string& prefix) {
    for (const auto& l : lines())
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
  uint64_t renders() const { return tavora::pdf_engine::counters().renders; }

  const tavora::NavigationButton& button(const std::string& id) {
    for (const auto& b : view->navigationButtons())
      if (b.id == id) return b;
    // Static because the function returns a reference. The failure is recorded but the test goes
    // on, so the caller needs a valid object.
    static tavora::NavigationButton none;
    ADD_FAILURE() << "no button " << id;
    return none;
  }

  hostsigningtest::LogCapture logs{"TRACE"};
  TestDtuHost host;
  std::unique_ptr<tavora::WacomDTUPDF> view;

 private:
  std::vector<std::string> seen_;
};

}  // namespace dtutest
