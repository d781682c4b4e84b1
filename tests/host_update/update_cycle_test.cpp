#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "host/platform/registry.h"
#include "host/host_settings.h"
#include "host/server/message_router.h"
#include "host/server/update_commands.h"
#include "host/string_util.h"
#include "host/update/update_check.h"
#include "host/update/updatecoord.h"
#include "update_fixture.h"

using namespace testsupport;
using namespace tavora;
using updatecoord::State;
using updatetest::UpdateMachine;
namespace fs = std::filesystem;

namespace {

// A hash that differs from sha, whatever letter sha begins with.
std::string otherHash(const std::string& sha) { return std::string(sha[0] == 'Q' ? "R" : "Q") + sha.substr(1); }

constexpr const char* kName = "TavoraVedoze-Setup-2.0.22.msi";
constexpr const char* kFeedPath = "/tavora-vedoze/updates/latest.yml";
const std::string kInstallerPath = std::string("/tavora-vedoze/updates/") + kName;

struct Step {
  State state;
  std::string version;
  std::string message;
};

updatecoord::CycleResult cycle(bool download, std::vector<Step>* steps = nullptr) {
  return updatecoord::runUpdateCycle(download, [steps](State s, const std::string& v, const std::string& msg) {
    if (steps) steps->push_back({s, v, msg});
  });
}

// Only installers are left in the Updates folder, and only these.
std::vector<std::string> updatesFiles(const UpdateMachine& m) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(m.updatesDir())) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(UpdateCycle, DownloadsVerifiesAndRecordsANewerVersion) {
  UpdateMachine m;
  const auto msi = m.package(kName, "2.0.22", &m.publisher);
  const std::string sha = updatetest::sha512Base64OfFile(msi);
  m.serveFeed(m.ymlFor("2.0.22", kName, sha));
  m.serveFile(kName, msi);

  // A page's check only reports.
  auto r = cycle(false);
  EXPECT_EQ(State::Available, r.state);
  EXPECT_EQ("2.0.22", r.version);
  EXPECT_EQ("Actualización disponible: v2.0.22", r.message);
  EXPECT_TRUE(updatesFiles(m).empty());

  std::vector<Step> steps;
  r = cycle(true, &steps);
  EXPECT_EQ(State::Downloaded, r.state);
  EXPECT_EQ("2.0.22", r.version);
  EXPECT_EQ("Actualización v2.0.22 descargada — se aplicará al reiniciar", r.message);
  ASSERT_EQ(3u, steps.size());
  EXPECT_EQ(State::Checking, steps[0].state);
  EXPECT_EQ("Comprobando actualizaciones...", steps[0].message);
  EXPECT_EQ(State::Downloading, steps[1].state);
  EXPECT_EQ("Descargando actualización v2.0.22...", steps[1].message);
  EXPECT_EQ(State::Downloaded, steps[2].state);

  const std::string target = (m.updatesDir() / kName).string();
  EXPECT_EQ((std::vector<std::string>{kName, "pending.json"}), updatesFiles(m));
  EXPECT_EQ(readFile(msi), readFile(target));
  EXPECT_EQ("{\n  \"msi\": \"" + target + "\",\n  \"sha512\": \"" + sha + "\",\n  \"version\": \"2.0.22\"\n}",
            readFile(m.updatesDir() / "pending.json"));
  EXPECT_NE(std::string::npos,
            m.logs().find("[INFO] [Update] Actualización v2.0.22 descargada y verificada; pendiente de aplicar al "
                          "reiniciar\n"));

  // Pending already: no second download, whatever the caller asks.
  const size_t before = m.requestedPaths().size();
  for (bool download : {false, true}) {
    r = cycle(download);
    EXPECT_EQ(State::Downloaded, r.state);
    EXPECT_EQ("Actualización v2.0.22 descargada — se aplicará al reiniciar", r.message);
  }
  const auto paths = m.requestedPaths();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), kInstallerPath), 1);
  EXPECT_EQ(before + 2, paths.size());

  // The page's command reports it.
  MessageRouter router;
  const auto reply = router.handleMessage({{"type", "checkForUpdates"}, {"id", 4}});
  ASSERT_EQ(1u, reply.size());
  EXPECT_EQ(
      R"({"data":{"message":"Actualización v2.0.22 descargada — se aplicará al reiniciar","pending":true,"status":"available","version":"2.0.22"},"id":4,"type":"updateStatus"})",
      reply[0].dump());
}

