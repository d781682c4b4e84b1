/*
 * Checks the update feed, downloads a newer installer and records it for the next start.
 * runUpdateCycle wraps runCycle, which finds the base URL, fetches and parses latest.yml, compares
 * versions and, if asked to download, streams the installer through InstallerSink into a staged
 * file while hashing it. The file gets its final name only after the hash and the publisher have
 * been checked, and the pending record is written last, so it refers to an installer that passed
 * both. Progress goes to the callback and the outcome to the CycleResult.
 */
#include "host/update/update_check.h"

#include <openssl/evp.h>

#include <atomic>
#include <memory>

#include "host/data_dir.h"
#include "host/host_settings.h"
#include "host/host_version.h"
#include "host/hostlog.h"
#include "host/platform/files.h"
#include "host/platform/registry.h"
#include "host/string_util.h"
#include "host/update/package_publisher.h"
#include "host/update/updatecoord.h"

namespace tavora {

using platform::Registry;

namespace {

constexpr const char* kCategory = "Update";

// Zero means no override. It is atomic because a test may set it while a cycle runs on another
// thread.
std::atomic<int64_t> feedLimitOverrideMs{0};

// Text made only of white space gives an empty string, which isAllBlank relies on.
std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  const size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

bool isAllBlank(const std::string& s) { return trim(s).empty(); }

// A size read by the rules of one version part.
bool readNumber(const std::string& text, int64_t& out) {
  const auto parts = splitVersion(text);
  // Exactly one part is accepted: "1024" is read, "10.24" has two parts and is refused. out is
  // left alone on failure.
  if (!parts || parts->size() != 1) return false;
  out = (*parts)[0];
  return true;
}

// An incremental SHA-512 whose errors stick: once a step fails, ok_ stays false and finishBase64
// returns an empty string, so callers need to test only the final result.
class Sha512 {
 public:
  Sha512() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha512(), nullptr) == 1;
  }
  void update(const void* data, size_t n) { ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), data, n) == 1; }
  std::string finishBase64() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), digest, &len) != 1) return {};
    // A finished context cannot be used again, so a second call returns an empty string.
    ok_ = false;
    return base64Encode(digest, len);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
  bool ok_ = false;
};

// The installer goes to a private temporary file, hashed on the way and
// refused past the size limit.
class InstallerSink : public HttpBodySink {
 public:
  explicit InstallerSink(platform::StagedFile& file) : file_(file) {}
  bool write(const char* data, size_t length) override {
    // Subtracting from the limit avoids the overflow that adding length could cause. received_
    // never exceeds the limit, so the difference cannot wrap: with 10 bytes left, a chunk of 10
    // passes and one of 11 stops the transfer.
    if (length > kMaxInstallerBytes - received_) return false;
    received_ += length;
    hash_.update(data, length);
    return file_.write(data, length);
  }
  std::string digest() { return hash_.finishBase64(); }

 private:
  // Held by reference, so the staged file must outlive the sink.
  platform::StagedFile& file_;
  Sha512 hash_;
  uint64_t received_ = 0;
};

// Escapes spaces only: "App Setup.msi" becomes "App%20Setup.msi". Other characters pass through
// unchanged.
std::string urlEscapedName(const std::string& name) {
  std::string out;
  for (char c : name) out += c == ' ' ? std::string("%20") : std::string(1, c);
  return out;
}

}  // namespace

std::string sha512Base64(const uint8_t* data, size_t length) {
  // Uses the same class as the download, so both produce digests in the same form.
  Sha512 h;
  h.update(data, length);
  return h.finishBase64();
}

void applyLatestYmlField(const std::string& key, const std::string& rawValue, bool topLevel,
                         updatecoord::FeedInfo& info) {
  std::string value = trim(rawValue);
  // One matching pair of quotes is removed: '2.1.0' becomes 2.1.0. The length test keeps a lone
  // quote from counting as both ends.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  if (topLevel) {
    if (key == "version") info.version = value;
    else if (key == "path") info.path = value;
    else if (key == "sha512") info.sha512 = value;
    else if (key == "releaseDate") info.releaseDate = value;
    return;
  }
  // Item fields go to the last entry of files, so an entry must have been added first; without one
  // the field is dropped.
  if (info.files.empty()) return;
  auto& item = info.files.back();
  if (key == "url") {
    item.url = value;
  } else if (key == "sha512") {
    item.sha512 = value;
  } else if (key == "size") {
    // An unreadable size is stored as 0 and flagged, and the flag makes runCycle refuse the whole
    // feed.
    if (!readNumber(value, item.size)) {
      item.size = 0;
      info.unreadableNumber = true;
    }
  }
}

