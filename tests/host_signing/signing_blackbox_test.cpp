// The whole road from a page to a signed PDF: the host's server on a
// loopback port, a real WebSocket client, the real library, and independent
// validators on what comes back.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "host/server/ws_server.h"
#include "support/free_port.h"
#include "support/http_stub.h"
#include "support/ltv_services.h"
#include "support/pdf_builder.h"
#include "support/pki_builder.h"
#include "support/test_env.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace testsupport;

// Runs the signing server inside the test process and judges it from outside: requests travel as
// JSON through a Python client, and command-line tools check the signed files. SigningHost builds
// a small PKI and a PKCS#12 file, a test writes settings.json if it needs one, and startHost then
// brings the server up and sets url_, which talk and ask depend on. Replies are read back grouped
// by connection, and expectValidSignedPdf compares the decoded PDF with the one sent. Settings,
// certificates, client scripts and signed files share the isolated root folder of the running
// test.
constexpr const char* kPython = "/usr/bin/python3";
const std::string kClient = std::string(TEST_SOURCE_DIR) + "/tests/host_signing/ws_client.py";
// startHost gives this key to the server and also puts it in the query of url_, so both ends must
// take it from here.
constexpr const char* kAccessKey = "TvZ7qK2mR9xW4nB8cL5pD3fH6jS1gA0e";

int freePort() { return testsupport::freeLoopbackPort(); }

// Binary mode keeps the bytes unchanged. A file that cannot be opened yields an empty string,
// which talk then treats as a reply file that does not parse.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string b64(const std::string& bytes) { return base64(bytes, 0); }

