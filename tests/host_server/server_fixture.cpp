/*
 * Prepares files in a test's temporary directory: a PKCS#12 signer together with the settings text
 * that points to it, and helper scripts. The caller must keep the directory alive while the paths
 * are in use.
 */
#include "server_fixture.h"

#include <fstream>

#include "support/pki_builder.h"

namespace servertest {

std::string signingSettings(const testsupport::TempDir& dir) {
  testsupport::PkiBuilder pki(dir.path());
  testsupport::CertOptions rootOptions, leaf;
  rootOptions.commonName = "Raiz Prueba";
  leaf.commonName = "Firmante Prueba";
  const testsupport::Identity root = pki.makeRoot(rootOptions);
  const testsupport::Identity signer = pki.makeSigner(root, leaf);
  const testsupport::Der p12 = pki.pkcs12(signer, {root}, "clave");
  const std::string file = (dir.path() / "firma.p12").string();
  // The temporary stream closes at the end of this statement, so the file is complete before its
  // path is handed out.
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(p12.data()), static_cast<std::streamsize>(p12.size()));
  return R"({"Signature":{"Certificate":{"PKCS12FilePath":")" + file + R"(","PKCS12Password":"clave"}}})";
}

std::string writeScript(const testsupport::TempDir& dir, const std::string& name, const std::string& text) {
  const std::string path = (dir.path() / name).string();
  std::ofstream(path) << text;
  return path;
}

}  // namespace servertest
