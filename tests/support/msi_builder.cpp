/*
 * Writes a WiX description and its source files into a folder beside the package and compiles them
 * with wixl; signing is a separate step that produces a second file with osslsigncode. The source
 * folder, named after the package with ".src" added, is left in place.
 */
#include "support/msi_builder.h"

#include <stdexcept>

#include "support/test_env.h"

namespace testsupport {

std::filesystem::path buildMsi(const std::filesystem::path& workDir, const std::string& name,
                               const MsiOptions& o) {
  const auto stem = workDir / (name + ".src");
  std::filesystem::create_directories(stem);
  writeFile(stem / "payload.txt", o.payload);
  std::string more;
  for (size_t i = 0; i < o.files.size(); ++i) {
    writeFile(stem / o.files[i].first, o.files[i].second);
    // Ids come from the position (F0, F1, ...), since they must be unique and file names may hold
    // characters that an Id does not allow.
    more += "<File Id=\"F" + std::to_string(i) + "\" Source=\"" + o.files[i].first + "\"/>";
  }
  // Option values go into the XML as they stand, so they must already be valid attribute text. The
  // "*" product Id asks for a new product code in each build, while UpgradeCode keeps the builds
  // related.
  const std::string wxs =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<Wix xmlns=\"http://schemas.microsoft.com/wix/2006/wi\">\n"
      " <Product Id=\"*\" Name=\"" + o.productName + "\" Language=\"1033\" Version=\"" + o.version +
      "\" Manufacturer=\"Velmora\" UpgradeCode=\"" + o.upgradeCode + "\">\n"
      "  <Package InstallerVersion=\"200\" Compressed=\"yes\" InstallScope=\"perMachine\"/>\n"
      "  <Media Id=\"1\" Cabinet=\"p.cab\" EmbedCab=\"yes\"/>\n"
      "  <Directory Id=\"TARGETDIR\" Name=\"SourceDir\"><Directory Id=\"ProgramFilesFolder\">\n"
      "   <Directory Id=\"INSTALLDIR\" Name=\"TavoraVedoze\">\n"
      "    <Component Id=\"Payload\" Guid=\"*\"><File Id=\"PayloadFile\" Source=\"payload.txt\"/>" + more +
      "</Component>\n"
      "   </Directory></Directory></Directory>\n"
      "  <Feature Id=\"Main\" Level=\"1\"><ComponentRef Id=\"Payload\"/></Feature>\n"
      " </Product>\n</Wix>\n";
  writeFile(stem / "product.wxs", wxs);
  // workDir should be absolute: wixl runs inside the source folder and would resolve a relative
  // output path there.
  const auto out = workDir / name;
  // wixl finds sources relative to its working folder.
  const auto r = runProcess({"/usr/bin/env", "-C", stem.string(), "/usr/bin/wixl", "-o", out.string(), "product.wxs"});
  if (r.exitCode != 0) throw std::runtime_error("wixl failed: " + r.err);
  return out;
}

void signMsi(const std::filesystem::path& in, const std::filesystem::path& out, PkiBuilder& pki,
             const Identity& signer, const std::vector<Identity>& chain) {
  std::vector<Identity> certs = {signer};
  certs.insert(certs.end(), chain.begin(), chain.end());
  // Named after the output, so packages with different file names signed through one builder keep
  // separate files: a.msi gives a.msi.certs.pem.
  const auto certFile = pki.writeCertsPem(certs, out.filename().string() + ".certs.pem");
  const auto keyFile = pki.writeKeyPem(signer, out.filename().string() + ".key.pem");
  // osslsigncode does not overwrite an existing output. Because of this removal, in and out must
  // be different files.
  std::filesystem::remove(out);
  const auto r = runProcess({"/usr/bin/osslsigncode", "sign", "-certs", certFile.string(), "-key", keyFile.string(),
                             "-in", in.string(), "-out", out.string()});
  if (r.exitCode != 0) throw std::runtime_error("osslsigncode sign failed: " + r.out + r.err);
}

}  // namespace testsupport