// Strict decoder for the PDFs in replies: invalid input gives an empty string, which later fails
// the size check in expectValidSignedPdf.
std::string fromB64(const std::string& text) {
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts three bytes for each group of four symbols, padding included, so the
  // zero bytes that stand for '=' must be cut off. "TQ==" decodes to n = 3, loses one byte for
  // each '=', and leaves the single byte "M".
  size_t len = static_cast<size_t>(n);
  if (!text.empty() && text.back() == '=') --len;
  if (text.size() > 1 && text[text.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

// Uppercase hex without separators, high nibble first, so the byte 0xA7 becomes "A7". The store
// test compares this text exactly with the fingerprint the host lists.
std::string sha1Hex(const Der& der) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(der.data(), der.size(), d);
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : d) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

class SigningHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here leaves SetUp at once and the test body does not run, but TearDown still does,
    // with server_ null.
    if (geteuid() != 0) GTEST_SKIP() << "settings.json must be owned by root";
    pki_ = std::make_unique<PkiBuilder>(env_.root() / "pki");
    fs::create_directories(env_.root() / "pki");
    CertOptions leaf;
    // The store test expects this common name back as the subject of the listed certificate.
    leaf.commonName = "Firmante Prueba";
    leaf.nonRepudiation = true;
    CertOptions rootOptions;
    rootOptions.commonName = "Raiz Prueba";
    root_ = pki_->makeRoot(rootOptions);
    signer_ = pki_->makeSigner(root_, leaf);
    fs::create_directories(env_.root() / "certs");
    // The password must match PKCS12Password in the settings the tests write and the -W argument
    // given to pk12util.
    const Der p12 = pki_->pkcs12(signer_, {root_}, "clave");
    std::ofstream(env_.root() / "certs" / "firma.p12", std::ios::binary)
        .write(reinterpret_cast<const char*>(p12.data()), static_cast<std::streamsize>(p12.size()));
    fs::create_directories(env_.dataDir() / "Logs");
  }

  // Replaces the whole file. The temporary stream closes at the end of the statement, so the
  // content is on disk before startHost runs. The file belongs to root because SetUp skips the
  // test for other users.
  void writeSettings(const std::string& content) { std::ofstream(env_.settingsFile()) << content; }

  void TearDown() override {
    if (server_) server_->stop();
  }

  void startHost() {
    // The isolated environment has to be in place before the server is constructed and started, so
    // that it does not start with the real one.
    env_.apply();
    const int port = freePort();
    server_ = std::make_unique<tavora::WsServer>(port, freePort(), "127.0.0.1", kAccessKey);
    ASSERT_TRUE(server_->start());
    // The port is the one the server reports after starting, not the one that was asked for.
    url_ = "ws://127.0.0.1:" + std::to_string(server_->httpPort()) + "/?key=" + kAccessKey;
  }

  // Runs client scripts (each on its own connection, all at once).
  std::vector<std::vector<json>> talk(const json& scripts) {
    const fs::path in = env_.root() / "requests.json";
    const fs::path out = env_.root() / "replies.json";
    std::ofstream(in) << scripts.dump();
    // Removes the replies of an earlier call in the same test; otherwise a client that fails
    // before writing would leave them to be read as new.
    fs::remove(out);
    const ProcessResult r = runProcess({kPython, kClient, url_, in.string(), out.string()}, {},
                                       std::chrono::seconds(180));
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    std::vector<std::vector<json>> replies;
    // With exceptions turned off, an empty or broken reply file gives a discarded value, which is
    // not an array. The caller then gets an empty list, which is why tests assert the size before
    // they index.
    const json doc = json::parse(readFile(out), nullptr, false);
    if (!doc.is_array()) return replies;
    // The outer index is the connection and the inner one the request within its script; of each
    // item just the "reply" member is kept.
    for (const auto& script : doc) {
      std::vector<json> list;
      for (const auto& item : script) list.push_back(item["reply"]);
      replies.push_back(std::move(list));
    }
    return replies;
  }
  // Sends one request as a single script on a connection of its own, [[request]], and returns a
  // null value if no reply came back.
  json ask(const json& request) {
    auto r = talk(json::array({json::array({request})}));
    return r.empty() || r[0].empty() ? json() : r[0][0];
  }

  // qpdf and pdfsig on a signed document.
  void expectValidSignedPdf(const std::string& pdf, const std::string& original, int signatures = 1) {
    // An incremental update appends to the file, so the original must survive byte for byte as the
    // prefix of a longer file. A fatal failure here ends this helper but not the test that called
    // it.
    ASSERT_GT(pdf.size(), original.size());
    EXPECT_EQ(pdf.compare(0, original.size(), original), 0) << "not an incremental update";
    // The counter gives each document of a test its own file, so a later check does not overwrite
    // an earlier one.
    const fs::path file = env_.root() / ("signed-" + std::to_string(++counter_) + ".pdf");
    std::ofstream(file, std::ios::binary) << pdf;
    const ProcessResult check = runProcess({"qpdf", "--check", file.string()});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    const ProcessResult sig = runProcess({"pdfsig", file.string()});
    EXPECT_EQ(sig.exitCode, 0) << sig.out << sig.err;
    size_t valid = 0, whole = 0;
    // Counts occurrences by restarting the search one character past the last match. This line of
    // pdfsig speaks of the signature itself; trust in the certificate is reported separately and
    // is not asserted here.
    for (size_t at = 0; (at = sig.out.find("Signature Validation: Signature is Valid.", at)) != std::string::npos; ++at)
      ++valid;
    // pdfsig prints this for a signature that covers the whole file. For one that does not it
    // prints "Not total document signed", whose lowercase "t" keeps it out of the count. One match
    // is enough, since a later update leaves earlier signatures covering just their own part.
    for (size_t at = 0; (at = sig.out.find("Total document signed", at)) != std::string::npos; ++at) ++whole;
    EXPECT_EQ(valid, static_cast<size_t>(signatures)) << sig.out;
    EXPECT_GE(whole, 1u) << sig.out;
  }

  // Members are destroyed in reverse order, so the server goes before the environment it runs in.
  IsolatedEnv env_;
  std::unique_ptr<PkiBuilder> pki_;
  Identity root_, signer_;
  std::unique_ptr<tavora::WsServer> server_;
  std::string url_;
  int counter_ = 0;
};

TEST_F(SigningHost, SignsWithTheConfiguredCertificate) {
  // The relative path is resolved against the folder of settings.json, which is where SetUp put
  // certs/firma.p12.
  writeSettings(R"({"Signature":{"Certificate":{"PKCS12FilePath":"certs/firma.p12","PKCS12Password":"clave"}}})");
  startHost();
  const std::string pdf = simplePdf();
  // Both requests share one connection and cover the two places a document may stand: inside
  // "config" and at the top level. The second also asks for a visible widget with custom text.
  const auto replies = talk(json::array({json::array(
      {{{"type", "signPDF"}, {"id", 1}, {"config", {{"b64PDFContent", b64(pdf)}, {"reason", "Conforme"}}}},
       {{"type", "signPDF"},
        {"id", "dos"},
        {"b64PDFContent", b64(pdf)},
        {"widget", {{"page", 1}, {"x", 50}, {"y", 60}, {"width", 200}, {"height", 70},
                    {"customText", json::array({{{"text", "Firmado por Prueba"}, {"fontSize", 10}}})}}}}})}));
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_EQ(replies[0].size(), 2u);
  for (const json& reply : replies[0]) {
    ASSERT_EQ(reply["type"], "signPDFResponse") << reply.dump().substr(0, 400);
    EXPECT_EQ(reply["data"]["success"], true);
    EXPECT_EQ(reply["data"]["message"], "PDF firmado correctamente");
    expectValidSignedPdf(fromB64(reply["data"]["signedPDF"]), pdf);
  }
  // The id must return with its JSON type intact, a number as a number and a string as a string,
  // so that a page can match replies to requests.
  EXPECT_EQ(replies[0][0]["id"], 1);
  EXPECT_EQ(replies[0][1]["id"], "dos");
}