// Every refused download leaves nothing behind and nothing pending.
TEST(UpdateCycle, RefusedDownloadsLeaveNothing) {
  UpdateMachine m;
  const auto good = m.package(kName, "2.0.22", &m.publisher);
  const auto unsignedMsi = m.package("u.msi", "2.0.22", nullptr);
  const auto foreignSigner = m.signer("US");
  const auto foreign = m.package("f.msi", "2.0.22", &foreignSigner);
  const auto huge = m.work / "huge.msi";
  {
    // One byte past the limit.
    std::ofstream out(huge, std::ios::binary);
    out.seekp(static_cast<std::streamoff>(kMaxInstallerBytes));
    out.put('x');
  }
  const std::string bad = otherHash(updatetest::sha512Base64OfFile(good));
  struct Case {
    const char* label;
    fs::path file;
    std::string sha;  // "" : the feed names no hash
    nlohmann::json route;
    std::string message;
    std::string log;
  } cases[] = {
      {"wrong hash", good, bad, {}, "La verificación de integridad (SHA-512) del instalador falló",
       "[ERROR] [Update] SHA-512 del MSI no coincide con latest.yml; descartado\n"},
      {"no hash", good, "", {}, "El servidor de actualizaciones no publicó el hash del instalador",
       "[ERROR] [Update] latest.yml sin sha512; se descarta la actualización\n"},
      {"unsigned", unsignedMsi, "", {}, "El instalador descargado no está firmado por Velmora",
       "(encontrado: '<sin firma>')\n"},
      {"foreign", foreign, "", {}, "El instalador descargado no está firmado por Velmora",
       "[ERROR] [Update] MSI descargado RECHAZADO: firma ausente, no confiable o de un editor inesperado "
       "(encontrado: 'CN=" + updatetest::kLegalName + ", O=" + updatetest::kLegalName + ", C=US')\n"},
      {"cut short", good, "", {{"cut_after", 3000}}, "No se pudo descargar el instalador de la actualización", ""},
      {"over the limit", huge, "", {}, "No se pudo descargar el instalador de la actualización", ""},
      {"missing", fs::path(), "", {}, "No se pudo descargar el instalador de la actualización", ""},
  };
  for (const auto& c : cases) {
    std::string sha = c.sha;
    if (sha.empty() && std::string(c.label) != "no hash" && !c.file.empty()) {
      sha = updatetest::sha512Base64OfFile(c.file);
    }
    m.feed->setRoutes(nlohmann::json::object());
    if (std::string(c.label) == "no hash") {
      m.serveFeed("version: 2.0.22\npath: " + std::string(kName) + "\n");
    } else {
      m.serveFeed(m.ymlFor("2.0.22", kName, sha.empty() ? "AAAA" : sha));
    }
    if (!c.file.empty()) m.serveFile(kName, c.file, c.route.is_null() ? nlohmann::json::object() : c.route);
    const auto r = cycle(true);
    EXPECT_EQ(State::Error, r.state) << c.label;
    EXPECT_EQ("2.0.22", r.version) << c.label;
    EXPECT_EQ(c.message, r.message) << c.label;
    if (!c.log.empty()) {
      EXPECT_NE(std::string::npos, m.logs().find(c.log)) << c.label << "\n" << m.logs();
    }
    EXPECT_TRUE(updatesFiles(m).empty()) << c.label;
  }
}

