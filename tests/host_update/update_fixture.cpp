/*
 * Builds the machine the update tests run on and gives them the steps to publish an update to it.
 * The constructor makes the test CA, its certificates, the environment, the TLS feed and the
 * registry value naming that feed, each step using what the previous ones left. A test then
 * usually builds a package, hashes it, puts the hash into the text of latest.yml and serves both
 * under the same URL prefix. Afterwards it reads the log files and the paths the feed was asked
 * for.
 */
#include "update_fixture.h"

#include <openssl/evp.h>

#include <fstream>
#include <sstream>

#include "host/host_settings.h"
#include "host/hostlog.h"
#include "host/platform/registry.h"

namespace updatetest {

using namespace testsupport;

namespace {
CertOptions named(const std::string& cn, const std::string& o = "", const std::string& c = "") {
  CertOptions opts;
  opts.commonName = cn;
  opts.organization = o;
  opts.country = c;
  return opts;
}
}  // namespace

UpdateMachine::UpdateMachine() {
  root = pki.makeRoot(named("Update Test Root"));
  tlsServer = pki.makeTlsServer(root, named("127.0.0.1"));
  publisher = signer("ES");
  caFile = pki.writeCertPem(root, "root.pem");
  tlsFiles = {pki.writeCertPem(tlsServer, "tls.pem"), pki.writeKeyPem(tlsServer, "tls-key.pem")};
  env.set("TAVORA_EXTRA_CA_FILE", caFile.string());
  env.apply();
  // A proxy taken over from the developer's shell would get the requests meant for the loopback
  // feed.
  unsetenv("http_proxy");
  unsetenv("https_proxy");
  unsetenv("HTTPS_PROXY");
  unsetenv("all_proxy");
  unsetenv("ALL_PROXY");
  fs::create_directories(updatesDir());
  fs::create_directories(env.dataDir() / "Logs");
  feed = std::make_unique<HttpStub>(tlsFiles);
  // Written after the stub exists, since its URL is known only then.
  tavora::platform::Registry::setValue(tavora::platform::Registry::Hive::Machine, tavora::kHostRegistryKey,
                                       "UpdateServerUrl",
                                       tavora::platform::RegValue::string(feed->url("/tavora-vedoze/updates")));
  tavora::hostlog::init();
}

Identity UpdateMachine::signer(const std::string& country, const std::string& name) {
  return pki.makeCodeSigner(root, named(name, name, country));
}

fs::path UpdateMachine::package(const std::string& fileName, const std::string& version, const Identity* by) {
  MsiOptions o;
  o.version = version;
  return package(fileName, o, by);
}

fs::path UpdateMachine::package(const std::string& fileName, const MsiOptions& o, const Identity* by) {
  // The unsigned build keeps its "raw-" prefix, so without a signer the returned file is not
  // called fileName. Callers should use the returned path.
  const fs::path raw = buildMsi(work.path(), "raw-" + fileName, o);
  if (!by) return raw;
  const fs::path out = work.path() / fileName;
  signMsi(raw, out, pki, *by);
  return out;
}

void UpdateMachine::serveFeed(const std::string& yml) {
  const fs::path f = work.path() / "latest.yml";
  writeFile(f, yml);
  feed->setRoute("/tavora-vedoze/updates/latest.yml", {{"body_file", f.string()}});
}

void UpdateMachine::serveFile(const std::string& name, const fs::path& file, nlohmann::json extra) {
  // Set last, so a body_file already in extra is replaced by this file.
  extra["body_file"] = file.string();
  feed->setRoute("/tavora-vedoze/updates/" + name, extra);
}

std::string UpdateMachine::ymlFor(const std::string& version, const std::string& name,
                                  const std::string& sha512) const {
  // The hash appears twice, in the files entry and at the top level. The size is a fixed 1000 and
  // does not follow the package.
  return "version: " + version + "\nfiles:\n  - url: " + name + "\n    sha512: " + sha512 +
         "\n    size: 1000\npath: " + name + "\nsha512: " + sha512 + "\nreleaseDate: '2026-07-07T00:00:00.000Z'\n";
}

std::string UpdateMachine::logs() const {
  std::string all;
  std::error_code ec;
  // With the error code a missing folder yields an empty string instead of an exception. The order
  // of the files is unspecified, so search the result for single lines.
  for (const auto& e : fs::directory_iterator(env.dataDir() / "Logs", ec)) {
    if (e.path().extension() == ".log") all += readFile(e.path());
  }
  return all;
}

std::vector<std::string> UpdateMachine::requestedPaths() const {
  std::vector<std::string> out;
  for (const auto& r : feed->requests()) out.push_back(r["path"]);
  return out;
}

std::string sha512Base64OfFile(const fs::path& file) {
  const std::string bytes = readFile(file);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha512(), nullptr);
  // Four characters for each started group of three bytes: 64 digest bytes give 4 * 22 = 88.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
  std::string b64(4 * ((len + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(len));
  return b64;
}

}  // namespace updatetest