TEST_F(SigningHost, ErrorReplies) {
  writeSettings(R"({"Signature":{"Certificate":{"PKCS12FilePath":"certs/firma.p12","PKCS12Password":"clave"}}})");
  startHost();
  // A missing document and one that is not a string share a message. The last case sends a valid
  // PDF, so its failure comes from the widget image, whose text decodes to no bytes.
  struct Case {
    json request;
    std::string messageStart;
  } cases[] = {
      {{{"type", "signPDF"}, {"id", 1}}, "No se proporcionó contenido PDF en b64PDFContent"},
      {{{"type", "signPDF"}, {"id", 2}, {"config", {{"b64PDFContent", 12}}}},
       "No se proporcionó contenido PDF en b64PDFContent"},
      {{{"type", "signPDF"}, {"id", 3}, {"b64PDFContent", b64("esto no es un PDF")}}, "PDF parse/write error: "},
      // Text that is no base64 decodes to nothing at all.
      {{{"type", "signPDF"}, {"id", 4}, {"b64PDFContent", "@@@@"}}, "empty input PDF"},
      {{{"type", "signPDF"},
        {"id", 5},
        {"b64PDFContent", b64(simplePdf())},
        {"widget", {{"width", 100}, {"height", 40}, {"b64Image", "!!"}}}},
       "image_kind=JPEG but image bytes are empty"},
  };
  json script = json::array();
  for (const auto& c : cases) script.push_back(c.request);
  // All cases go over one connection, so an error reply must not keep the requests after it from
  // being answered.
  const auto replies = talk(json::array({script}));
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_EQ(replies[0].size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const json& reply = replies[0][i];
    EXPECT_EQ(reply["type"], "error") << reply.dump();
    EXPECT_EQ(reply["id"], cases[i].request["id"]);
    // rfind with position 0 can match just at the start, which makes it a prefix test. The parser
    // message needs this because details follow its fixed beginning.
    EXPECT_EQ(reply.value("message", "").rfind(cases[i].messageStart, 0), 0u) << reply.dump();
    EXPECT_FALSE(reply.contains("data"));
  }
}

// A document whose base64 is too long for the JSON parser's string path is
// decoded where it arrived, signed, and its reply written piece by piece
// from the library's result.
// Every form the decoder takes must sign the very bytes sent, and bad base64
// must fail as it does for a small document.
TEST_F(SigningHost, LargeDocumentsSignTheBytesSent) {
  writeSettings(R"({"Signature":{"Certificate":{"PKCS12FilePath":"certs/firma.p12","PKCS12Password":"clave"}}})");
  startHost();
  PdfBuilder builder = simplePdfBuilder();
  std::string bulk(3u << 19, '\0');  // 1.5 MiB: 2 MiB of base64
  // A fixed seed makes the noise the same on each run, and it must not be zero, since this
  // generator would then yield zeros forever. Varied bytes let a lost, repeated or shifted piece
  // show up in the comparison with the original.
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (char& c : bulk) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  builder.addStream("<< >>", bulk);
  std::string pdf = builder.write();
  // A size divisible by three encodes without '=', and the unpadded case would then equal the
  // plain one. One more byte leaves a remainder of 1, hence "==".
  if (pdf.size() % 3 == 0) pdf += '\n';  // so that the base64 ends in padding
  const std::string plain = b64(pdf);
  std::string spaced;  // a space every 76 symbols, which the decoder skips
  for (size_t i = 0; i < plain.size(); i += 76) spaced += plain.substr(i, 76) + " ";
  std::string unpadded = plain;
  while (unpadded.back() == '=') unpadded.pop_back();
  std::string foreign = plain;
  // '*' is outside the base64 alphabet and sits halfway, so much of the document is good before
  // it. The host must refuse the whole rather than sign the part it could decode.
  foreign[foreign.size() / 2] = '*';
  struct Case {
    const char* name;
    json request;
    bool signs;
  } cases[] = {
      {"in config", {{"type", "signPDF"}, {"id", 1}, {"config", {{"b64PDFContent", plain}, {"reason", "r"}}}}, true},
      {"spaced, top level", {{"type", "signPDF"}, {"id", 2}, {"b64PDFContent", spaced}}, true},
      {"unpadded", {{"id", 3}, {"config", {{"b64PDFContent", unpadded}}}, {"type", "signPDF"}}, true},
      {"foreign byte", {{"type", "signPDF"}, {"id", 4}, {"b64PDFContent", foreign}}, false},
  };
  json script = json::array();
  for (const auto& c : cases) script.push_back(c.request);
  const auto replies = talk(json::array({script}));
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_EQ(replies[0].size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const json& reply = replies[0][i];
    EXPECT_EQ(reply["id"], cases[i].request["id"]);
    if (!cases[i].signs) {
      // Compares the entire reply, with the same message a small undecodable document gets in
      // ErrorReplies. The literal 4 is the id of the one case that must fail.
      EXPECT_EQ(reply, json({{"id", 4}, {"type", "error"}, {"message", "empty input PDF"}}));
      continue;
    }
    ASSERT_EQ(reply["type"], "signPDFResponse") << reply.dump().substr(0, 400);
    // All forms are held against the same pdf, so spaces or missing padding must not change a
    // single decoded byte.
    expectValidSignedPdf(fromB64(reply["data"]["signedPDF"]), pdf);
  }
}