TEST(UpdateCycle, FeedOutcomes) {
  UpdateMachine m;
  struct Case {
    std::string yml;
    State state;
    std::string message;
  } cases[] = {
      {"version: 2.0.21\n", State::NoUpdate, "No hay actualizaciones disponibles"},
      {"version: 2.0.21.0\r\n", State::NoUpdate, "No hay actualizaciones disponibles"},
      {"version: '2.0.22-beta'\n", State::NoUpdate, "No hay actualizaciones disponibles"},
      {std::string("version: 2.0.22\0junk\n", 21), State::NoUpdate, "No hay actualizaciones disponibles"},
      {"version: 2.0.3\n", State::NoUpdate, "No hay actualizaciones disponibles"},
      {"version: \"2.1\"\n", State::Available, "Actualización disponible: v2.1"},
      {"version: v2.0.22\n", State::Error, "No se pudo interpretar la información de actualización"},
      {"path: x.msi\n", State::Error, "No se pudo interpretar la información de actualización"},
      {"version: 2.0.22\nfiles:\n  - url: a.msi\n    size: big\n", State::Error,
       "No se pudo interpretar la información de actualización"},
  };
  for (const auto& c : cases) {
    m.serveFeed(c.yml);
    const auto r = cycle(false);
    EXPECT_EQ(c.state, r.state) << c.yml;
    EXPECT_EQ(c.message, r.message) << c.yml;
    EXPECT_EQ(c.state == State::Available ? "2.1" : "", r.version) << c.yml;
  }
  m.feed->setRoute(kFeedPath, {{"fail_after", 0}});
  EXPECT_EQ("Error del servidor de actualizaciones (HTTP 503)", cycle(false).message);
  m.feed.reset();  // nobody answers
  const auto r = cycle(false);
  EXPECT_EQ(State::Error, r.state);
  EXPECT_EQ("No se pudo comprobar actualizaciones: envío/recepción falló (WinHttp err=12029)", r.message);
}

// A feed that arrives in part is unreadable, however it was cut: closed
// before its length, past the memory bound, or out of the feed's time.
TEST(UpdateCycle, IncompleteFeedIsAFailedCheck) {
  UpdateMachine m;
  const std::string incomplete = "No se pudo comprobar actualizaciones: la respuesta del servidor llegó incompleta";
  const auto yml = m.work / "latest.yml";
  writeFile(yml, "version: 2.0.22\nsha512: " + std::string(200, 'A') + "\n");
  const nlohmann::json routes[] = {
      {{"body_file", yml.string()}, {"cut_after", 16}},
      {{"repeat", {{"byte", 'v'}, {"count", (16 << 20) + 1}}}},
      {{"body_file", yml.string()}, {"trickle", 0.05}},
  };
  updatecoord::setFeedTimeLimitForTesting(std::chrono::milliseconds(1500));
  for (const auto& route : routes) {
    m.feed->setRoute(kFeedPath, route);
    const auto r = cycle(true);
    EXPECT_EQ(State::Error, r.state) << route;
    EXPECT_EQ(incomplete, r.message) << route;
  }
  updatecoord::setFeedTimeLimitForTesting(std::chrono::milliseconds(0));
  const auto paths = m.requestedPaths();
  EXPECT_EQ(3, std::count(paths.begin(), paths.end(), std::string(kFeedPath)));
  EXPECT_EQ(paths.size(), 3u) << "no installer is asked for";
  EXPECT_TRUE(updatesFiles(m).empty());
}

TEST(UpdateCycle, InstallerNameComesFromTheFeedButNotItsHost) {
  UpdateMachine m;
  const auto msi = m.package("Pkg-2.0.22.msi", "2.0.22", &m.publisher);
  const std::string sha = updatetest::sha512Base64OfFile(msi);
  m.serveFeed("version: 2.0.22\nfiles:\n  - url: https://elsewhere.example/dir/Pkg-2.0.22.msi\n    sha512: " + sha +
              "\n");
  m.serveFile("Pkg-2.0.22.msi", msi);
  EXPECT_EQ(State::Downloaded, cycle(true).state);
  EXPECT_TRUE(fs::exists(m.updatesDir() / "Pkg-2.0.22.msi"));

  // Neither path nor files: the default name.
  UpdateMachine n;
  const auto def = n.package("TavoraVedoze-Setup-2.1.msi", "2.1", &n.publisher);
  n.serveFeed("version: 2.1\nsha512: " + updatetest::sha512Base64OfFile(def) + "\n");
  n.serveFile("TavoraVedoze-Setup-2.1.msi", def);
  EXPECT_EQ(State::Downloaded, cycle(true).state);

  // A refused name ends before any download.
  n.serveFeed("version: 2.2\npath: evil$name.msi\nsha512: x\n");
  const auto r = cycle(true);
  EXPECT_EQ(State::Error, r.state);
  EXPECT_EQ("El servidor de actualizaciones publicó un nombre de instalador no válido", r.message);
  EXPECT_NE(std::string::npos, n.logs().find("[ERROR] [Update] Nombre de MSI no válido en latest.yml: evil$name.msi\n"));
  const auto paths = n.requestedPaths();
  EXPECT_EQ(0, std::count(paths.begin(), paths.end(), "/tavora-vedoze/updates/evil$name.msi"));
}

