// The signer around the library call: the credential prompt monitor, the
// certificate listing, and signatures from several connections at once.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "host/platform/clock.h"
#include "host/server/credential_dialog_monitor.h"
#include "host/server/message_router.h"
#include "host/server/pdf_signer.h"
#include "host/server/pdf_signer_adapter.h"
#include "host/string_util.h"
#include "host_signing/log_capture.h"
#include "library_double.h"
#include "support/test_env.h"

namespace {

using namespace tavora;
using nlohmann::json;

// The window hooks are process-wide and capture an object local to the test body, so TearDown
// removes them before another test can run with them.
class SignerLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.apply();
    libdouble::reset();
  }
  void TearDown() override {
    setTopLevelWindowsForTesting({});
    libdouble::reset();
  }
  static SignRequest minimal() {
    SignRequest r;
    r.b64PDFContent = base64Encode(std::string_view("%PDF-1.4"));
    return r;
  }
  testsupport::IsolatedEnv env_;
};

// Counts lookups; the window with the given title exists from the start.
struct FakeWindows {
  // The hooks run on the monitor's thread while the test reads the counts, so both sides lock this
  // as long as a monitor may be running.
  std::mutex mu;
  std::vector<std::string> lookups;
  int foregrounds = 0;
  std::string present;
  bool refuseForeground = false;
  // The hooks capture this, so the object must outlive any monitor that uses them. A lookup
  // returns non-zero for a window that exists and 0 for none.
  void install() {
    setTopLevelWindowsForTesting({[this](const std::string& title) -> uintptr_t {
                                    std::lock_guard<std::mutex> hold(mu);
                                    lookups.push_back(title);
                                    return title == present ? 42 : 0;
                                  },
                                  [this](uintptr_t, uint32_t& err) {
                                    std::lock_guard<std::mutex> hold(mu);
                                    ++foregrounds;
                                    // This error value shows up again in the expected log line as
                                    // GetLastError=5.
                                    if (refuseForeground) err = 5;
                                    return !refuseForeground;
                                  },
                                  [](uintptr_t) {}});
  }
};

TEST_F(SignerLifecycle, NoStoreCertificateNoMonitor) {
  FakeWindows windows;
  windows.install();
  libdouble::SignBehaviour slow;
  // Keeps the call open long enough for a monitor to make its first look, so an empty list means
  // that none was started.
  slow.delayMs = 300;
  libdouble::setSignBehaviour(slow);
  EXPECT_TRUE(PdfSignerAdapter().signPdf(minimal()).ok);
  EXPECT_TRUE(windows.lookups.empty());
}

// A steady clock that only the test moves.
std::atomic<int64_t> fakeNowMs{0};
std::chrono::steady_clock::time_point fakeClock() {
  return std::chrono::steady_clock::time_point(std::chrono::milliseconds(fakeNowMs.load()));
}
// Sets the time to zero before installing the clock, so no reading sees a value left by an earlier
// test. The destructor restores the real clock even when an assertion leaves the test early.
struct FakeClockScope {
  FakeClockScope() {
    fakeNowMs = 0;
    platform::setSteadyClockForTesting(fakeClock);
  }
  ~FakeClockScope() { platform::setSteadyClockForTesting(nullptr); }
};

