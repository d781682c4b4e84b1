// The signotec device over its adapter and the simulated pad library:
// connection, the signature started by the page or by the pad, confirm,
// cancel and restart from either side, the image, removal, and the cases
// where the pad refuses.

#include "host/devices/signotec_tablet_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "host/devices/signotec/signotec_pad_adapter.h"
#include "host/devices/tablet_services.h"
#include "host/hostlog.h"
#include "host/string_util.h"
#include "host_signing/log_capture.h"
#include "support/pdf_builder.h"
#include "support/test_env.h"
#include "tests/support/signotec_sim/signotec_sim.h"

using namespace tavora;
using K = DeviceEventKind;

namespace {

testsupport::SimplePdfOptions pagesOf(int n) {
  testsupport::SimplePdfOptions o;
  o.pages = n;
  return o;
}

class RecordingSink : public IDeviceEventSink {
 public:
  void onEvent(const DeviceEvent& e) override {
    std::lock_guard lock(mutex_);
    events_.push_back(e);
  }
  std::vector<DeviceEvent> take() {
    std::lock_guard lock(mutex_);
    std::vector<DeviceEvent> out;
    out.swap(events_);
    return out;
  }
  static std::vector<K> kinds(const std::vector<DeviceEvent>& events) {
    std::vector<K> out;
    for (const auto& e : events) out.push_back(e.kind);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<DeviceEvent> events_;
};

SignotecDeviceEntry entryFor(int32_t index) {
  SignotecDeviceEntry e;
  e.index = index;
  e.id = "signotec_" + std::to_string(index);
  e.name = e.model = "Signotec Omega";
  e.serialNumber = "OM-1";
  e.type = 23;
  e.width = 1280;
  e.height = 800;
  return e;
}

class SignotecDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.apply();
    hostlog::init();
    lib->addPad({23, L"OM-1", 800, 480, false});
    device_.setEventSink(&sink_);
  }
  std::string hostLog() {
    std::string all;
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(env_.dataDir() / "Logs", ec))
      all += testsupport::readFile(f.path());
    return all;
  }
  bool logged(const std::string& text) { return hostLog().find(text) != std::string::npos; }
  SetDisplayPdfRequest document() {
    SetDisplayPdfRequest r;
    r.pdfData = base64Encode(testsupport::simplePdf(pagesOf(2)));
    r.ovlButtons = {{0, 0, 40, 30, 0}, {50, 0, 40, 30, 1}, {100, 0, 40, 30, 2}};
    return r;
  }
  // A signature written on the pad, then an overlay button.
  void sign(size_t button) {
    lib->pen(300, 200, 400, 10);
    lib->pen(310, 205, 0, 20);
    lib->pressOverlayButton(button);
    lib->waitForEvents();
  }

  testsupport::IsolatedEnv env_;
  signotecsim::ScopedSimPadLibrary lib;
  RecordingSink sink_;
  SignotecTabletDevice device_{entryFor(0)};
};

TEST_F(SignotecDevice, ConnectTakesThePadsRealSizeAndDisconnectClosesAll) {
  EXPECT_EQ(device_.deviceType(), "signotec");
  EXPECT_FALSE(device_.isConnected());
  ASSERT_TRUE(device_.connect());
  EXPECT_TRUE(device_.isConnected());
  auto events = sink_.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, K::deviceConnected);
  EXPECT_EQ(events[0].deviceId, "signotec_0");
  EXPECT_EQ(events[0].deviceType, "signotec");

  const DeviceInfo info = device_.getDeviceInfo();
  EXPECT_EQ(info.id, "signotec_0");
  EXPECT_EQ(info.deviceType, "signotec");
  EXPECT_TRUE(info.connected);
  EXPECT_EQ(info.width, 800);
  EXPECT_EQ(info.height, 480);
  EXPECT_EQ(info.capability.screenWidth, 800);
  EXPECT_EQ(info.capability.tabletMaxY, 480);
  EXPECT_EQ(info.capability.tabletMaxPressure, 1024);
  EXPECT_TRUE(info.capability.supportsColor);
  EXPECT_EQ(info.information.modelName, "Signotec Omega");
  EXPECT_EQ(info.information.serialNumber, "OM-1");
  EXPECT_EQ(info.information.firmwareVersion, "");
  EXPECT_EQ(info.information.connectionType, "USB");
  EXPECT_EQ(device_.getSerialNumber(), "OM-1");
  EXPECT_TRUE(logged("[INFO] [Signotec] Conectada Signotec signotec_0 (Signotec Omega)"));

  // Operations no signotec pad has.
  EXPECT_FALSE(device_.writeImage({}));
  EXPECT_FALSE(device_.showWaitSignatureImage());
  EXPECT_FALSE(device_.setInkingMode(true));
  EXPECT_FALSE(device_.supportsRomImages());

  ASSERT_TRUE(device_.startCapture());
  sink_.take();
  lib->clearCalls();
  EXPECT_TRUE(device_.disconnect());
  EXPECT_FALSE(device_.isConnected());
  const auto calls = lib->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "STSignatureCancel(0)"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "STDeviceClose(0)"), calls.end());
  EXPECT_EQ(calls.back(), "STControlExit()");
  events = sink_.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, K::deviceDisconnected);
  EXPECT_EQ(events[0].deviceId, "signotec_0");
  EXPECT_TRUE(logged("[INFO] [Signotec] Desconectada Signotec signotec_0"));

  // Not connected: nothing happens, and no event.
  EXPECT_TRUE(device_.disconnect());
  EXPECT_TRUE(sink_.take().empty());
  // The device may connect again.
  EXPECT_TRUE(device_.connect());
  EXPECT_EQ(lib->openIndex(), 0);
}