TEST(UpdateCycle, PolicyDisablesWithoutAnyRequest) {
  UpdateMachine m;
  m.serveFeed("version: 2.0.22\n");
  platform::Registry::setValue(platform::Registry::Hive::Machine, kHostRegistryKey, "DisableUpdates",
                               platform::RegValue::dword(1));
  std::vector<Step> steps;
  const auto r = cycle(true, &steps);
  EXPECT_EQ(State::Disabled, r.state);
  EXPECT_EQ("Actualizaciones deshabilitadas por política", r.message);
  EXPECT_TRUE(steps.empty());
  EXPECT_TRUE(m.feed->requests().empty());
  EXPECT_STREQ("no-update", updatecoord::stateText(r.state));
  // Another type is no policy.
  platform::Registry::setValue(platform::Registry::Hive::Machine, kHostRegistryKey, "DisableUpdates",
                               platform::RegValue::string("1"));
  EXPECT_EQ(State::Available, cycle(false).state);
}

TEST(UpdateCycle, FailedPendingRecordIsAnError) {
  UpdateMachine m;
  const auto msi = m.package(kName, "2.0.22", &m.publisher);
  m.serveFeed(m.ymlFor("2.0.22", kName, updatetest::sha512Base64OfFile(msi)));
  m.serveFile(kName, msi);
  fs::create_directory(m.updatesDir() / "pending.json");
  const auto r = cycle(true);
  EXPECT_EQ(State::Error, r.state);
  EXPECT_EQ("No se pudo registrar la actualización descargada", r.message);
  EXPECT_EQ(std::vector<std::string>{"pending.json"}, updatesFiles(m));
}

TEST(UpdateCycle, SettingsFileRedirectsTheFeed) {
  UpdateMachine m;
  HttpStub other(m.tlsFiles);
  const auto yml = m.work / "other.yml";
  writeFile(yml, "version: 2.0.30\n");
  other.setRoute("/mirror/latest.yml", {{"body_file", yml.string()}});
  m.serveFeed("version: 2.0.22\n");
  const std::string mirror = "https://user:secret@127.0.0.1:" + std::to_string(other.port()) + "/mirror//";
  struct Case {
    std::string url;
    std::string version;
    std::string log;
  } cases[] = {
      {mirror, "2.0.30",
       "[INFO] [Update] URL de actualización redirigida por settings.json: https://127.0.0.1:" +
           std::to_string(other.port()) + "/mirror//\n"},
      {"http://127.0.0.1:" + std::to_string(other.port()) + "/mirror", "2.0.22",
       "[WARN] [Update] Se ignora Updates.ServerUrl de settings.json: debe ser una URL https:// sin caracteres de "
       "control\n"},
      {"https://127.0.0.1:" + std::to_string(other.port()) + "/mir\tror", "2.0.22", "[WARN] [Update] Se ignora"},
  };
  for (const auto& c : cases) {
    writeFile(m.env.settingsFile(), nlohmann::json({{"Updates", {{"ServerUrl", c.url}}}}).dump());
    fs::permissions(m.env.settingsFile(), fs::perms(0644));
    const auto r = cycle(false);
    EXPECT_EQ("Actualización disponible: v" + c.version, r.message) << c.url;
    EXPECT_NE(std::string::npos, m.logs().find(c.log)) << c.url << "\n" << m.logs();
  }
  EXPECT_EQ(std::string::npos, m.logs().find("secret"));
  // A settings file anyone may write is not read.
  writeFile(m.env.settingsFile(), nlohmann::json({{"Updates", {{"ServerUrl", mirror}}}}).dump());
  fs::permissions(m.env.settingsFile(), fs::perms(0666));
  EXPECT_EQ("Actualización disponible: v2.0.22", cycle(false).message);
}

// A machine value that is not https is ignored, and said so, as the same
// value in settings.json is.
TEST(UpdateCycle, PlainHttpMachineFeedIsIgnoredWithAWarning) {
  UpdateMachine m;
  platform::Registry::setValue(platform::Registry::Hive::Machine, kHostRegistryKey, "UpdateServerUrl",
                               platform::RegValue::string("http://127.0.0.1:" + std::to_string(m.feed->port()) +
                                                          "/tavora-vedoze/updates"));
  EXPECT_EQ(kDefaultUpdateServerUrl, updatecoord::feedBaseUrl());
  EXPECT_NE(std::string::npos,
            m.logs().find("[WARN] [Update] Se ignora UpdateServerUrl del registro del equipo: debe ser una URL https://\n"))
      << m.logs();
}

