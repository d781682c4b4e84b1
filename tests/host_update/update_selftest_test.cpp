// The update diagnostics and the pending update at start, run as users run
// them: a child host with every location in the test's folders.
#include <gtest/gtest.h>

#include <csignal>

#include "host/platform/registry.h"
#include "update_fixture.h"

using namespace testsupport;
using updatetest::UpdateMachine;
namespace fs = std::filesystem;

namespace {

// The tests below compare whole outputs that start with this line, so a new host version changes
// it. The versions in the packages and feeds are chosen around 2.0.21 and have to move with it.
constexpr const char* kBanner = "Tavora Vedoze (host nativo) v2.0.21\n";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The part of the --selftest-update output that is the same with and without a package beside the
// executable. The first run below expects it followed by one closing line, the second uses it as a
// prefix to cut off.
std::string fixedUpdateLines() {
  return std::string(kBanner) +
         "[selftest-update] compareVersions:\n"
         "  2.0.1 vs 2.0.0 = 1\n"
         "  2.0.0 vs 2.0.1 = -1\n"
         "  1.0.0 vs 1.0.0 = 0\n"
         "  2.0.1 vs 2.0.10 = -1\n"
         "  2.0 vs 2.0.0 = 0\n"
         "  2.1 vs 2.0.9 = 1\n"
         "[selftest-update] parseLatestYml ok=1 version=2.0.1 files=1 url=TavoraVedoze-Setup-2.0.1.msi "
         "size=179000000 sha512=ABC123hashbase64== path=TavoraVedoze-Setup-2.0.1.msi "
         "releaseDate=2026-07-07T00:00:00.000Z\n"
         "[selftest-update] SHA512(\"\") base64 = "
         "z4PhNX7vuL3xVChQ1m2AB9Yg5AULVxXcg/SpIdNs6c5H0NE8XYXysP+DGNKHfuwvY7kxvUdBeoGlODJ6+SfaPg==  [OK: coincide "
         "con valor conocido]\n"
         "[selftest-update] SHA512(\"abc\") base64 = "
         "3a81oZNherrMQXNJriBBMRLm+k6JqX6iCp7u5ktV05ohkpkqJ0/BqDa6PCOj/uu9RU1EI2Q86A4qmslPpUyknw==\n"
         "[selftest-update] Authenticode /usr/bin/env = sin firma EMBEBIDA (catalog-signed; esperado)\n"
         "[selftest-update] Authenticode libvelmora_pades_core.so = sin firma embebida de confianza\n"
         "[selftest-update] Authenticode tavora_updater = sin firma embebida de confianza\n"
         "[selftest-update] Authenticode tavora_vedoze_host (sin firmar) = invalido/sin firma (esperado)\n";
}

}  // namespace

// Runs the diagnostic twice: from the build folder, where no signed package lies beside the host
// and the publisher checks are skipped, and from a folder prepared with one.
TEST(UpdateSelfTests, UpdateBuildingBlocks) {
  UpdateMachine m;
  auto r = runProcess({TEST_HOST_EXE, "--selftest-update"}, m.env.vars());
  EXPECT_EQ(0, r.exitCode);
  EXPECT_EQ(fixedUpdateLines() +
                "[selftest-update] (sin MSI firmado junto al exe; se omiten las pruebas de editor y propiedades)\n",
            r.out);

  // A copy of the host beside a package of its own version signed by the
  // publisher.
  const fs::path folder = m.work / "install";
  fs::create_directories(folder);
  // The diagnostic looks beside its own executable, so the host is copied to the package instead
  // of the package being put into the build folder, where it would change the first run.
  fs::copy_file(TEST_HOST_EXE, folder / "tavora_vedoze_host");
  testsupport::MsiOptions o;
  o.version = "2.0.21";
  const auto raw = buildMsi(m.work.path(), "raw.msi", o);
  signMsi(raw, folder / "TavoraVedozeNative-2.0.21.msi", m.pki, m.publisher);
  r = runProcess({(folder / "tavora_vedoze_host").string(), "--selftest-update"}, m.env.vars());
  EXPECT_EQ(0, r.exitCode);
  // rfind with position 0 tests for a prefix. It is an ASSERT because the substr below throws if
  // the output is shorter than the fixed lines.
  ASSERT_EQ(0u, r.out.rfind(fixedUpdateLines(), 0)) << r.out;
  const std::string rest = r.out.substr(fixedUpdateLines().size());
  // signer() uses the legal name for both CN and O, and the fixture made the publisher with
  // country ES.
  const std::string subject = "CN=" + updatetest::kLegalName + ", O=" + updatetest::kLegalName + ", C=ES";
  // The certificate is made anew in each run, so its fingerprint can't be written down here. The
  // check stops at the label, and the exact comparison resumes after the end of that line.
  EXPECT_EQ(0u, rest.find("[selftest-update] MSI sujeto = " + subject + "  huella = ")) << rest;
  const size_t eol = rest.find('\n');
  ASSERT_NE(std::string::npos, eol);
  EXPECT_EQ(rest.substr(eol + 1),
            "[selftest-update] editor exacto (CN/O/C de Velmora) = ACEPTADO [OK]\n"
            "[selftest-update] mismo nombre, otro pais = RECHAZADO [OK]\n"
            "[selftest-update] CN parcial \"Velmora\" = RECHAZADO [OK]\n"
            "[selftest-update] MSI UpgradeCode = {6E4B2C1D-9A37-4F0E-B8D5-2C7A1E93F460}  ProductVersion = 2.0.21\n");
}

