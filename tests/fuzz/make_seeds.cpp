// Writes each fuzz target's starting corpus from the test fixtures:
//   fuzz_make_seeds OUT_DIR   ->  OUT_DIR/<target>/<n>
// Nothing here is committed; the corpus is made again whenever it is needed.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/pdf_builder.h"
#include "support/pki_builder.h"
#include "support/test_env.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace testsupport;

namespace {

// The corpus root; main sets it before the first seed, and both overloads of seed depend on it.
fs::path g_out;

// Names each file by the number of entries already in the target's folder: 0, then 1, then 2. A
// second run into the same OUT_DIR therefore adds files after the old ones, provided the numbering
// has no gaps.
void seed(const std::string& target, const std::string& bytes) {
  const fs::path dir = g_out / target;
  fs::create_directories(dir);
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  std::ofstream(dir / std::to_string(n), std::ios::binary) << bytes;
}
void seed(const std::string& target, const Der& der) { seed(target, std::string(der.begin(), der.end())); }

// A client frame: masked unless told otherwise.
std::string frame(uint8_t opcode, const std::string& payload, bool fin = true, bool masked = true) {
  std::string f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  const uint8_t m = masked ? 0x80 : 0;
  // The length takes one of three forms: up to 125 in the second byte itself, up to 65535 as the
  // marker 126 and two bytes, beyond that as 127 and eight bytes, high byte first. A masked
  // payload of 300 bytes gives 0xFE 0x01 0x2C.
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(m | payload.size()));
  } else if (payload.size() < 65536) {
    f.push_back(static_cast<char>(m | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xFF));
  } else {
    f.push_back(static_cast<char>(m | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((uint64_t{payload.size()} >> (8 * i)) & 0xFF));
  }
  // A fixed key keeps the corpus the same from run to run. It stands between the length and the
  // payload, and the reader undoes the XOR with it: "hi" goes out as 0x5F 0x93.
  const uint8_t key[4] = {0x37, 0xFA, 0x21, 0x3D};
  if (masked) f.append(reinterpret_cast<const char*>(key), 4);
  for (size_t i = 0; i < payload.size(); ++i)
    f.push_back(static_cast<char>(masked ? payload[i] ^ key[i % 4] : payload[i]));
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_make_seeds OUT_DIR\n");
    return 2;
  }
  g_out = argv[1];
  TempDir work;

  const std::string pdf = simplePdf();
  // Later seeds pick messages[0] and messages[3] by position, so a new message belongs at the end.
  const std::vector<json> messages = {
      {{"type", "getVersion"}, {"id", 1}},
      {{"type", "getClientsCount"}, {"id", "a"}},
      {{"type", "getRecentLogs"}, {"id", 2}, {"count", 50}},
      {{"type", "signPDF"},
       {"id", 3},
       {"config",
        {{"b64PDFContent", base64(pdf, 0)},
         {"reason", "Conforme"},
         {"level", 3},
         {"timestampProviderUrl", "http://127.0.0.1:9/tsa"}}}},
      {{"type", "signPDF"},
       {"id", "dos"},
       {"b64PDFContent", base64(pdf, 0)},
       {"certificateFingerprint", "00112233445566778899AABBCCDDEEFF00112233"},
       {"widget",
        {{"page", 1}, {"x", 50}, {"y", 60}, {"width", 200}, {"height", 70},
         {"customText", json::array({{{"text", "Firmado por Prueba"}, {"fontSize", 10}}})}}},
       {"formFields", {{"nombre", "Ana"}}}},
  };
  for (const json& m : messages) {
    seed("router_readers", m.dump());
    seed("ws_frames", frame(1, m.dump()));
  }
  // Valid JSON grammar, but the number is too large for a double, so the parser's range check is
  // reached.
  seed("router_readers", R"({"type":"a","n":1e400})");
  seed("router_readers", "[[[[[[[[1]]]]]]]]");
  const std::string sign = messages[3].dump();
  // One message in three fragments, cut at bytes 20 and 50. Opcode 0 continues the message and
  // only the last fragment has FIN set; the ping between them must not disturb the assembly.
  seed("ws_frames", frame(1, sign.substr(0, 20), false) + frame(9, "hi") + frame(0, sign.substr(20, 30), false) +
                        frame(0, sign.substr(50), true));
  // An unmasked binary message, then a pong and a close frame with status 1000 (0x03E8). The close
  // comes last because the target stops reading there.
  seed("ws_frames", frame(2, messages[0].dump(), true, false) + frame(10, "x") + frame(8, "\x03\xe8"));
  // A document long enough to be decoded as it arrives, and one whose
  // base64 turns foreign part-way.
  std::string bulk = pdf;
  while (bulk.size() < 6000) bulk += pdf;
  // At least 6000 bytes of PDF make at least 8000 characters of base64, far more than the JSON
  // around them.
  const json longSign = {{"type", "signPDF"}, {"id", 9}, {"config", {{"b64PDFContent", base64(bulk, 0)}}}};
  seed("ws_frames", frame(1, longSign.dump()));
  std::string broken = longSign.dump();
  // With so short a wrapper, the middle of the text lies inside the base64. A space there leaves
  // the JSON valid and spoils only the document.
  broken[broken.size() / 2] = ' ';
  seed("ws_frames", frame(1, broken));
  // Long documents in the shapes whose answer depends on which member the
  // road takes: a "type" that is no string, no object at the top, the
  // empty key, repeated keys. The target feeds the decoder pieces sized by
  // the input's first bytes; the pong first makes the first piece long
  // enough to show the decoder an open member, so that it decodes one.
  const std::string doc = "\"" + base64(bulk, 0) + "\"";
  // The first input byte sets the first piece: the pong's 0x8A gives 1 + 138 * 31 = 4279 bytes,
  // where a text frame's 0x81 would give 4000.
  seed("ws_frames", frame(10, "x") + frame(1, longSign.dump()));
  for (const std::string& shape : {
           R"({"type":5,"id":1,"b64PDFContent":)" + doc + "}",
           R"({"type":null,"b64PDFContent":)" + doc + "}",
           R"({"type":["signPDF"],"config":{"b64PDFContent":)" + doc + "}}",
           R"({"type":{"a":1},"b64PDFContent":)" + doc + "}",
           R"({"b64PDFContent":)" + doc + "}",
           R"([{"type":"signPDF","b64PDFContent":)" + doc + "}]",
           R"({"type":"signPDF","b64PDFContent":"","":{"b64PDFContent":)" + doc + "}}",
           R"({"type":"signPDF","config":{"b64PDFContent":)" + doc + R"(},"config":{"b64PDFContent":""}})",
           R"({"type":"signPDF","config":5,"config":{"b64PDFContent":)" + doc + "}}",
           R"({"type":"signPDF","b64PDFContent":)" + doc + R"(,"type":5})",
           R"({"type":"signPDF","b64PDFContent":"x","b64PDFContent":)" + doc + "}",
       })
    seed("ws_frames", frame(10, "x") + frame(1, shape));

  // Carries the key, the host and an origin that the target compares with, so the matching
  // branches are reached too. The blank line at the end is required: the target returns at once
  // without it.
  seed("http_head",
       "GET /?key=TvZ7qK2mR9xW4nB8cL5pD3fH6jS1gA0e HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUpgrade: websocket\r\n"
       "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
       "Origin: https://app.example\r\n\r\n");
  seed("http_head", "GET /tavora/identify HTTP/1.1\r\nHost: localhost:8080\r\nOrigin: http://localhost:3000\r\n\r\n");
  // Lower-case header names, an IPv6 host and an origin in mixed case with the default port give
  // the normalizing code something to do.
  seed("http_head", "OPTIONS /ui/status.js?x=1 HTTP/1.1\r\nhost: [::1]:8443\r\norigin: HTTPS://App.Example:443\r\n\r\n");

  PkiBuilder pki(work.path());
  const auto chain = pki.makeChain();
  CertOptions ec;
  ec.commonName = "Firmante EC";
  ec.keyType = KeyType::EcP256;
  const Identity ecSigner = pki.makeSigner(chain.intermediate, ec);
  // Both key types go through the same forms, with the certificate before the key in one bundle
  // and after it in the other. "clave" is the password the pem_pkcs12 target tries, so decryption
  // can succeed and the code behind it runs.
  for (const Identity* id : {&chain.signer, &ecSigner}) {
    seed("ber_codec", id->certDer());
    seed("ber_codec", id->keyPkcs8Der());
    seed("pem_pkcs12", id->certPem() + id->keyPkcs8Pem());
    seed("pem_pkcs12", id->keyEncryptedPkcs8Pem("clave") + id->certPem());
  }
  // PKCS#1 is an RSA-only form, so the EC signer is left out here.
  seed("pem_pkcs12", chain.signer.keyPkcs1Pem() + chain.signer.certPem() + chain.intermediate.certPem());
  seed("pem_pkcs12", chain.signer.keyLegacyEncryptedPem("clave") + chain.signer.certPem());
  seed("ber_codec", pki.makeCrl(chain.intermediate, {7, 9}));
  // Each container feeds two targets, since ber_codec also runs normalize_pfx on its input.
  for (Pkcs12Flavor f : {Pkcs12Flavor::Default, Pkcs12Flavor::Legacy, Pkcs12Flavor::NoMac}) {
    const Der p12 = pki.pkcs12(chain.signer, {chain.intermediate, chain.root}, "clave", f);
    seed("pem_pkcs12", p12);
    seed("ber_codec", p12);
  }

  seed("sign_pdf", pdf);
  // Combines many features in one document: two pages, a rotation, an indirect form with an empty
  // signature field, and objects held in streams.
  SimplePdfOptions o;
  o.pages = 2;
  o.rotate = {90};
  o.acroform = SimplePdfOptions::Form::Indirect;
  o.empty_sig_fields = {"Firma1"};
  o.write.xref = XrefForm::Stream;
  o.write.object_streams = true;
  seed("sign_pdf", simplePdf(o));
  SimplePdfOptions tagged;
  tagged.tagged = true;
  tagged.parent_tree_max = 2;
  tagged.acroform = SimplePdfOptions::Form::Inline;
  seed("sign_pdf", simplePdf(tagged));
  seed("sign_pdf", appendUpdate(pdf, {{4, "<< /Title (x) >>"}}, XrefForm::Stream));
  // Damaged cross-reference data sends the reader into its repair path, which the intact documents
  // need not reach.
  seed("sign_pdf", breakXrefOffsets(pdf));
  seed("sign_pdf", breakStartxref(pdf));
  // The result is optional: when no encrypted copy comes back, the corpus just lacks this seed and
  // the program still succeeds.
  if (auto enc = encryptWithQpdf(pdf, "", "propietario", 128)) seed("sign_pdf", *enc);
  return 0;
}
