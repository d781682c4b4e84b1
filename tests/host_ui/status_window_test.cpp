// The status window's two contents against the real router: the browser
// control reports its runtime missing, and the GDI view shows and changes the
// host's real state through the in-process request function.

#include <gtest/gtest.h>

#include <algorithm>

#include "host/hostlog.h"
#include "host/server/ws_server.h"
#include "host/ui/webview_host.h"
#include "support/test_env.h"
#include "view_fixture.h"

using namespace tavora::win;
using namespace tavora::gdiview;
using namespace uitest;

// The failure must come back as create's return value: the callback only counts, so a start that
// reported it both ways would show up as a nonzero count.
TEST(WebViewHost, ReportsTheRuntimeMissingAtOnce) {
  testsupport::IsolatedEnv env;
  env.set("LOCALAPPDATA", "/nowhere");
  env.apply();
  ASSERT_TRUE(tavora::hostlog::init());
  tavora::WebViewHost host;
  int failures = 0;
  EXPECT_FALSE(host.create(nullptr, L"http://127.0.0.1:8080/", [&] { ++failures; }));
  // Both calls come after the failed create on purpose: they must do nothing harmful when there is
  // no browser.
  host.resize();
  host.reload();
  EXPECT_FALSE(host.loaded);
  EXPECT_FALSE(host.navigated());
  EXPECT_EQ(0, failures) << "a start that fails at once does not call back";
  const auto lines = tavora::hostlog::readRecentLines(20);
  ASSERT_FALSE(lines.empty());
  int warnings = 0;
  for (const auto& l : lines) {
    EXPECT_EQ(std::string::npos, l.find("LocalAppData")) << l;
    // The number is HRESULT 0x80070002, file not found, printed as a signed 32-bit value.
    if (l.find("[WARN] [WebView2] CreateCoreWebView2Environment fallo (respaldo GDI) hr=-2147024894") !=
        std::string::npos)
      ++warnings;
  }
  EXPECT_EQ(1, warnings);
}

// The view driven by the real router; only the test's own request function
// stands between them, so the test can see what went through.
TEST(GdiStatusViewWithServer, ShowsAndChangesTheHostsState) {
  testsupport::IsolatedEnv env;
  env.apply();
  ASSERT_TRUE(tavora::hostlog::init());
  tavora::WsServer server(18080, 18443, "127.0.0.1", "Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4z");
  // Guards sent, which the view's workers append to while the test's thread reads it.
  std::mutex m;
  std::vector<std::string> sent;
  tavora::GdiStatusView::Options o;
  o.httpPort = 18080;
  o.httpsPort = 18443;
  o.isServerRunning = [] { return true; };
  // Captures locals by reference, so they are declared before the window: destruction runs in
  // reverse and the view goes first. The lock ends before the router is called, so a slow answer
  // doesn't block count().
  o.request = [&](const std::string& text) {
    {
      std::lock_guard<std::mutex> hold(m);
      sent.push_back(text);
    }
    return server.handleLocalRequest(text);
  };

  // Only satisfies the fixture's constructor. The view is created with the options above, so this
  // host sees no requests and the fixture's own settle() could not follow them.
  CannedHost unused;
  ViewWindow w(unused, 96, 900, 1600);
  tavora::GdiStatusView& view = *w.view;
  ASSERT_TRUE(view.create(w.parent, o));
  auto count = [&] {
    std::lock_guard<std::mutex> hold(m);
    return sent.size();
  };
  // atLeast is a running total since the start, not an increment. Without it the wait could end
  // before a worker has begun, when nothing is busy and both mails are still empty.
  auto settle = [&](size_t atLeast) {
    return pumpUntil([&] {
      std::lock_guard<std::mutex> hold(w.impl().mailMutex);
      return count() >= atLeast && !w.impl().refreshBusy.load() && w.impl().snapshotMail.empty() &&
             w.impl().logMail.empty();
    });
  };
  ASSERT_TRUE(settle(13));
  // The predicate never holds, so this simply pumps messages for the full 100 ms.
  pumpUntil([] { return false; }, std::chrono::milliseconds(100));

  const auto lines = w.lines();
  auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
  EXPECT_TRUE(has("3|Servidor: En línea"));
  EXPECT_TRUE(has("2|Puertos:  ws 18080   /   wss 18443"));
  EXPECT_TRUE(has("3|Dispositivo: Desconectado"));
  EXPECT_TRUE(has("2|0 clientes conectados"));
  EXPECT_TRUE(has("2|Tavora Vedoze Server v2.0.21"));
  EXPECT_TRUE(has("1|Estado|(no existe; se usan valores por defecto)"));
  EXPECT_TRUE(has("2|" + env.settingsFile().string())) << "the host's own settings path";
  const std::string logDir = (env.dataDir() / "Logs").string();
  bool statsShown = false;
  // The figures vary, so only the line's kind, its separator and its ending are matched. The size
  // check comes first because the subtraction would wrap on a shorter line.
  for (const auto& l : lines)
    statsShown |= l.rfind("2|", 0) == 0 && l.find(" archivos   ·   ") != std::string::npos &&
                  l.size() >= logDir.size() && l.compare(l.size() - logDir.size(), logDir.size(), logDir) == 0;
  EXPECT_TRUE(statsShown);
  EXPECT_TRUE(w.checked(kConsoleLogging));
  EXPECT_EQ(1, w.comboSel(kNativeLevel));

  // Logging choices go to the host and come back in the next snapshot.
  size_t mark = count();
  ASSERT_TRUE(UserClickButton(w.control(kConsoleLogging)));
  // With 13 requests sent before the click, this waits for a total of 21.
  ASSERT_TRUE(settle(mark + 8));
  mark = count();
  ASSERT_TRUE(UserSelectComboItem(w.control(kNativeLevel), 2));
  ASSERT_TRUE(settle(mark + 8));
  pumpUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_FALSE(w.checked(kConsoleLogging));
  EXPECT_EQ(2, w.comboSel(kNativeLevel)) << "WARN";
  // Read from disk, so the choice is shown to have reached the file and not just the combo box.
  const std::string config = testsupport::readFile(tavora::hostlog::loggingConfigPath());
  EXPECT_NE(std::string::npos, config.find("WARN")) << config;

  // The host's own log lines in the log viewer.
  tavora::hostlog::write("INFO", "Host", "linea de prueba <b>");
  // Taken before the click, so sent[mark] is the first request the click causes.
  mark = count();
  ASSERT_TRUE(UserClickButton(w.control(kShowLogs)));
  ASSERT_TRUE(pumpUntil([&] { return w.textOf(kLogEdit).find(L"linea de prueba <b>\r\n") != std::wstring::npos; }));
  {
    std::lock_guard<std::mutex> hold(m);
    EXPECT_EQ(R"({"type":"getRecentLogs","lines":100})", sent[mark]);
  }
}