// Takes one update through the whole path: feed text, download, verification and the pending
// record. The child's output is compared in full, so the order of the states counts too: checking
// twice, then available.
TEST(UpdateSelfTests, CheckUpdateRunsOneRealCycle) {
  UpdateMachine m;
  const std::string name = "TavoraVedoze-Setup-2.0.22.msi";
  // The package has to be signed before it is hashed, because the feed must carry the hash of the
  // bytes that are served.
  const auto msi = m.package(name, "2.0.22", &m.publisher);
  m.serveFeed(m.ymlFor("2.0.22", name, updatetest::sha512Base64OfFile(msi)));
  m.serveFile(name, msi);
  const auto r = runProcess({TEST_HOST_EXE, "--selftest-checkupdate"}, m.env.vars());
  EXPECT_EQ(0, r.exitCode);
  // The record is expected to point at the downloaded copy in the updates folder, not at the
  // package in the work folder that the feed serves from.
  const std::string target = (m.updatesDir() / name).string();
  EXPECT_EQ(std::string(kBanner) +
                "[selftest-checkupdate] Ciclo REAL contra el feed configurado (settings.json Updates.ServerUrl o "
                "valor compilado)...\n"
                "  [checking] Comprobando actualizaciones...\n"
                "  [checking] v2.0.22 Descargando actualización v2.0.22...\n"
                "  [available] v2.0.22 Actualización v2.0.22 descargada — se aplicará al reiniciar\n"
                "[selftest-checkupdate] Final: estado=available version=2.0.22 | Actualización v2.0.22 descargada — "
                "se aplicará al reiniciar\n"
                "[selftest-checkupdate] pending.json OK -> v2.0.22 @ " +
                target + "\n",
            r.out);
  EXPECT_NE(std::string::npos, m.logs().find("[INFO] [Update] Actualización v2.0.22 descargada y verificada"));

  // Nothing newer: the same diagnostic says so.
  UpdateMachine n;
  // The feed offers the version the host already has, 2.0.21, and lists no file. A second machine
  // keeps the first one's pending record out of this run, which must end with none.
  n.serveFeed("version: 2.0.21\n");
  const auto none = runProcess({TEST_HOST_EXE, "--selftest-checkupdate"}, n.env.vars());
  EXPECT_NE(std::string::npos, none.out.find("[selftest-checkupdate] Final: estado=no-update version=(ninguna) | No "
                                             "hay actualizaciones disponibles\n"
                                             "[selftest-checkupdate] Sin actualizacion pendiente tras la "
                                             "comprobacion.\n"))
      << none.out;
}