TEST_F(SigningHost, UnreadableConfiguredCertificateIsAnError) {
  // The path is well formed but no such file exists. The request must fail with this exact
  // message, which names the settings key and not the path.
  writeSettings(R"({"Signature":{"Certificate":{"PKCS12FilePath":"certs/no-existe.p12"}}})");
  startHost();
  const json reply = ask({{"type", "signPDF"}, {"id", 1}, {"b64PDFContent", b64(simplePdf())}});
  EXPECT_EQ(reply, json({{"id", 1},
                         {"type", "error"},
                         {"message",
                          "No se pudo leer el certificado configurado en settings.json "
                          "(Signature.Certificate.PKCS12FilePath)"}}));
}

TEST_F(SigningHost, ParallelClients) {
  writeSettings(R"({"Signature":{"Certificate":{"PKCS12FilePath":"certs/firma.p12","PKCS12Password":"clave"}}})");
  startHost();
  SimplePdfOptions pages;
  pages.pages = 3;
  const std::string pdf = simplePdf(pages);
  // Two connections send the same id at the same time, so the host has to keep their replies apart
  // by connection. The third client asks for something other than a signature meanwhile.
  const json sign = {{"type", "signPDF"}, {"id", 1}, {"b64PDFContent", b64(pdf)}};
  const auto replies =
      talk(json::array({json::array({sign}), json::array({sign}), json::array({{{"type", "getLogStats"}, {"id", 1}}})}));
  ASSERT_EQ(replies.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(replies[i].size(), 1u);
    ASSERT_EQ(replies[i][0]["type"], "signPDFResponse") << replies[i][0].dump().substr(0, 300);
    expectValidSignedPdf(fromB64(replies[i][0]["data"]["signedPDF"]), pdf);
  }
  EXPECT_EQ(replies[2][0]["type"], "logStats");
}

TEST_F(SigningHost, StoreCertificatesListedAndUsed) {
  // The user's store: an NSS database holding the signer with its key.
  const fs::path db = env_.root() / "nssdb";
  // Neither the settings nor the requests name this folder, so the host has to find the database
  // through its environment.
  fs::create_directories(db);
  ASSERT_EQ(runProcess({"certutil", "-N", "-d", "sql:" + db.string(), "--empty-password"}).exitCode, 0);
  ASSERT_EQ(runProcess({"pk12util", "-i", (env_.root() / "certs" / "firma.p12").string(), "-d", "sql:" + db.string(),
                        "-W", "clave", "-K", ""})
                .exitCode,
            0);
  // No certificate is configured, so the signature further down has to come from the store.
  writeSettings("{}");
  startHost();
  const json listed = ask({{"type", "getAvailableCertificates"}, {"id", 7}});
  ASSERT_EQ(listed["type"], "getAvailableCertificatesResponse") << listed.dump();
  EXPECT_EQ(listed["id"], 7);
  EXPECT_EQ(listed["data"]["success"], true);
  // The PKCS#12 file was built with the root as well, yet one entry is expected: the signer, whose
  // key was imported with it.
  ASSERT_EQ(listed["data"]["count"], 1) << listed.dump();
  const json& cert = listed["data"]["certificates"][0];
  EXPECT_EQ(cert["index"], 0);
  EXPECT_EQ(cert["fingerprint"], sha1Hex(signer_.certDer()));
  EXPECT_EQ(cert["subject"], "Firmante Prueba");
  EXPECT_EQ(cert["serialNumber"], "");
  EXPECT_EQ(cert["friendlyName"], "");

  const std::string pdf = simplePdf();
  // The fingerprint goes back exactly as listed, which ties the two requests together: what the
  // listing returns must be enough to choose the signer.
  const json signed_ = ask({{"type", "signPDF"},
                            {"id", 8},
                            {"b64PDFContent", b64(pdf)},
                            {"certificateFingerprint", cert["fingerprint"]}});
  ASSERT_EQ(signed_["type"], "signPDFResponse") << signed_.dump().substr(0, 300);
  expectValidSignedPdf(fromB64(signed_["data"]["signedPDF"]), pdf);
}