TEST_F(SignotecDevice, PadThatWontOpen) {
  lib->setFaults({.openFails = true});
  EXPECT_FALSE(device_.connect());
  EXPECT_FALSE(device_.isConnected());
  EXPECT_TRUE(sink_.take().empty());
  EXPECT_TRUE(logged("[WARN] [Signotec] No se pudo abrir la Signotec signotec_0"));
  // No adapter is kept: every operation refuses, without events.
  EXPECT_FALSE(device_.clearScreen());
  EXPECT_FALSE(device_.startCapture());
  EXPECT_FALSE(device_.stopCapture());
  EXPECT_FALSE(device_.confirmSignature());
  EXPECT_FALSE(device_.cancelSignature());
  EXPECT_FALSE(device_.setDisplayPDF(document()));
  EXPECT_TRUE(device_.getSignatureImage().empty());
  EXPECT_TRUE(sink_.take().empty());
  EXPECT_FALSE(lib->callbackSet());
}

TEST_F(SignotecDevice, PageStartsThePadConfirmsAndTheImageComesOnce) {
  ASSERT_TRUE(device_.connect());
  ASSERT_TRUE(device_.setDisplayPDF(document()));
  sink_.take();
  ASSERT_TRUE(device_.startCapture());
  EXPECT_EQ(RecordingSink::kinds(sink_.take()), std::vector<K>{K::captureStarted});

  sign(0);  // "ok"
  const auto events = sink_.take();
  ASSERT_EQ(RecordingSink::kinds(events), (std::vector<K>{K::penData, K::penData, K::signatureAccepted}));
  EXPECT_EQ(events[0].point.x, 300);
  EXPECT_EQ(events[0].point.pressure, 400);
  EXPECT_TRUE(events[0].point.isDown);
  EXPECT_EQ(events[0].point.timestamp, 10u);
  EXPECT_FALSE(events[1].point.isDown);
  ASSERT_EQ(events[2].points.size(), 2u);
  EXPECT_EQ(events[2].points[1].x, 310);
  EXPECT_EQ(device_.getPoints().size(), 2u);  // the points stay
  EXPECT_TRUE(logged("[INFO] [Signotec] Firma confirmada (2 puntos)"));

  const auto bmp = device_.getSignatureImage();
  ASSERT_GT(bmp.size(), 26u);
  EXPECT_EQ(std::string(bmp.begin(), bmp.begin() + 2), "BM");
  EXPECT_TRUE(device_.getSignatureImage().empty());
}

TEST_F(SignotecDevice, PadButtonsDriveTheSignature) {
  ASSERT_TRUE(device_.connect());
  ASSERT_TRUE(device_.setDisplayPDF(document()));
  sink_.take();
  // The bar's sign button, pressed on the pad.
  ASSERT_TRUE(lib->pressAt(10, 480 - 72 + 10));
  lib->waitForEvents();
  EXPECT_EQ(RecordingSink::kinds(sink_.take()), std::vector<K>{K::captureStarted});

  sign(2);  // "clear": the points go and the pad starts over
  EXPECT_EQ(RecordingSink::kinds(sink_.take()), (std::vector<K>{K::penData, K::penData, K::signatureRestarted}));
  EXPECT_TRUE(device_.getPoints().empty());
  EXPECT_EQ(lib->countOf("STSignatureRetry"), 1u);

  sign(1);  // "cancel"
  EXPECT_EQ(RecordingSink::kinds(sink_.take()), (std::vector<K>{K::penData, K::penData, K::signatureCancelled}));
  EXPECT_TRUE(device_.getPoints().empty());
  EXPECT_EQ(lib->signatureState(), 0);
  EXPECT_TRUE(device_.getSignatureImage().empty());
}

