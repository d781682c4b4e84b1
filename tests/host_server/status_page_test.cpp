#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "devtools_page.h"
#include "host/hostlog.h"
#include "server_fixture.h"
#include "support/chromium.h"

using namespace servertest;
using nlohmann::json;

namespace {

constexpr auto kWait = std::chrono::seconds(30);

// Records every message the page sends, before the page's script runs.
constexpr const char* kRecordSends = R"(
window.__sent = [];
window.__sentText = [];
(function () {
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (text) {
    window.__sentText.push(text);
    try { window.__sent.push(JSON.parse(text)); } catch (e) {}
    return send.call(this, text);
  };
})();
)";

std::string text(const std::string& id) {
  return "document.getElementById('" + id + "').textContent";
}

class StatusPage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(testsupport::kChromium, X_OK) != 0) GTEST_FAIL() << "chromium is missing";
  }
  // The page of `server`, opened with the send recorder installed.
  void open(DevToolsPage& page, const RunningServer& server) {
    ASSERT_TRUE(page.ok()) << page.error();
    ASSERT_TRUE(page.addInitScript(kRecordSends));
    ASSERT_TRUE(page.navigate("http://127.0.0.1:" + std::to_string(server.ws) + "/"));
    ASSERT_TRUE(page.waitFor(text("server-status") + " === 'Servidor: En línea'", kWait)) << page.browserErrors();
  }
};

TEST_F(StatusPage, ShowsTheHostAndSendsItsStartUpRequestsInOrder) {
  RunningServer s(kTestKey, R"({"Signature":{"Certificate":{"PKCS12FilePath":"/srv/firma.p12",
    "PKCS12Password":"no-lo-muestres"},"TSP":{"Url":"http://tsa.example/","User":"ana","Password":"secreto"}}})");
  ASSERT_TRUE(s.server);
  DevToolsPage page;
  open(page, s);
  EXPECT_TRUE(page.waitFor(text("clients-count") + " === '1 cliente conectado'", kWait));
  EXPECT_TRUE(page.waitFor(text("footer") + " === 'Tavora Vedoze Server v2.0.21 (Build 2021)'", kWait))
      << page.evaluate(text("footer"));
  EXPECT_TRUE(page.waitFor("document.getElementById('loading-overlay') === null", kWait));

  // The first messages, ids counted from m1: the settings card at once, then
  // two blocks in the order their moments come: the controls' requests once
  // the document has loaded and what the opened socket asks.
  ASSERT_TRUE(page.waitFor("window.__sent.length >= 9", kWait)) << page.evaluate("JSON.stringify(window.__sent)");
  const json sent = page.evaluate("window.__sent.slice(0, 9)");
  const std::vector<std::string> loaded = {"getStatus", "getAutoUpdateEnabled", "getAutoStartupEnabled", "getLogStats",
                                           "getLoggingConfig"};
  const std::vector<std::string> opened = {"getStatus", "getVersion", "checkForUpdates"};
  std::vector<std::string> types;
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ("m" + std::to_string(i + 1), sent[i].value("id", "")) << i;
    types.push_back(sent[i].value("type", ""));
  }
  std::vector<std::string> loadedFirst = {"getEffectiveSettings"}, openedFirst = {"getEffectiveSettings"};
  loadedFirst.insert(loadedFirst.end(), loaded.begin(), loaded.end());
  loadedFirst.insert(loadedFirst.end(), opened.begin(), opened.end());
  openedFirst.insert(openedFirst.end(), opened.begin(), opened.end());
  openedFirst.insert(openedFirst.end(), loaded.begin(), loaded.end());
  EXPECT_TRUE(types == loadedFirst || types == openedFirst) << sent.dump();

  const std::string settings = page.evaluate(text("settings-body")).get<std::string>();
  EXPECT_NE(settings.find("Servidor (en ejecución)"), std::string::npos);
  EXPECT_NE(settings.find("Puerto ws" + std::to_string(s.ws)), std::string::npos) << settings;
  EXPECT_NE(settings.find("Puerto wss" + std::to_string(s.wss)), std::string::npos);
  if (s.trustedSettings) {
    EXPECT_NE(settings.find("Fichero/srv/firma.p12"), std::string::npos) << settings;
    EXPECT_NE(settings.find("Usuarioana"), std::string::npos) << settings;
    EXPECT_NE(settings.find("Contraseña********"), std::string::npos) << settings;
    EXPECT_EQ(settings.find("no-lo-muestres"), std::string::npos);
    EXPECT_EQ(settings.find("secreto"), std::string::npos);
    EXPECT_NE(settings.find("(no definido)"), std::string::npos);  // the OCSP rows
  }
}

