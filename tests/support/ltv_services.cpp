/*
 * Writes the certificate, key, configuration and index files that the openssl tools read, and
 * describes each service as a JSON route for an HttpStub. The make functions write files and
 * return their paths; the route methods only turn those paths into JSON, so one service can be
 * routed repeatedly with different options. The endpoint functions combine these parts for a whole
 * chain.
 */
#include "support/ltv_services.h"

#include <openssl/x509.h>

#include <memory>

namespace testsupport {
namespace {

// Gives the slash-separated form, such as "/C=XX/CN=name", that openssl uses in the subject column
// of its index. Longer subjects are cut to fit the buffer.
std::string subject_text(const Identity& id) {
  char buf[512];
  X509_NAME_oneline(X509_get_subject_name(id.cert.get()), buf, sizeof buf);
  return buf;
}

}  // namespace

nlohmann::json TsaService::route(const std::filesystem::path& queryFile) const {
  nlohmann::json t = {{"config", config.string()}, {"section", section}};
  if (!queryFile.empty()) t["query_file"] = queryFile.string();
  return {{"tsa", t}};
}

TsaService makeTsaService(PkiBuilder& pki, const Identity& tsa, const std::vector<Identity>& extraCerts,
                          const std::string& name) {
  TsaService s;
  s.tsaCertPem = pki.writeCertPem(tsa, name + "-cert.pem");
  const auto key = pki.writeKeyPem(tsa, name + "-key.pem");
  std::vector<Identity> certs = extraCerts;
  certs.insert(certs.begin(), tsa);
  const auto chain = pki.writeCertsPem(certs, name + "-chain.pem");
  // openssl ts reads this hexadecimal number and writes the next one back for each reply, so the
  // file is state shared by all replies of the service.
  const auto serial = pki.writeFile(name + "-serial", std::string("01\n"));
  // The section name must equal TsaService::section, which the route passes on beside the file. A
  // request whose digest is not listed under digests is rejected, and default_policy applies when
  // the request names no policy.
  const std::string conf =
      "[ tsa_config ]\n"
      "serial = " + serial.string() + "\n"
      "crypto_device = builtin\n"
      "signer_cert = " + s.tsaCertPem.string() + "\n"
      "certs = " + chain.string() + "\n"
      "signer_key = " + key.string() + "\n"
      "signer_digest = sha256\n"
      "default_policy = 1.2.3.4.1\n"
      "digests = sha1, sha256, sha384, sha512\n"
      "accuracy = secs:1\n"
      "ordering = no\n"
      "tsa_name = no\n"
      "ess_cert_id_chain = no\n"
      "ess_cert_id_alg = sha256\n";
  s.config = pki.writeFile(name + ".cnf", conf);
  return s;
}

nlohmann::json OcspService::route(int ndays) const {
  return {{"ocsp",
           {{"index", index.string()}, {"ca", caPem.string()}, {"rsigner", signerPem.string()},
            {"rkey", signerKey.string()}, {"ndays", ndays}}}};
}

OcspService makeOcspService(PkiBuilder& pki, const Identity& ca, const Identity& responder,
                            const std::vector<Identity>& good, const std::vector<Identity>& revoked,
                            const std::string& name) {
  OcspService s;
  s.caPem = pki.writeCertPem(ca, name + "-ca.pem");
  s.signerPem = pki.writeCertPem(responder, name + "-signer.pem");
  s.signerKey = pki.writeKeyPem(responder, name + "-signer-key.pem");
  std::string index;
  // Six tab-separated columns: status, expiry, revocation time, serial, file name, subject. A
  // valid certificate has no revocation time, but its tab must stay or the serial would land in
  // the wrong column.
  for (const auto& id : good) index += "V\t301231235959Z\t\t" + id.serialHex() + "\tunknown\t" + subject_text(id) + "\n";
  for (const auto& id : revoked) {
    index += "R\t301231235959Z\t240101000000Z\t" + id.serialHex() + "\tunknown\t" + subject_text(id) + "\n";
  }
  s.index = pki.writeFile(name + "-index.txt", index);
  return s;
}

EndpointUrls endpointUrls(const HttpStub& stub) {
  // Filled by position with four strings, so a swapped pair would still compile. The paths must
  // match the keys in EndpointServices::routes().
  return {stub.url("/root.crl"), stub.url("/issuing.crl"), stub.url("/issuing-ocsp"), stub.url("/root-ocsp")};
}

nlohmann::json EndpointServices::routes(const std::vector<std::string>& absent) const {
  nlohmann::json all = {{"/tsa", tsa.route()},
                        {"/root-ocsp", rootOcsp.route(3)},
                        {"/issuing-ocsp", issuingOcsp.route(3)},
                        {"/root.crl", {{"body_file", rootCrl.string()}}},
                        {"/issuing.crl", {{"body_file", issuingCrl.string()}}}};
  // Erasing a path that is not there does nothing, so a misspelt entry leaves every route in
  // place.
  for (const auto& path : absent) all.erase(path);
  return all;
}

EndpointServices makeEndpointServices(PkiBuilder& pki, const EndpointChain& chain) {
  EndpointServices s;
  s.tsa = makeTsaService(pki, chain.tsa, {chain.root}, "endpoint-tsa");
  // Each responder knows only what its own CA issued: the root's index lists the issuing CA and
  // the TSA, the other one the signer. Certificates outside an index are answered as unknown.
  s.rootOcsp = makeOcspService(pki, chain.root, chain.rootResponder, {chain.issuing, chain.tsa}, {}, "root-ocsp");
  s.issuingOcsp = makeOcspService(pki, chain.issuing, chain.issuingResponder, {chain.signer}, {}, "issuing-ocsp");
  s.rootCrl = pki.writeFile("endpoint-root.crl", chain.rootCrl);
  s.issuingCrl = pki.writeFile("endpoint-issuing.crl", chain.issuingCrl);
  return s;
}

}  // namespace testsupport
