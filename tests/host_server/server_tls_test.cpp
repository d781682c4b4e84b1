#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "host/server/tls_channel.h"
#include "server_fixture.h"

using namespace servertest;
using testsupport::runProcess;
namespace fs = std::filesystem;

namespace {

const char* kWssClient = R"PY(
import asyncio, ssl, sys
import websockets

async def main():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    async with websockets.connect(sys.argv[1], ssl=ctx, max_size=None, open_timeout=10) as ws:
        print(await asyncio.wait_for(ws.recv(), 10))
        print(await asyncio.wait_for(ws.recv(), 10))
        await ws.send('{"type":"getClientsCount","id":1,"pad":"' + 'x' * 200000 + '"}')
        print(await asyncio.wait_for(ws.recv(), 10))

asyncio.run(main())
)PY";

TEST(ServerTls, OpenSslClientSeesTheLocalCertificate) {
  RunningServer s;
  ASSERT_TRUE(s.server);
  ASSERT_TRUE(s.server->tlsAvailable());
  auto r = runProcess({"sh", "-c",
                       "printf 'GET /tavora/identify HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\n\\r\\n' | "
                       "openssl s_client -connect 127.0.0.1:" + std::to_string(s.wss) +
                           " -ign_eof 2>&1 | tee /dev/stderr | openssl x509 -noout -text 2>/dev/null; "
                           "printf 'GET /tavora/identify HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\n\\r\\n' | "
                           "openssl s_client -connect 127.0.0.1:" + std::to_string(s.wss) + " -ign_eof -quiet 2>/dev/null"},
                      {}, std::chrono::seconds(60));
  EXPECT_NE(r.out.find("Issuer: CN = localhost"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Subject: CN = localhost"), std::string::npos);
  EXPECT_NE(r.out.find("Public-Key: (2048 bit)"), std::string::npos);
  EXPECT_NE(r.out.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos);
  EXPECT_NE(r.out.find("\"protocol\":\"https\""), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("subject=CN = localhost"), std::string::npos) << r.err;
}

TEST(ServerTls, WebSocketOverTlsExchangesMessages) {
  RunningServer s;
  ASSERT_TRUE(s.server);
  testsupport::TempDir dir;
  const std::string script = writeScript(dir, "wss.py", kWssClient);
  auto r = runProcess({pythonPath(), script, "wss://127.0.0.1:" + std::to_string(s.wss) + s.keyPath()}, {},
                      std::chrono::seconds(60));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"message\":\"Conectado al servidor Tavora Vedoze\",\"protocol\":\"wss\",\"type\":\"connected\"}\n"
            "{\"data\":{\"count\":1},\"type\":\"clientsCount\"}\n"
            "{\"data\":{\"count\":1,\"success\":true},\"id\":1,\"type\":\"clientsCount\"}\n");
}

TEST(ServerTls, AbortedHandshakeIsClosedAndServerKeepsServing) {
  RunningServer s;
  ASSERT_TRUE(s.server);
  {
    RawClient c;  // plain text on the TLS port
    ASSERT_TRUE(c.connect(s.wss));
    c.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(c.waitClosed(std::chrono::seconds(15)));
  }
  {
    RawClient c;  // a ClientHello cut short, then gone
    ASSERT_TRUE(c.connect(s.wss));
    c.send(std::string("\x16\x03\x01\x02\x00\x01", 6));
    c.close();
  }
  auto r = runProcess({"sh", "-c",
                       "printf 'GET /ui/styles.css HTTP/1.1\\r\\n\\r\\n' | openssl s_client -connect 127.0.0.1:" +
                           std::to_string(s.wss) + " -ign_eof -quiet 2>/dev/null"},
                      {}, std::chrono::seconds(30));
  EXPECT_EQ(r.out.rfind("HTTP/1.1 200 OK", 0), 0u) << r.out;
}

TEST(TlsCredentials, KeyIsKeptPrivatelyReusedAndRemadeWhenCorrupt) {
  testsupport::TempDir dir;
  const std::string machine = (dir / "readonly").string();
  const std::string user = (dir / "user" / "Keys").string();
  fs::create_directories(machine);
  fs::permissions(machine, fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
  const bool machineWritable = testsupport::runningAsRoot();  // root writes anywhere

  tavora::TlsCredentials a;
  ASSERT_TRUE(tavora::createTlsCredentials(a, {machine, user}));
  const std::string keyFile = (machineWritable ? machine : user) + "/TavoraVedozeNativeHostTls.pem";
  ASSERT_TRUE(fs::exists(keyFile));
  struct stat st{};
  ASSERT_EQ(stat(keyFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string keyText = testsupport::readFile(keyFile);

  // The key is reused; the certificate is new each time.
  tavora::TlsCredentials b;
  ASSERT_TRUE(tavora::createTlsCredentials(b, {machine, user}));
  EXPECT_EQ(testsupport::readFile(keyFile), keyText);
  EXPECT_NE(a.certificatePem, b.certificatePem);

  testsupport::writeFile(keyFile, "-----BEGIN PRIVATE KEY-----\ngarbage\n-----END PRIVATE KEY-----\n");
  tavora::TlsCredentials c;
  ASSERT_TRUE(tavora::createTlsCredentials(c, {machine, user}));
  const std::string remade = testsupport::readFile(keyFile);
  EXPECT_NE(remade.find("BEGIN PRIVATE KEY"), std::string::npos);
  EXPECT_NE(remade, keyText);
  for (const auto& e : fs::directory_iterator(fs::path(keyFile).parent_path())) {
    EXPECT_EQ(e.path().filename(), "TavoraVedozeNativeHostTls.pem");  // no temporary left behind
  }
  fs::permissions(machine, fs::perms::owner_all, fs::perm_options::replace);

  tavora::TlsCredentials none;
  EXPECT_FALSE(tavora::createTlsCredentials(none, {}));
  EXPECT_FALSE(none.ok);
}

}  // namespace