// Waits (in real time, bounded) until the monitor has made `count` lookups.
bool waitForLookups(FakeWindows& windows, size_t count) {
  // Gives up after 10000 sleeps of 1 ms, at least ten seconds. It sleeps in real time because the
  // fake clock does not advance by itself.
  for (int i = 0; i < 10000; ++i) {
    {
      std::lock_guard<std::mutex> hold(windows.mu);
      if (windows.lookups.size() >= count) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// The callback runs inside vpc_sign and moves the clock step by step, waiting at each step until
// the monitor has reacted. This ties the looks to host time and not to the speed of the machine.
TEST_F(SignerLifecycle, MonitorLooksWhileTheStoreKeySignsAndStopsWithTheCall) {
  FakeWindows windows;
  windows.install();
  FakeClockScope clock;
  // The call lasts 1.2 s on the host's clock; each half second the monitor
  // looks for both titles once.
  std::vector<size_t> seenAt;
  libdouble::SignBehaviour slow;
  slow.duringCall = [&] {
    for (int64_t t : {0, 500, 1000}) {
      fakeNowMs = t;
      // Each look asks for two titles, so the target is 2 at 0 ms, 4 at 500 ms and 6 at 1000 ms.
      const size_t want = 2 * (seenAt.size() + 1);
      EXPECT_TRUE(waitForLookups(windows, want)) << "at " << t << " ms";
      std::lock_guard<std::mutex> hold(windows.mu);
      seenAt.push_back(windows.lookups.size());
    }
    // Ends the call before 1500 ms, when a fourth look would be due.
    fakeNowMs = 1200;
  };
  libdouble::setSignBehaviour(slow);
  SignRequest r = minimal();
  r.certificateFingerprint = "AB";
  EXPECT_TRUE(PdfSignerAdapter().signPdf(std::move(r)).ok);
  EXPECT_EQ(seenAt, (std::vector<size_t>{2, 4, 6}));
  // Read without the lock because the monitor was joined before signPdf returned.
  ASSERT_EQ(windows.lookups.size(), 6u);
  for (size_t i = 0; i < 6; i += 2) {
    EXPECT_EQ(windows.lookups[i], "Windows Security");
    EXPECT_EQ(windows.lookups[i + 1], "Seguridad de Windows");
  }
  // Stopped and joined with the call: later time brings no look.
  fakeNowMs = 10000;
  EXPECT_EQ(windows.lookups.size(), 6u);
}

TEST_F(SignerLifecycle, MonitorEndsAtTheFirstPromptFound) {
  hostsigningtest::LogCapture logs;
  FakeWindows windows;
  windows.present = "Seguridad de Windows";
  // Being refused the foreground must still end the monitor: it tries once and does not keep
  // fighting for focus.
  windows.refuseForeground = true;
  windows.install();
  libdouble::SignBehaviour slow;
  // Runs on the real clock, and 1200 ms leaves room for looks at 500 and 1000 ms. Just two lookups
  // therefore mean it stopped after the first look, where the second title matched.
  slow.delayMs = 1200;
  libdouble::setSignBehaviour(slow);
  SignRequest r = minimal();
  r.certificateFingerprint = "AB";
  EXPECT_TRUE(PdfSignerAdapter().signPdf(std::move(r)).ok);
  EXPECT_EQ(windows.foregrounds, 1);
  EXPECT_EQ(windows.lookups.size(), 2u);
  const auto texts = logs.texts("PDFSigner");
  EXPECT_NE(std::find(texts.begin(), texts.end(),
                      "Diálogo de credenciales traído al frente: SetForegroundWindow=FALLO (GetLastError=5)"),
            texts.end());
  // Matched by prefix because the end of the line depends on the user running the test.
  bool started = false;
  for (const auto& t : texts)
    if (t.rfind("Monitor del diálogo de credenciales iniciado; proceso: uiAccess=NO; integridad=", 0) == 0)
      started = true;
  EXPECT_TRUE(started);
}

// Every half second up to the 15 s limit, then it ends by itself although
// stop is never set.
TEST_F(SignerLifecycle, MonitorGivesUpAfterFifteenSeconds) {
  FakeWindows windows;
  windows.install();
  FakeClockScope clock;
  std::atomic<bool> stop{false};
  std::thread monitor([&] { RunCredentialDialogMonitor(stop); });
  bool looked = true;
  // Steps from 0 to 14500 ms make 30 looks of two titles, hence the 60 lookups expected below. The
  // loop stops at the first missed look so that a failure does not wait out the timeout for each
  // remaining step.
  for (int64_t t = 0; t < 15000 && looked; t += 500) {
    fakeNowMs = t;
    looked = waitForLookups(windows, static_cast<size_t>(2 * (t / 500 + 1)));
  }
  // Does not abort the test, because leaving before the join would destroy a running thread and
  // terminate the process.
  EXPECT_TRUE(looked);
  // Reaching the limit exactly must end the monitor without another look; the join returns just
  // because it gives up by itself.
  fakeNowMs = 15000;
  monitor.join();
  EXPECT_EQ(windows.lookups.size(), 60u);
}

TEST_F(SignerLifecycle, ProcessIntegrityFollowsTheUid) {
  EXPECT_EQ(DescribeProcessIntegrity(), geteuid() == 0 ? "uiAccess=NO; integridad=system (rid=16384)"
                                                       : "uiAccess=NO; integridad=media (rid=8192)");
}

TEST_F(SignerLifecycle, LogLinesOfASignature) {
  hostsigningtest::LogCapture logs;
  libdouble::SignBehaviour b;
  // A level the host has no name for, so the final log line has to say "desconocido".
  b.level = 7;
  libdouble::setSignBehaviour(b);
  ASSERT_TRUE(PdfSignerAdapter().signPdf(minimal()).ok);
  const auto texts = logs.texts("PDFSigner");
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0], "SignPDFFromConfig started");
  // The 8 bytes are the length of the decoded "%PDF-1.4", not of its base64 text.
  EXPECT_EQ(texts[1], "PDF decoded from base64, size: 8 bytes");
  EXPECT_EQ(texts[2], "Calling vpc_sign (VelmoraPadesCore)...");
  // The elapsed time varies between runs, so the text before and after it is checked separately.
  EXPECT_EQ(texts[3].rfind("Firma PDF correcta! (Tiempo: ", 0), 0u);
  EXPECT_NE(texts[3].find(" ms, nivel: desconocido)"), std::string::npos) << texts[3];
}

TEST_F(SignerLifecycle, CertificateListing) {
  libdouble::CertBehaviour certs;
  certs.entries = {{"AB12", "Ana", "CA", "2025-01-01 00:00:00", "2027-01-01 00:00:00"},
                   {"CD34", nullptr, nullptr, nullptr, nullptr}};
  libdouble::setCertBehaviour(certs);
  const CertificateListing listing = PdfSignerAdapter().listCertificates();
  EXPECT_TRUE(listing.success);
  ASSERT_EQ(listing.certificates.size(), 2u);
  EXPECT_EQ(listing.certificates[0].fingerprint, "AB12");
  EXPECT_EQ(listing.certificates[0].subject, "Ana");
  EXPECT_EQ(listing.certificates[0].validTo, "2027-01-01 00:00:00");
  EXPECT_EQ(listing.certificates[0].serialNumber, "");
  EXPECT_EQ(listing.certificates[1].subject, "");
  // Has to be checked before GetAvailableCertificates below, which asks the library for a second
  // listing.
  EXPECT_EQ(libdouble::freeListCalls(), 1);

  // The signer's own text keeps its member order.
  PDFSigner signer;
  const std::string text = signer.GetAvailableCertificates();
  // Compared as raw text, since parsing it into a default nlohmann::json object would sort the
  // keys and hide a change of order.
  EXPECT_EQ(text.rfind(R"({"certificates":[{"index":0,"subject":"Ana","issuer":"CA","serialNumber":"",)"
                       R"("fingerprint":"AB12","validFrom":"2025-01-01 00:00:00","validTo":"2027-01-01 00:00:00",)"
                       R"("friendlyName":""},)",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find(R"(],"count":2,"success":true})"), std::string::npos) << text;
}

// With no message from the library, the reply names the code while the log says "unknown error".
// In both cases the failed list must still be freed once.
TEST_F(SignerLifecycle, FailedCertificateListing) {
  struct Case {
    int32_t code;
    const char* message;
    std::string replyMessage;
    std::string logLine;
  } cases[] = {
      {2, "certificate error: no store", "certificate error: no store",
       "vpc_list_windows_certificates failed: certificate error: no store"},
      {9, nullptr, "vpc_list_windows_certificates failed (code 9)",
       "vpc_list_windows_certificates failed: unknown error"},
  };
  for (const auto& c : cases) {
    hostsigningtest::LogCapture logs;
    libdouble::reset();
    libdouble::CertBehaviour b;
    b.code = c.code;
    b.message = c.message;
    libdouble::setCertBehaviour(b);
    const CertificateListing listing = PdfSignerAdapter().listCertificates();
    EXPECT_FALSE(listing.success);
    EXPECT_TRUE(listing.certificates.empty());
    EXPECT_EQ(listing.message, c.replyMessage);
    EXPECT_EQ(libdouble::freeListCalls(), 1);
    const auto texts = logs.texts("PDFSigner");
    EXPECT_NE(std::find(texts.begin(), texts.end(), c.logLine), texts.end()) << c.logLine;
  }
}

// Two threads sign through one router while the main thread sends another command. Signatures must
// be serialized by the host, because the double releases its own lock before the callback and
// would let them overlap.
TEST_F(SignerLifecycle, SignaturesRunOneAfterTheOtherWhileOtherCommandsGoOn) {
  MessageRouter router;
  std::atomic<int> inFlight{0}, maxInFlight{0}, calls{0};
  std::promise<void> otherAnswered;
  std::shared_future<void> otherDone = otherAnswered.get_future().share();
  libdouble::SignBehaviour b;
  b.duringCall = [&] {
    const int now = ++inFlight;
    int seen = maxInFlight.load();
    // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends once
    // this thread has stored its value or another has stored one at least as large.
    while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
    }
    // The first signature holds on until another client's command was answered.
    if (++calls == 1) otherDone.wait_for(std::chrono::seconds(10));
    // Widens the window in which a second signature would be caught: overlapping calls would bring
    // maxInFlight to 2.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    --inFlight;
  };
  libdouble::setSignBehaviour(b);

  const json request = {{"type", "signPDF"}, {"b64PDFContent", base64Encode(std::string_view("%PDF"))}};
  // Sized in advance so that each thread writes its own element and the vector never reallocates.
  std::vector<json> replies(2);
  std::thread a([&] { replies[0] = router.handleMessage(request).at(0); });
  std::thread c([&] { replies[1] = router.handleMessage(request).at(0); });
  // Wait (bounded) until a signature is inside the library.
  for (int i = 0; i < 500 && calls.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The first signature is still held in its callback, so a count of 2 here would mean the second
  // had entered the library beside it.
  ASSERT_EQ(calls.load(), 1);
  const json other = router.handleMessage({{"type", "getVersion"}, {"id", 3}}).at(0);
  // Must come before the joins, since the first signature is waiting for it.
  otherAnswered.set_value();
  a.join();
  c.join();
  EXPECT_EQ(other["id"], 3);
  EXPECT_NE(other["type"], "error");
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(maxInFlight.load(), 1);
  for (const auto& reply : replies) {
    EXPECT_EQ(reply["type"], "signPDFResponse");
    EXPECT_EQ(reply["data"]["signedPDF"], base64Encode(std::string_view("%PDF-1.7 signed")));
  }
}

}  // namespace
