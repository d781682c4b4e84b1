/*
 * Checks document timestamps at two levels. The DocTimestampField tests prepare the signature
 * field without a network and inspect the placeholder, the widget and its links to page and form.
 * The DocTimestamp fixture runs a local timestamp service behind an HTTP stub and drives the whole
 * step: a good token, no reachable service, and a token too large to fit. lastSignature reads the
 * finished file by plain text search, not through the library's parser, so the token can be
 * checked against the bytes it covers.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <sstream>

#include "cms/tsa.h"
#include "ltv/lt_steps.h"
#include "pdf/repair.h"
#include "pdf/writer/doc_timestamp.h"
#include "support/http_stub.h"
#include "support/ltv_services.h"
#include "support/pdf_builder.h"
#include "support/pki_builder.h"
#include "ltv_test_util.h"

using namespace testsupport;
using vpc::HashAlg;
using vpc::TsaEndpoint;
using vpc::pdf::Bytes;
using vpc::pdf::ByteSource;

using namespace ltvtest;

namespace {

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string S(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// The last signature of a file: its ByteRange, the digest over it and the
// DER in /Contents.
struct LastSignature {
  std::array<uint64_t, 4> range{};
  Bytes digest;
  Bytes der;
};

// Expects a file with at least one /ByteRange followed by four numbers separated by white space.
// The search runs from the end because a later update is appended after earlier signatures.
LastSignature lastSignature(const std::string& pdf, const EVP_MD* md) {
  LastSignature s;
  const size_t br = pdf.rfind("/ByteRange");
  // The 80 characters after the bracket are enough for the four numbers; extraction stops after
  // the fourth, so whatever follows does no harm.
  std::istringstream in(pdf.substr(pdf.find('[', br) + 1, 80));
  in >> s.range[0] >> s.range[1] >> s.range[2] >> s.range[3];
  std::string covered = pdf.substr(s.range[0], s.range[1]) + pdf.substr(s.range[2], s.range[3]);
  s.digest.resize(EVP_MD_size(md));
  EVP_Digest(covered.data(), covered.size(), s.digest.data(), nullptr, md, nullptr);
  // The gap between the two ranges is "<", the hex digits and ">", hence one character skipped and
  // two taken off the length. With ranges 0 100 300 50 the gap is 200 characters, which leaves 198
  // digits or 99 bytes.
  const std::string hex = pdf.substr(s.range[1] + 1, s.range[2] - s.range[1] - 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2) s.der.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  // Cut the zero fill after the DER element.
  if (s.der.size() > 4 && s.der[1] == 0x82) s.der.resize(4 + (size_t{s.der[2]} << 8 | s.der[3]));
  // The same cut for a length written in three bytes: 30 83 01 00 00 means 65536 bytes of content
  // after a 5 byte header, so 65541 are kept. With other length forms the fill stays.
  if (s.der.size() > 5 && s.der[1] == 0x83) s.der.resize(5 + (size_t{s.der[2]} << 16 | size_t{s.der[3]} << 8 | s.der[4]));
  return s;
}

}  // namespace

TEST(DocTimestampField, PlaceholderHoldsHalfTheDigitsRoundedUp) {
  const Bytes input = B(simplePdf());
  struct Case {
    uint64_t digits, capacity;
  };
  // Capacity is counted in hex digits and comes out even, since two digits make a byte: 40961
  // digits need 20481 bytes, so 40962 digits. Zero asks for the default, 16384.
  for (const Case c : {Case{40960, 40960}, Case{40961, 40962}, Case{0, 16384}}) {
    auto p = vpc::pdf::prepare_doc_timestamp(ByteSource::view(input), c.digits, std::nullopt, false);
    ASSERT_TRUE(p.ok()) << p.error().detail;
    EXPECT_EQ(p->contents_capacity, c.capacity) << c.digits;
    EXPECT_EQ(p->page_count, 0u);
  }
}

TEST(DocTimestampField, IsAnInvisibleFieldOnTheFirstPage) {
  SimplePdfOptions o;
  o.pages = 3;
  o.acroform = SimplePdfOptions::Form::Indirect;
  const Bytes input = B(simplePdf(o));
  auto p = vpc::pdf::prepare_doc_timestamp(ByteSource::view(input), 40960, std::nullopt, false);
  ASSERT_TRUE(p.ok()) << p.error().detail;
  // Copied into a string of its own because p is moved from further down, while this text is
  // searched before that.
  const std::string added = S(Bytes(p->update_bytes().begin(), p->update_bytes().end()));

  // Widget entries in their order, then the timestamp dictionary's.
  size_t at = 0;
  // Each search starts at the previous match, so the list also fixes the order. "/V " with its
  // space finds the widget's value entry, and "/V 0" must then turn up after /DocTimeStamp, in the
  // timestamp dictionary.
  for (const char* k : {"/FT /Sig", "/Type /Annot", "/Subtype /Widget", "/T (Timestamp_", "000000)",
                        "/TU (Sello de tiempo)", "/P 3 0 R", "/F 132", "/Rect [0 0 0 0]", "/V ", "/Type /DocTimeStamp",
                        "/Filter /Adobe.PPKLite", "/SubFilter /ETSI.RFC3161", "/V 0", "/Prop_Build", "/ByteRange",
                        "/Contents <"}) {
    const size_t next = added.find(k, at);
    ASSERT_NE(next, std::string::npos) << k << " after " << at << " in\n" << added.substr(0, 2000);
    at = next;
  }
  // An invisible field has an empty rectangle and no appearance stream.
  EXPECT_EQ(added.find("/AP"), std::string::npos);

  auto whole = vpc::pdf::assemble_document_bytes(std::move(p).value());
  ASSERT_TRUE(whole.ok());
  std::string report;
  EXPECT_TRUE(qpdfCheck(S(*whole), &report)) << report;
  auto doc = vpc::pdf::load_pdf(ByteSource::view(*whole), std::nullopt);
  ASSERT_TRUE(doc.ok());
  // The finished file is loaded again, so the links are checked as a reader would follow them and
  // not as text.
  const auto firstPage = (*doc)->object((*doc)->pages()[0]);
  const auto* annots = firstPage->as_dict().get("Annots");
  ASSERT_NE(annots, nullptr);
  auto list = (*doc)->resolve(*annots);
  ASSERT_TRUE(list && list->is_array() && !list->as_array().empty());
  // The new widget is expected at the end of /Annots, behind whatever the page had before.
  const auto widget = (*doc)->object(list->as_array().back().as_ref());
  EXPECT_TRUE(widget->as_dict().get("FT")->is_name("Sig"));
  auto catalog = (*doc)->object(*(*doc)->root_id());
  auto form = (*doc)->resolve(*catalog->as_dict().get("AcroForm"));
  auto fields = (*doc)->resolve(*form->as_dict().get("Fields"));
  // Field and widget are one object, so the last entry of /Fields and the last entry of /Annots
  // must be the same reference.
  EXPECT_EQ(fields->as_array().back().as_ref(), list->as_array().back().as_ref());
}

TEST(DocTimestampField, DocumentWithoutPagesFails) {
  PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R >>");
  // An empty page tree leaves no page to attach the widget to, which has to be an error and not an
  // update without a widget.
  b.add("<< /Type /Pages /Kids [] /Count 0 >>");
  const Bytes input = B(b.write());
  auto p = vpc::pdf::prepare_doc_timestamp(ByteSource::view(input), 40960, std::nullopt, false);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().detail, "PDF has no pages");
}

class DocTimestamp : public ::testing::Test {
 protected:
  // The order matters: the root issues the TSA certificate, and the service needs both before its
  // route can be set on the stub.
  void SetUp() override {
    root = pki.makeRoot(opts("Root"));
    tsa = pki.makeTsa(root, opts("TSA"));
    service = makeTsaService(pki, tsa, {root});
    rootPem = pki.writeCertPem(root, "root.pem");
    stub.setRoute("/tsa", service.route());
  }
  // The stub is destroyed on return, so the address it gives out has no server behind it any more.
  std::string downUrl() {
    HttpStub gone;
    return gone.url("/tsa");
  }
  TempDir dir;
  // Built from dir.path(), so dir must stay declared before it: members are initialised in the
  // order of declaration.
  PkiBuilder pki{dir.path()};
  Identity root, tsa;
  TsaService service;
  std::filesystem::path rootPem;
  HttpStub stub;
};

TEST_F(DocTimestamp, CoversTheWholeFileInBothForms) {
  struct Case {
    HashAlg alg;
    const EVP_MD* md;
    const char* name;
  };
  const Case cases[] = {{HashAlg::Sha256, EVP_sha256(), "sha256"}, {HashAlg::Sha384, EVP_sha384(), "sha384"}};
  // The dead endpoint comes first, so success also shows that the step goes on to the next one.
  const std::vector<TsaEndpoint> eps = {{downUrl(), {}, {}}, {stub.url("/tsa"), {}, {}}};
  for (const auto& c : cases) {
    const Bytes input = B(simplePdf());
    ::testing::internal::CaptureStderr();
    auto mem = vpc::ltv::add_doc_timestamp(ByteSource::view(input), eps, 15, c.alg, std::nullopt);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(mem.ok()) << mem.error().detail;
    ASSERT_TRUE(mem->added);

    struct Sink : vpc::pdf::OutputSink {
      vpc::Status write(std::span<const uint8_t> b) override {
        out.insert(out.end(), b.begin(), b.end());
        return vpc::okStatus();
      }
      Bytes out;
    } sink;
    ::testing::internal::CaptureStderr();
    // The file form makes its own request, so its output is checked by itself below and not
    // compared with the memory form.
    auto file = vpc::ltv::add_doc_timestamp_file(ByteSource::view(input), eps, 15, c.alg, std::nullopt, sink);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(file.ok()) << file.error().detail;
    ASSERT_TRUE(*file);

    for (std::span<const uint8_t> out : {std::span<const uint8_t>(mem->document), std::span<const uint8_t>(sink.out)}) {
      const std::string pdf = S(out);
      EXPECT_EQ(pdf.compare(0, input.size(), S(input)), 0);
      std::string report;
      EXPECT_TRUE(qpdfCheck(pdf, &report)) << report;
      const LastSignature sig = lastSignature(pdf, c.md);
      EXPECT_EQ(sig.range[0], 0u);
      // The second range must reach the end of the file. With the first starting at 0, the
      // /Contents value is all that stays uncovered.
      EXPECT_EQ(sig.range[2] + sig.range[3], pdf.size());
      EXPECT_TRUE(vpc::cms::token_matches_imprint(sig.der, sig.digest, c.alg)) << c.name;
      const auto tokenFile = pki.writeFile("doc-token.der", sig.der);
      // -token_in tells openssl that the file is a bare token and not a full timestamp response.
      // The digest is the one computed here, so this check does not rest on the library's own.
      auto v = runProcess({"openssl", "ts", "-verify", "-digest", hexText(sig.digest), "-token_in", "-in",
                           tokenFile.string(), "-CAfile", rootPem.string(), "-untrusted", service.tsaCertPem.string()});
      EXPECT_EQ(v.exitCode, 0) << c.name << v.out << v.err;
    }
  }
}

TEST_F(DocTimestamp, NoServiceGivesTheInputBackUnchanged) {
  const Bytes input = B(simplePdf());
  const std::vector<TsaEndpoint> eps = {{downUrl(), {}, {}}};
  ::testing::internal::CaptureStderr();
  auto mem = vpc::ltv::add_doc_timestamp(ByteSource::view(input), eps, 15, HashAlg::Sha256, std::nullopt);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(mem.ok());
  // An unreachable service is not an error: the result is ok, and callers must look at added to
  // know whether a timestamp is there.
  EXPECT_FALSE(mem->added);
  EXPECT_EQ(S(mem->document), S(input));
  EXPECT_NE(err.find("TSA: all 1 configured endpoint(s) failed; staying at the level below"), std::string::npos);

  struct Sink : vpc::pdf::OutputSink {
    vpc::Status write(std::span<const uint8_t> b) override {
      written += b.size();
      return vpc::okStatus();
    }
    size_t written = 0;
  } sink;
  ::testing::internal::CaptureStderr();
  auto file = vpc::ltv::add_doc_timestamp_file(ByteSource::view(input), eps, 15, HashAlg::Sha256, std::nullopt, sink);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(file.ok());
  EXPECT_FALSE(*file);
  // The sink form writes nothing at all in this case, not even a copy of the input, so a caller
  // that needs an output file must handle false.
  EXPECT_EQ(sink.written, 0u);
}

TEST_F(DocTimestamp, TokenLargerThanThePlaceholderFailsTheStep) {
  // A reply that carries many certificates: more than 20480 bytes of token.
  std::vector<Identity> extra;
  // The 70 certificates have to average 293 bytes or more to pass 20480 bytes together.
  for (int i = 0; i < 70; ++i) {
    CertOptions o = opts("Padding certificate number " + std::to_string(i));
    o.keyType = KeyType::EcP256;
    extra.push_back(pki.makeRoot(o));
  }
  const TsaService fat = makeTsaService(pki, tsa, extra, "fat");
  stub.setRoute("/fat", fat.route());
  const Bytes input = B(simplePdf());
  const std::vector<TsaEndpoint> eps = {{stub.url("/fat"), {}, {}}};
  ::testing::internal::CaptureStderr();
  auto mem = vpc::ltv::add_doc_timestamp(ByteSource::view(input), eps, 15, HashAlg::Sha256, std::nullopt);
  ::testing::internal::GetCapturedStderr();
  // Unlike a service that does not answer, a token that does not fit makes the whole step fail.
  ASSERT_FALSE(mem.ok());
  EXPECT_EQ(mem.error().kind, vpc::ErrorKind::Pdf);
  // The message must name the placeholder size in hex digits: 40960 digits hold 20480 bytes.
  EXPECT_NE(mem.error().detail.find("40960"), std::string::npos) << mem.error().detail;
}