TEST_F(StatusPage, ScriptObjectSendsEachCommandAndResolvesWithItsReply) {
  RunningServer s;
  ASSERT_TRUE(s.server);
  DevToolsPage page;
  open(page, s);
  ASSERT_TRUE(page.waitFor("window.__sent.length >= 9", kWait));
  const struct {
    const char* call;
    json message;
  } cases[] = {
      {"getStatus()", {{"type", "getStatus"}}},
      {"probeDevice()", {{"type", "probeDevice"}}},
      {"reconnectDevice()", {{"type", "reconnect"}}},
      {"regenerateKey()", {{"type", "regenerateKey"}}},
      {"checkForUpdates()", {{"type", "checkForUpdates"}}},
      {"setAutoUpdateEnabled(false)", {{"type", "setAutoUpdateEnabled"}, {"enabled", false}}},
      {"setAutoStartupEnabled(true)", {{"type", "setAutoStartupEnabled"}, {"enabled", true}}},
      {"getLogStats()", {{"type", "getLogStats"}}},
      {"getRecentLogs(7)", {{"type", "getRecentLogs"}, {"lines", 7}}},
      {"getCurrentLoggingConfig()", {{"type", "getLoggingConfig"}}},
      {"saveLoggingConfig({jsLogLevel: 'warn'})", {{"type", "saveLoggingConfig"}, {"config", {{"jsLogLevel", "warn"}}}}},
      {"setJSLogLevel('debug')", {{"type", "setJSLogLevel"}, {"level", "debug"}}},
      {"setGlobalNativeLogLevel('WARN')", {{"type", "setNativeLogLevel"}, {"level", "WARN"}}},
      {"setModuleLogLevel('Router', 'DEBUG')", {{"type", "setModuleLogLevel"}, {"module", "Router"}, {"level", "DEBUG"}}},
      {"setLoggingOption('file', false)", {{"type", "setLoggingOption"}, {"option", "file"}, {"enabled", false}}},
  };
  for (const auto& c : cases) {
    const json got = page.evaluate("(() => { window.tavoraVedoze." + std::string(c.call) +
                                   "; return window.__sent[window.__sent.length - 1]; })()");
    ASSERT_TRUE(got.is_object()) << c.call;
    json expected = c.message;
    expected["id"] = got.value("id", "");
    EXPECT_EQ(got, expected) << c.call;
    EXPECT_EQ(got.value("id", "").rfind("m", 0), 0u);
  }
  // Every message starts with its id and type, as the host's peers expect.
  EXPECT_EQ(page.evaluate(R"(window.__sentText.every(t => /^\{"id":"m[0-9]+","type":"[A-Za-z]+"[,}]/.test(t)))"), true)
      << page.evaluate("window.__sentText");
  // Methods with a reply resolve with the reply's data.
  for (bool state : {false, true}) {
    page.evaluate("window.tavoraVedoze.setAutoUpdateEnabled(" + std::string(state ? "true" : "false") + ")");
    EXPECT_EQ(page.evaluate("window.tavoraVedoze.getAutoUpdateEnabled()"), state);
  }
  const json startup = page.evaluate("window.tavoraVedoze.getAutoStartupEnabled()");
  EXPECT_TRUE(startup.contains("enabled") && startup.contains("managedByWindows")) << startup;
  const json settings = page.evaluate("window.tavoraVedoze.getEffectiveSettings()");
  EXPECT_EQ(settings.value("path", ""), s.env.settingsFile().string()) << settings;
  EXPECT_EQ(page.evaluate("window.tavoraVedoze.reloadSettings().then(d => d.path)"), s.env.settingsFile().string());
  EXPECT_EQ(page.evaluate("new Promise(r => window.tavoraVedoze.onAccessKey(r))"), kTestKey);
}