TEST(UpdateCycle, StatusJsonAndAutoUpdateChoice) {
  UpdateMachine m;
  EXPECT_EQ(R"({"message":"m","pending":false,"status":"checking"})",
            updateStatusToJson(State::Downloading, "", "m").dump());
  EXPECT_EQ(R"({"message":"m","pending":false,"status":"error","version":"2.1"})",
            updateStatusToJson(State::Error, "2.1", "m").dump());
  EXPECT_EQ("no-update", updateStatusToJson(State::Disabled, "", "")["status"]);

  EXPECT_TRUE(readAutoUpdateEnabled());
  MessageRouter router;
  router.handleMessage({{"type", "setAutoUpdateEnabled"}, {"enabled", false}});
  EXPECT_FALSE(readAutoUpdateEnabled());
  EXPECT_EQ(false, router.handleMessage({{"type", "getAutoUpdateEnabled"}})[0]["data"]["enabled"]);
  platform::Registry::setValue(platform::Registry::Hive::User, kHostRegistryKey, "AutoUpdateEnabled",
                               platform::RegValue::string("0"));
  EXPECT_TRUE(readAutoUpdateEnabled()) << "only a DWORD 0 turns it off";
}

TEST(UpdateFeed, ReadsTheSmallYamlSubset) {
  const std::string text =
      "version: \"2.0.30\"\r\n"
      "\tpath: ignored-outside-the-list.msi\r\n"
      "files:\r\n"
      "  - url: 'first.msi'\r\n"
      "    sha512: ''\r\n"
      "    size: 12\r\n"
      "  -\r\n"
      "  - sha512: \"second\"\r\n"
      "    url: second.msi\r\n"
      "    no colon here\r\n"
      "   \r\n"
      "path: top.msi\r\n"
      "  - url: after-the-list.msi\r\n"
      "sha512:  'top:hash'  \r\n"
      "releaseDate: '2026-07-07'\r\n"
      "Version: 9.9.9\r\n";
  updatecoord::FeedInfo info;
  ASSERT_TRUE(parseLatestYml(text, info));
  EXPECT_EQ("2.0.30", info.version);
  EXPECT_EQ("top.msi", info.path);
  EXPECT_EQ("top:hash", info.sha512);
  EXPECT_EQ("2026-07-07", info.releaseDate);
  ASSERT_EQ(2u, info.files.size());
  EXPECT_EQ("first.msi", info.files[0].url);
  EXPECT_EQ("", info.files[0].sha512);
  EXPECT_EQ(12, info.files[0].size);
  EXPECT_EQ("second.msi", info.files[1].url);
  EXPECT_EQ("second", info.files[1].sha512);
  EXPECT_FALSE(info.unreadableNumber);

  updatecoord::FeedInfo none;
  EXPECT_FALSE(parseLatestYml("path: a.msi\nversion:\n", none));
}

// The top-level hash decides; the file's is only a fallback.
TEST(UpdateCycle, TopLevelHashWins) {
  UpdateMachine m;
  const auto msi = m.package(kName, "2.0.22", &m.publisher);
  const std::string sha = updatetest::sha512Base64OfFile(msi);
  m.serveFile(kName, msi);
  const std::string wrong = otherHash(sha);
  const auto yml = [&](const std::string& top, const std::string& file) {
    std::string t = "version: 2.0.22\nfiles:\n  - url: " + std::string(kName) + "\n    sha512: " + file + "\n";
    if (!top.empty()) t += "sha512: " + top + "\n";
    return t;
  };
  m.serveFeed(yml(wrong, sha));
  EXPECT_EQ("La verificación de integridad (SHA-512) del instalador falló", cycle(true).message);
  m.serveFeed(yml("", sha));
  EXPECT_EQ(State::Downloaded, cycle(true).state);
  updatecoord::deletePendingUpdate();
  m.serveFeed(yml(sha, wrong));
  EXPECT_EQ(State::Downloaded, cycle(true).state);
}