// Reads the small part of YAML the feed uses: top-level "key: value" lines and one list named
// files. Unknown keys are ignored. info is added to and not cleared, so it should arrive empty.
bool parseLatestYml(const std::string& text, updatecoord::FeedInfo& info) {
  bool inFiles = false;
  bool haveItem = false;
  size_t start = 0;
  // The bound includes text.size() so that a last line without a newline is still read; the tests
  // on end then leave the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (isAllBlank(line)) {
      if (end == text.size()) break;
      continue;
    }
    size_t indent = 0;
    while (indent < line.size() && line[indent] == ' ') ++indent;
    line = line.substr(indent);
    // A line without indentation closes the files list, so the items of a later list are not taken
    // for installers.
    if (indent == 0) {
      inFiles = false;
      haveItem = false;
      // Only the first colon splits the line, so a value that contains colons, such as a time or a
      // URL, stays whole.
      const size_t colon = line.find(':');
      if (colon != std::string::npos) {
        const std::string key = trim(line.substr(0, colon));
        if (key == "files") {
          inFiles = true;
        } else {
          applyLatestYmlField(key, line.substr(colon + 1), true, info);
        }
      }
    } else if (inFiles) {
      // In "  - url: a.msi" the dash opens a new entry and the rest, "url: a.msi", is handled
      // below as its first field. Further indented lines fill the same entry.
      if (line.size() >= 2 && line.compare(0, 2, "- ") == 0) {
        info.files.push_back({});
        haveItem = true;
        line = trim(line.substr(2));
      }
      const size_t colon = line.find(':');
      if (haveItem && colon != std::string::npos) {
        applyLatestYmlField(trim(line.substr(0, colon)), line.substr(colon + 1), false, info);
      }
    }
    if (end == text.size()) break;
  }
  // The version is the one required field; the caller deals with a missing hash or name.
  return !info.version.empty();
}

bool readAutoUpdateEnabled() {
  const auto v = Registry::readDword(Registry::Hive::User, kHostRegistryKey, "AutoUpdateEnabled");
  // Updates are on unless the value exists and is 0.
  return !v || *v != 0;
}