TEST_F(SignotecDevice, RefusalsOfThePadRaiseNothing) {
  ASSERT_TRUE(device_.connect());
  ASSERT_TRUE(device_.startCapture());
  lib->pen(1, 2, 3, 4);
  lib->waitForEvents();
  sink_.take();

  lib->setFaults({.confirmFails = 1});
  EXPECT_FALSE(device_.confirmSignature());
  lib->setFaults({.cancelFails = 1});
  EXPECT_FALSE(device_.cancelSignature());
  EXPECT_TRUE(sink_.take().empty());
  EXPECT_EQ(device_.getPoints().size(), 1u);

  // The pad confirmed but made no image: the signature is accepted with its
  // points all the same.
  lib->setFaults({.noImage = true});
  EXPECT_TRUE(device_.confirmSignature());
  const auto accepted = sink_.take();
  ASSERT_EQ(RecordingSink::kinds(accepted), std::vector<K>{K::signatureAccepted});
  EXPECT_EQ(accepted[0].points.size(), 1u);
  EXPECT_TRUE(device_.getSignatureImage().empty());

  // Stop: the pad's answer is the result, the event comes either way.
  lib->setFaults({});
  ASSERT_TRUE(device_.startCapture());
  sink_.take();
  EXPECT_TRUE(device_.stopCapture());
  lib->setFaults({.stopFails = 1});
  EXPECT_FALSE(device_.stopCapture());
  const auto events = sink_.take();
  ASSERT_EQ(RecordingSink::kinds(events), (std::vector<K>{K::captureStopped, K::captureStopped}));
  EXPECT_EQ(events[1].reason, "stopped");

  // Restart answers true whatever the pad does.
  EXPECT_TRUE(device_.restartSignature());
}

TEST_F(SignotecDevice, DocumentAndScreen) {
  EXPECT_FALSE(device_.setDisplayPDF(document()));  // not connected
  ASSERT_TRUE(device_.connect());
  SetDisplayPdfRequest bad = document();
  bad.pdfData = "***";
  EXPECT_FALSE(device_.setDisplayPDF(bad));
  bad.pdfData = "";
  EXPECT_FALSE(device_.setDisplayPDF(bad));
  EXPECT_TRUE(logged("[WARN] [Signotec] PDF vacío o base64 inválido en setDisplayPDF"));
  EXPECT_EQ(lib->countOf("STPDFLoad"), 0u);
  EXPECT_TRUE(device_.setDisplayPDF(document()));
  EXPECT_TRUE(device_.setDisplayPDF(document()));
  EXPECT_EQ(lib->countOf("STPDFLoad"), 1u);
  EXPECT_TRUE(device_.clearScreen());
  lib->setFaults({.eraseFails = 2});
  EXPECT_FALSE(device_.clearScreen());
}

TEST_F(SignotecDevice, RemovedPadAsksThePageToDisconnect) {
  ASSERT_TRUE(device_.connect());
  sink_.take();
  lib->unplug();
  lib->waitForEvents();
  const auto events = sink_.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, K::requestDisconnect);
  EXPECT_EQ(events[0].reason, "device_disconnected");
  EXPECT_EQ(events[0].deviceType, "signotec");
  EXPECT_TRUE(device_.isConnected());
  EXPECT_TRUE(device_.disconnect());
  EXPECT_EQ(RecordingSink::kinds(sink_.take()), std::vector<K>{K::deviceDisconnected});
}