TEST_F(SigningHost, EmptyStoreListsNothing) {
  const fs::path db = env_.root() / "nssdb";
  fs::create_directories(db);
  ASSERT_EQ(runProcess({"certutil", "-N", "-d", "sql:" + db.string(), "--empty-password"}).exitCode, 0);
  startHost();
  // An empty store is a success, not an error: the list is an empty array and the count 0.
  EXPECT_EQ(ask({{"type", "getAvailableCertificates"}, {"id", 1}}),
            json({{"id", 1},
                  {"type", "getAvailableCertificatesResponse"},
                  {"data", {{"success", true}, {"certificates", json::array()}, {"count", 0}}}}));
}

// The administrator's timestamp service with its own credentials, and a
// page's service taking its place whole.
TEST_F(SigningHost, TimestampServices) {
  CertOptions tsaOptions;
  tsaOptions.commonName = "TSA Prueba";
  const Identity tsa = pki_->makeTsa(root_, tsaOptions);
  const TsaService service = makeTsaService(*pki_, tsa, {root_});
  HttpStub stub;
  // Both routes answer with the same timestamp service, so the recorded path is what tells which
  // address the host chose.
  stub.setRoute("/admin", service.route());
  stub.setRoute("/page", service.route());
  // The literal is split to insert the stub's address, which is known just at run time.
  writeSettings(R"({"Signature":{"Certificate":{"PKCS12FilePath":"certs/firma.p12","PKCS12Password":"clave"},)"
                R"("TSP":{"Url":")" + stub.url("/admin") + R"(","User":"adm","Password":"admpw"}}})");
  startHost();
  const std::string pdf = simplePdf();
  const auto replies = talk(json::array({json::array(
      {{{"type", "signPDF"}, {"id", 1}, {"b64PDFContent", b64(pdf)}},
       {{"type", "signPDF"}, {"id", 2}, {"b64PDFContent", b64(pdf)}, {"timestampProviderUrl", stub.url("/page")}}})}));
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_EQ(replies[0].size(), 2u);
  for (const json& reply : replies[0]) {
    ASSERT_EQ(reply["type"], "signPDFResponse") << reply.dump().substr(0, 300);
    expectValidSignedPdf(fromB64(reply["data"]["signedPDF"]), pdf);
  }
  const auto seen = stub.requests();
  // One request per signature: the credentials must go out with the first attempt, not after a
  // refusal.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["path"], "/admin");
  EXPECT_EQ(seen[0]["headers"].value("Authorization", ""), "Basic " + b64("adm:admpw"));
  EXPECT_EQ(seen[1]["path"], "/page");
  // The administrator's user and password must not follow when the page names its own service.
  EXPECT_FALSE(seen[1]["headers"].contains("Authorization")) << seen[1].dump();
}

TEST_F(SigningHost, EffectiveSettingsMaskSecrets) {
  writeSettings(R"({"Signature":{"Certificate":{"PKCS12FilePath":"certs/firma.p12","PKCS12Password":"clave"},)"
                R"("TSP":{"Url":"http://127.0.0.1:9/","User":"u","Password":"tsa-secreto"}}})");
  startHost();
  const json reply = ask({{"type", "reloadSettings"}, {"id", 1}});
  EXPECT_EQ(reply["type"], "effectiveSettings");
  // Both masks have eight asterisks although the passwords have 5 and 11 characters, so the length
  // is not given away either.
  EXPECT_EQ(reply["data"]["certificate"]["pkcs12Password"], "********");
  EXPECT_EQ(reply["data"]["tsa"]["password"], "********");
  // Searches the whole reply, so a password copied into some other field would also be caught.
  // Paths and names in these settings must therefore not contain either word.
  EXPECT_EQ(reply.dump().find("clave"), std::string::npos);
  EXPECT_EQ(reply.dump().find("tsa-secreto"), std::string::npos);
}

}  // namespace