namespace updatecoord {

const char* stateText(State state) {
  switch (state) {
    case State::Checking:
    case State::Downloading:
      return "checking";
    case State::Available:
    case State::Downloaded:
      return "available";
    case State::Error:
      return "error";
    // States without a text of their own, such as Disabled, are shown as no update.
    default:
      return "no-update";
  }
}

// Each level is tested before it is used, so a missing section or a value of the wrong type gives
// an empty string, which feedBaseUrl takes as no override.
std::string readSettingsFeedUrl() {
  const SettingsRead s = readSettings();
  if (!s.trusted || !s.parsed || !s.document.is_object()) return {};
  const auto updates = s.document.find("Updates");
  if (updates == s.document.end() || !updates->is_object()) return {};
  const auto url = updates->find("ServerUrl");
  if (url == updates->end() || !url->is_string()) return {};
  return url->get<std::string>();
}

void setFeedTimeLimitForTesting(std::chrono::milliseconds limit) { feedLimitOverrideMs.store(limit.count()); }

// Later sources replace earlier ones: the built-in default, then updateServerUrl from the version
// information, then settings.json. Trailing slashes are removed at the end because runCycle adds
// "/latest.yml" and "/" plus the file name.
std::string feedBaseUrl() {
  std::string base = kDefaultUpdateServerUrl;
  const auto machine = Registry::readString(Registry::Hive::Machine, kHostRegistryKey, "UpdateServerUrl");
  if (machine && !isHttpsUrl(*machine)) {
    hostlog::write("WARN", kCategory, "Se ignora UpdateServerUrl del registro del equipo: debe ser una URL https://");
  }
  // A failure while reading the version information leaves base as it was, so the default remains
  // usable.
  try {
    const auto info = buildVersionInfo();
    const auto cfg = info.find("updateConfig");
    if (cfg != info.end() && cfg->is_object()) {
      const auto url = cfg->find("updateServerUrl");
      if (url != cfg->end() && url->is_string()) base = url->get<std::string>();
    }
  } catch (...) {
  }
  const std::string s = readSettingsFeedUrl();
  if (!s.empty()) {
    bool clean = s.size() >= 8 && s.compare(0, 8, "https://") == 0;
    for (unsigned char c : s) {
      if (c < 32 || c == 127) clean = false;
    }
    if (clean) {
      base = s;
      // The URL may hold a user and password, so it is redacted before it reaches the log.
      hostlog::write("INFO", kCategory, "URL de actualización redirigida por settings.json: " + logSafe(redactUrl(s)));
    } else {
      hostlog::write("WARN", kCategory,
                     "Se ignora Updates.ServerUrl de settings.json: debe ser una URL https:// sin caracteres de "
                     "control");
    }
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

namespace {

bool isSuccess(const HttpResponse& r) { return r.ok && r.status >= 200 && r.status <= 299; }

// Each return leaves state and message set in the result. The checks run from cheap to costly, so
// a disabled or current host downloads no installer.
CycleResult runCycle(bool download, const StateCallback& callback, const std::atomic<bool>* stop) {
  CycleResult result;
  // Keeps the result and the callback in step. The Disabled returns below fill the result
  // directly, so the callback hears nothing of them.
  auto report = [&](State s, const std::string& v, const std::string& m) {
    result.state = s;
    result.message = m;
    if (callback) callback(s, v, m);
  };

  if (isPackaged()) {
    result.state = State::Disabled;
    result.message = "Las actualizaciones las gestiona Microsoft Store";
    return result;
  }
  const auto policy = Registry::readDword(Registry::Hive::Machine, kHostRegistryKey, "DisableUpdates");
  // A missing value or 0 allows updates; any other number disables them.
  if (policy && *policy != 0) {
    result.state = State::Disabled;
    result.message = "Actualizaciones deshabilitadas por política";
    return result;
  }
  if (callback) callback(State::Checking, "", "Comprobando actualizaciones...");

  const std::string base = feedBaseUrl();
  const int64_t limitOverride = feedLimitOverrideMs.load();
  // A zero or negative override falls back to kFeedTimeLimit.
  const HttpGetOptions feedOptions{limitOverride > 0 ? std::chrono::milliseconds(limitOverride) : kFeedTimeLimit, stop};
  const HttpResponse feed = httpGet(utf8ToWide(base + "/latest.yml"), nullptr, feedOptions);
  if (!isSuccess(feed)) {
    report(State::Error, "",
           feed.ok ? "Error del servidor de actualizaciones (HTTP " + std::to_string(feed.status) + ")"
                   : "No se pudo comprobar actualizaciones: " + feed.error);
    return result;
  }
  // Part of a feed (cut short, past the memory bound, out of time) is no feed.
  if (!feed.complete) {
    report(State::Error, "", "No se pudo comprobar actualizaciones: la respuesta del servidor llegó incompleta");
    return result;
  }
  FeedInfo info;
  bool versionReadable = false;
  const bool parsed = parseLatestYml(feed.body, info);
  // When parsing fails newer is 0, but versionReadable is still false, so the result is an error
  // and not "no update".
  const int newer = parsed ? compareVersions(info.version, kRunningVersion, &versionReadable) : 0;
  if (!parsed || !versionReadable || info.unreadableNumber) {
    report(State::Error, "", "No se pudo interpretar la información de actualización");
    return result;
  }
  if (newer <= 0) {
    report(State::NoUpdate, "", "No hay actualizaciones disponibles");
    return result;
  }
  const std::string version = info.version;
  result.version = version;

  std::wstring pendingPath;
  std::string pendingVersion;
  // A pending installer that is as new or newer is kept: with 2.3.0 pending and 2.2.0 in the feed,
  // nothing is downloaded and 2.3.0 is reported.
  if (readPendingUpdate(pendingPath, pendingVersion) && compareVersions(pendingVersion, version) >= 0) {
    report(State::Downloaded, pendingVersion,
           "Actualización v" + pendingVersion + " descargada — se aplicará al reiniciar");
    return result;
  }
  if (!download) {
    report(State::Available, version, "Actualización disponible: v" + version);
    return result;
  }
  if (callback) callback(State::Downloading, version, "Descargando actualización v" + version + "...");

  // The name comes from path, then from the first file's url, then from the version. Only the part
  // after the last separator is kept, so the feed can choose a file name but not a folder.
  std::string name = !info.path.empty() ? info.path : !info.files.empty() ? info.files.front().url : std::string();
  const size_t sep = lastPathSeparator(utf8ToWide(name));
  if (sep != std::wstring::npos) name = wideToUtf8(utf8ToWide(name).substr(sep + 1));
  if (name.empty()) name = "TavoraVedoze-Setup-" + version + ".msi";
  // Checked before the name is used in a local path or in the download URL.
  if (!isValidMsiFileName(utf8ToWide(name))) {
    report(State::Error, version, "El servidor de actualizaciones publicó un nombre de instalador no válido");
    hostlog::write("ERROR", kCategory, "Nombre de MSI no válido en latest.yml: " + logSafe(name));
    return result;
  }
  const std::string expected =
      !info.sha512.empty() ? info.sha512 : !info.files.empty() ? info.files.front().sha512 : std::string();

  const std::string folder = wideToUtf8(updatesDirectory());
  const std::string target = folder + "/" + name;
  const char* downloadFailed = "No se pudo descargar el instalador de la actualización";
  platform::StagedFile staged;
  // Staged in the folder of the final file under a dotted temporary name, so an unfinished
  // download never bears the installer's name.
  if (!staged.create(folder, "." + name + ".part-", 0644)) {
    report(State::Error, version, downloadFailed);
    return result;
  }
  InstallerSink sink(staged);
  // The empty first member means no overall time limit, as a large installer may be slow to
  // arrive; stop can still end the transfer.
  const HttpResponse got = httpGet(utf8ToWide(base + "/" + urlEscapedName(name)), &sink, {{}, stop});
  // A body cut short or past the size limit is no installer.
  if (!isSuccess(got) || !got.complete) {
    staged.discard();
    report(State::Error, version, downloadFailed);
    return result;
  }
  if (expected.empty()) {
    staged.discard();
    report(State::Error, version, "El servidor de actualizaciones no publicó el hash del instalador");
    hostlog::write("ERROR", kCategory, "latest.yml sin sha512; se descarta la actualización");
    return result;
  }
  const std::string actual = sink.digest();
  // An empty digest means that hashing itself failed and is refused like a mismatch. The
  // comparison is of Base64 text, so it is exact to the letter.
  if (actual.empty() || actual != expected) {
    staged.discard();
    report(State::Error, version, "La verificación de integridad (SHA-512) del instalador falló");
    hostlog::write("ERROR", kCategory, "SHA-512 del MSI no coincide con latest.yml; descartado");
    return result;
  }
  const PublisherIdentity publisher = productPublisherIdentity();
  std::wstring subject;
  // An empty identity must be refused here, because verifyAuthenticode would then accept any
  // trusted signature. The staged file is checked before commit gives it its final name.
  if (publisher.empty() || !verifyAuthenticode(utf8ToWide(staged.path()), publisher, &subject)) {
    staged.discard();
    report(State::Error, version, "El instalador descargado no está firmado por Velmora");
    hostlog::write("ERROR", kCategory,
                   "MSI descargado RECHAZADO: firma ausente, no confiable o de un editor inesperado (encontrado: '" +
                       (subject.empty() ? std::string("<sin firma>") : logSafe(wideToUtf8(subject))) + "')");
    return result;
  }
  if (!staged.commit(target)) {
    report(State::Error, version, downloadFailed);
    hostlog::write("ERROR", kCategory, "No se pudo guardar el MSI verificado en " + logSafe(target));
    return result;
  }
  if (!writePendingUpdate(version, utf8ToWide(target), expected)) {
    // Without a record the installer would not be applied, so it is deleted instead of being left
    // in the folder.
    std::remove(target.c_str());
    report(State::Error, version, "No se pudo registrar la actualización descargada");
    hostlog::write("ERROR", kCategory, "No se pudo escribir pending.json; se descarta la actualización");
    return result;
  }
  report(State::Downloaded, version, "Actualización v" + version + " descargada — se aplicará al reiniciar");
  hostlog::write("INFO", kCategory,
                 "Actualización v" + logSafe(version) + " descargada y verificada; pendiente de aplicar al reiniciar");
  return result;
}

}  // namespace

CycleResult runUpdateCycle(bool download, const StateCallback& callback, const std::atomic<bool>* stop) {
  try {
    // Exceptions from the cycle or from the callback end here and become an Error result, so none
    // reaches the caller.
    return runCycle(download, callback, stop);
  } catch (...) {
    CycleResult r;
    r.state = State::Error;
    r.message = "No se pudo comprobar actualizaciones";
    return r;
  }
}

}  // namespace updatecoord
}  // namespace tavora