TEST(UpdateSelfTests, HttpGet) {
  UpdateMachine m;
  // The text is 29 bytes before the filler: 15 for the version, 2 for CR LF, 11 for the path and 1
  // for LF. With 300 times y that makes the 329 bytes expected below.
  m.serveFeed(std::string("version: 2.0.22\r\npath: x.msi\n") + std::string(300, 'y'));
  // Without a URL: the built-in feed's latest.yml (here the registry's).
  auto r = runProcess({TEST_HOST_EXE, "--selftest-http"}, m.env.vars());
  EXPECT_EQ(0, r.exitCode);
  // The head shows the first 200 bytes with each CR and LF turned into a space, hence two spaces
  // after the version and one after x.msi. After those 29 characters 171 of the y remain.
  const std::string head = "version: 2.0.22  path: x.msi " + std::string(200 - 29, 'y');
  EXPECT_EQ(std::string(kBanner) + "[selftest-http] GET " + m.feed->url("/tavora-vedoze/updates/latest.yml") +
                "\n  status=200 bytes=329\n  head: " + head + "\n[selftest-http] updatesDisabledByPolicy=0\n",
            r.out);

  // The stub is destroyed when the lambda returns, which leaves a port number that was just free.
  // A connection to it is refused at once, so the failure needs no timeout.
  const int closed = [] {
    HttpStub s;
    return s.port();
  }();
  auto env = m.env.vars();
  // Turns the policy on for the second run. The output shows that it is reported as 1 while the
  // GET for an explicit URL is still attempted.
  writeFile(m.env.root() / "etc" / "registry.json",
            R"({"keys":{"SOFTWARE\\TavoraVedoze":{"DisableUpdates":{"type":"REG_DWORD","data":1}}}})");
  // The trailing --serve must not start the server: the output ends after the diagnostic and the
  // exit code is 0, even though the request failed.
  r = runProcess({TEST_HOST_EXE, "--selftest-http", "http://127.0.0.1:" + std::to_string(closed) + "/x", "--serve"},
                 env);
  EXPECT_EQ(0, r.exitCode);
  EXPECT_EQ(std::string(kBanner) + "[selftest-http] GET http://127.0.0.1:" + std::to_string(closed) +
                "/x\n  fallo: envío/recepción falló (WinHttp err=12029)\n[selftest-http] updatesDisabledByPolicy=1\n",
            r.out);
}

// A verified update waiting at start starts the task once per version:
// without a task the host says so and starts as usual, and a later start
// with the same version pending starts at once.
TEST(UpdateSelfTests, PendingUpdateAtStart) {
  UpdateMachine m;
  // One byte is no real package, yet the start below still tries the task: at this point the file
  // has to exist under a valid name, and its content is not what decides.
  writeFile(m.updatesDir() / "TavoraVedoze-Setup-2.0.22.msi", "x");
  writeFile(m.updatesDir() / "pending.json", R"({"msi":"TavoraVedoze-Setup-2.0.22.msi","version":"2.0.22"})");
  // Waiting for "[serve]" makes sure the update messages, which come before it, are out before
  // SIGTERM ends the host. Port 0 lets the system pick a free one, so the three starts can't
  // collide with other tests.
  auto start = [&] {
    ChildProcess host({TEST_HOST_EXE, "--serve", "--port", "0"}, m.env.vars());
    EXPECT_TRUE(host.waitForOutput("[serve]", std::chrono::seconds(20))) << host.outSoFar() << host.errSoFar();
    return host.stop(SIGTERM).out;
  };
  std::string out = start();
  // Position 0 requires these lines to open the output, so the attempt is made before the server
  // starts.
  EXPECT_EQ(0u, out.find(std::string(kBanner) +
                         "[update] Actualización v2.0.22 pendiente; aplicándola antes de arrancar...\n"
                         "[update] No se pudo disparar la tarea de actualización; arranque normal.\n"))
      << out;
  EXPECT_TRUE(has(m.logs(), "[WARN] [Update] No se pudo disparar la tarea de actualización (código 1); ¿está "
                            "instalada la tarea TavoraVedozeUpdater?\n"))
      << m.logs();
  out = start();
  // "[serve]" directly after the notice shows that no second attempt came between them, although
  // pending.json is still there.
  EXPECT_EQ(0u, out.find(std::string(kBanner) + "[update] La actualización v2.0.22 ya se intentó; arranque normal.\n[serve]"))
      << out;
  // Once nothing is pending the memory goes, so the next update gets its try.
  fs::remove(m.updatesDir() / "pending.json");
  start();
  // The second start relied on this value to know that 2.0.22 had been tried. It is read from the
  // test process itself, which works because the fixture applied the machine's environment here as
  // well.
  EXPECT_FALSE(tavora::platform::Registry::getValue(tavora::platform::Registry::Hive::User, "SOFTWARE\\TavoraVedoze",
                                                    "UpdateAttemptedVersion"));
}