// The pad writes and the signer presses "ok" the moment the signature
// starts, before the start call has even returned: the page hears of the
// capture first, then of the sample, then of the signature holding it. From the page the sample is delivered
// before the host goes on; from the pad's own sign button it waits for the
// library's thread, which is busy starting.
TEST_F(SignotecDevice, SampleWrittenAsTheSignatureStartsFollowsTheAnnouncement) {
  const struct {
    const char* name;
    bool fromPad;
  } cases[] = {{"page", false}, {"sign button", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(device_.connect());
    ASSERT_TRUE(device_.setDisplayPDF(document()));
    lib->observeCalls([&](const std::string& call) {
      if (call != "STSignatureStart()") return;
      lib->pen(300, 200, 400, 10);
      ASSERT_TRUE(lib->pressOverlayButton(0));  // "ok"
      if (!c.fromPad) lib->waitForEvents();
    });
    sink_.take();
    if (c.fromPad)
      ASSERT_TRUE(lib->pressAt(10, 480 - 72 + 10));
    else
      ASSERT_TRUE(device_.startCapture());
    lib->waitForEvents();
    lib->observeCalls(nullptr);
    const auto events = sink_.take();
    ASSERT_EQ(RecordingSink::kinds(events), (std::vector<K>{K::captureStarted, K::penData, K::signatureAccepted}));
    EXPECT_EQ(events[1].point.x, 300);
    EXPECT_EQ(events[2].points.size(), 1u);
    ASSERT_EQ(device_.getPoints().size(), 1u);
    EXPECT_EQ(device_.getPoints()[0].pressure, 400);
    ASSERT_TRUE(device_.disconnect());
    sink_.take();
  }
}

// From the page or from the pad's sign button alike.
TEST_F(SignotecDevice, PadThatWontStartIsNeverAnnounced) {
  hostsigningtest::LogCapture log("DEBUG");
  for (const bool fromPad : {false, true}) {
    SCOPED_TRACE(fromPad ? "sign button" : "page");
    ASSERT_TRUE(device_.connect());
    ASSERT_TRUE(device_.setDisplayPDF(document()));
    sink_.take();
    lib->setFaults({.startFails = 1});
    if (fromPad) {
      ASSERT_TRUE(lib->pressAt(10, 480 - 72 + 10));
      lib->waitForEvents();
    } else {
      EXPECT_FALSE(device_.startCapture());
    }
    EXPECT_TRUE(sink_.take().empty());
    EXPECT_TRUE(lib->hotSpots().empty());
    const auto texts = log.texts("Signotec");
    EXPECT_NE(std::find(texts.begin(), texts.end(), "STSignatureStart falló (código -1)"), texts.end());
    // The page may try again, and then the signature runs.
    ASSERT_TRUE(device_.startCapture());
    EXPECT_EQ(RecordingSink::kinds(sink_.take()), std::vector<K>{K::captureStarted});
    sign(0);
    EXPECT_EQ(RecordingSink::kinds(sink_.take()), (std::vector<K>{K::penData, K::penData, K::signatureAccepted}));
    ASSERT_TRUE(device_.disconnect());
    sink_.take();
  }
}

// The pad is pulled out right as it opens, before connect has finished: the
// page is told of the connection, then asked to disconnect. The removal is
// delivered either before connect goes on or whenever the library gets to it.
TEST_F(SignotecDevice, PadRemovedAsItOpensAsksThePageToDisconnect) {
  for (const bool deliveredAtOnce : {true, false}) {
    SCOPED_TRACE(deliveredAtOnce ? "delivered at once" : "delivered later");
    if (!deliveredAtOnce) lib->addPad({23, L"OM-1", 800, 480, false});  // the one before was pulled out
    lib->observeCalls([&](const std::string& call) {
      if (call.rfind("STDeviceOpen(", 0) != 0) return;
      lib->unplug();
      if (deliveredAtOnce) lib->waitForEvents();
    });
    ASSERT_TRUE(device_.connect());
    lib->waitForEvents();
    lib->observeCalls(nullptr);
    const auto events = sink_.take();
    ASSERT_EQ(RecordingSink::kinds(events), (std::vector<K>{K::deviceConnected, K::requestDisconnect}));
    EXPECT_EQ(events[1].reason, "device_disconnected");
    EXPECT_TRUE(device_.disconnect());
    sink_.take();
  }
}

TEST_F(SignotecDevice, DestructionCancelsQuietly) {
  hostsigningtest::LogCapture log("DEBUG");
  RecordingSink sink;
  std::atomic<bool> stop{false};
  std::thread writer;
  {
    SignotecTabletDevice d(entryFor(0));
    d.setEventSink(&sink);
    ASSERT_TRUE(d.connect());
    ASSERT_TRUE(d.startCapture());
    sink.take();
    lib->clearCalls();
    // The pad keeps writing while the device goes.
    writer = std::thread([&] {
      for (int32_t i = 0; !stop; ++i) {
        lib->pen(i, i, 100, i);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  stop = true;
  writer.join();
  // No event is raised by the destruction itself.
  for (const auto& e : sink.take()) EXPECT_EQ(e.kind, K::penData);
  const auto calls = lib->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "STSignatureCancel(0)"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "STDeviceClose(0)"), calls.end());
  EXPECT_EQ(calls.back(), "STControlExit()");
  const auto texts = log.texts("Signotec");
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Sesión de firma activa; cancelándola antes de continuar"),
            texts.end());
}

TEST_F(SignotecDevice, FactoryBuildsIndependentDevicesFromTheRecord) {
  SignotecDeviceEntry e = entryFor(0);
  auto a = makeSignotecTabletDevice(e);
  auto b = makeSignotecTabletDevice(e);
  e.id = "changed";
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->getDeviceInfo().id, "signotec_0");
  RecordingSink sa, sb;
  a->setEventSink(&sa);
  b->setEventSink(&sb);
  ASSERT_TRUE(a->connect());
  EXPECT_EQ(sa.take().size(), 1u);
  EXPECT_TRUE(sb.take().empty());
  EXPECT_FALSE(b->isConnected());
}

}  // namespace