TEST_F(StatusPage, LogViewShowsLinesAsTextAndColoursTheirLevel) {
  RunningServer s;
  ASSERT_TRUE(s.server);
  ASSERT_TRUE(tavora::hostlog::init());
  tavora::hostlog::write("ERROR", "Router", "<img src=x onerror=\"window.__hacked=1\"> & <b>no</b>");
  tavora::hostlog::write("INFO", "Host", "linea normal");
  DevToolsPage page;
  open(page, s);
  ASSERT_TRUE(page.evaluate("(() => { document.getElementById('btn-view-logs').click(); return true; })()") == true);
  ASSERT_TRUE(page.waitFor(text("btn-view-logs") + " === 'Ver logs' && " + text("logs-view") + ".length > 0", kWait));
  const std::string shown = page.evaluate(text("logs-view")).get<std::string>();
  EXPECT_NE(shown.find("<img src=x onerror=\"window.__hacked=1\"> & <b>no</b>"), std::string::npos) << shown;
  EXPECT_EQ(page.evaluate("document.querySelectorAll('#logs-view img, #logs-view b').length"), 0);
  EXPECT_EQ(page.evaluate("window.__hacked === undefined"), true);
  EXPECT_EQ(page.evaluate("[...document.querySelectorAll('#logs-view .log-error')].some(e => "
                          "e.textContent.includes('[ERROR] [Router]'))"),
            true);
  EXPECT_EQ(page.evaluate("getComputedStyle(document.querySelector('#logs-view .log-error')).color"),
            "rgb(244, 135, 113)");
  EXPECT_EQ(page.evaluate("[...document.querySelectorAll('#logs-view .log-info')].some(e => "
                          "e.textContent.includes('linea normal'))"),
            true);
}

TEST_F(StatusPage, GoesOfflineWhenTheHostStopsAndReconnectsAfterARestart) {
  RunningServer s;
  ASSERT_TRUE(s.server);
  DevToolsPage page;
  open(page, s);
  s.server->stop();
  s.server.reset();
  EXPECT_TRUE(page.waitFor(text("server-status") + " === 'Servidor: Fuera de línea'", kWait));
  std::unique_ptr<tavora::WsServer> again;
  const auto restart = std::chrono::steady_clock::now();
  for (int attempt = 0; attempt < 50 && !again; ++attempt) {
    auto candidate = std::make_unique<tavora::WsServer>(s.ws, s.wss, "127.0.0.1", kTestKey);
    if (candidate->start()) again = std::move(candidate);
    else std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(again) << "the ports could not be taken again";
  EXPECT_TRUE(page.waitFor(text("server-status") + " === 'Servidor: En línea'", std::chrono::seconds(10)));
  // The page retries every 2 s: it is back within about that after the restart.
  EXPECT_LT(std::chrono::steady_clock::now() - restart, std::chrono::seconds(8));
  again->stop();
}

}  // namespace

TEST_F(StatusPage, LongSettingsValuesWrapInsideTheirCard) {
  // A 150-character path must not push the table past its 800 px column.
  const std::string path = "/srv/" + std::string(140, 'a') + ".p12";
  RunningServer s(kTestKey, R"({"Signature":{"Certificate":{"PKCS12FilePath":")" + path + R"("}}})");
  ASSERT_TRUE(s.server);
  DevToolsPage page;
  open(page, s);
  ASSERT_TRUE(page.waitFor(text("settings-body") + ".includes('" + path + "')", kWait));
  EXPECT_EQ(json(true), page.evaluate("document.documentElement.scrollWidth <= document.documentElement.clientWidth"))
      << page.evaluate("document.documentElement.scrollWidth + ' > ' + document.documentElement.clientWidth");
  EXPECT_EQ(json(true), page.evaluate("(() => { const t = document.querySelector('.settings-table');"
                                      " return t.scrollWidth <= t.parentElement.clientWidth; })()"));
}
