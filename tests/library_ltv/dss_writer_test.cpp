/*
 * Checks how validation material (certificates, OCSP responses and CRLs) is added to a PDF as a
 * /DSS store. Small byte strings stand for the material, since these tests compare bytes and do
 * not validate certificates. Most tests run add_dss, put the result through qpdf and read the
 * store back with readStore. They cover a new store, merging with an earlier one, a store from
 * another tool and input that cannot be loaded. The first test also compares add_dss with the
 * two-step route of write_dss_dictionary and save_dss_update.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "pdf/dss_writer.h"
#include "pdf/repair.h"
#include "support/pdf_builder.h"

using namespace testsupport;
using vpc::DssMaterial;
using vpc::pdf::Bytes;
using vpc::pdf::ByteSource;

namespace {

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string S(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// What a /DSS holds, read back through the object model.
struct StoreView {
  bool present = false;
  std::vector<std::string> keys;
  std::vector<Bytes> certs, ocsps, crls;
  bool any_filter = false;
};

// A document without /DSS gives a view with present false and empty lists. One that does not load
// gives the same view and also fails the running test.
StoreView readStore(std::span<const uint8_t> pdf) {
  StoreView v;
  auto doc = vpc::pdf::load_pdf(ByteSource::view(pdf), std::nullopt);
  EXPECT_TRUE(doc.ok()) << (doc.ok() ? "" : doc.error().detail);
  if (!doc.ok()) return v;
  auto catalog = (*doc)->object(*(*doc)->root_id());
  const auto* dssRef = catalog->as_dict().get("DSS");
  if (!dssRef) return v;
  auto dss = (*doc)->resolve(*dssRef);
  v.present = dss && dss->is_dict();
  if (!v.present) return v;
  // Keys arrive in sorted order, not in file order, so they show which entries exist and not how
  // they were written.
  for (const auto& [k, val] : dss->as_dict()) v.keys.push_back(k);
  // A missing list leaves its vector empty, so callers can compare with an empty expectation
  // directly. The array order is kept.
  auto collect = [&](const char* key, std::vector<Bytes>& out) {
    const auto* arr = dss->as_dict().get(key);
    if (!arr) return;
    for (const auto& r : arr->as_array()) {
      auto obj = (*doc)->object(r.as_ref());
      // Noted on the raw dictionary, because the decoded bytes collected next no longer show
      // whether a filter was used.
      if (obj->dict()->has("Filter")) v.any_filter = true;
      out.push_back(*(*doc)->decoded_stream(r.as_ref(), 1 << 24));
    }
  };
  collect("Certs", v.certs);
  collect("OCSPs", v.ocsps);
  collect("CRLs", v.crls);
  return v;
}

const Bytes kCertA = B("\x30\x03\x02\x01\x01"), kCertB = B("\x30\x03\x02\x01\x02");
const Bytes kOcspA = B("\x30\x03\x0a\x01\x00 ocsp a"), kOcspB = B("ocsp b");
// The length is given because of the zero byte inside: 5 characters, the zero, ff, a space and
// "binary" make 14. Without it the string would end after "crl a".
const Bytes kCrlA = B(std::string("crl a\0\xff binary", 14)), kCrlB = B("crl b");

// Joins the pieces as they arrive, so the comparison does not depend on how the writer splits its
// output.
class CaptureSink : public vpc::pdf::OutputSink {
 public:
  vpc::Status write(std::span<const uint8_t> bytes) override {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return vpc::okStatus();
  }
  Bytes out;
};

}  // namespace

TEST(DssWriter, StoresEachListAsUnfilteredStreamsInOrder) {
  struct Case {
    const char* name;
    std::vector<Bytes> certs;
    DssMaterial material;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"everything", {kCertA, kCertB}, {{kOcspA}, {kCrlA, kCrlB}}, {"Certs", "OCSPs", "CRLs"}},
      {"certificates only", {kCertA}, {}, {"Certs"}},
      {"CRLs only", {}, {{}, {kCrlA}}, {"CRLs"}},
      {"nothing at all", {}, {}, {}},
  };
  for (const auto& c : cases) {
    // Each case runs against both kinds of cross-reference data, as the update has to follow on
    // from either.
    for (auto xref : {XrefForm::Table, XrefForm::Stream}) {
      SimplePdfOptions o;
      o.write.xref = xref;
      const Bytes input = B(simplePdf(o));
      auto out = vpc::pdf::add_dss(ByteSource::view(input), c.certs, c.material, std::nullopt);
      ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().detail;
      ASSERT_GT(out->size(), input.size());
      // The original bytes must stay untouched at the front, because signatures already in a file
      // cover them.
      EXPECT_TRUE(std::equal(input.begin(), input.end(), out->begin())) << c.name;
      std::string report;
      EXPECT_TRUE(qpdfCheck(S(*out), &report)) << c.name << report;
      const StoreView v = readStore(*out);
      // Holds for "nothing at all" too: with no material given, the store is still written, just
      // without lists.
      EXPECT_TRUE(v.present) << c.name;
      // Entry order as written (the object model sorts keys when it reads).
      const std::string added = S(*out).substr(input.size());
      std::vector<std::pair<size_t, std::string>> found;
      for (const char* k : {"/Certs", "/OCSPs", "/CRLs"}) {
        // k + 1 drops the slash so that the name compares with the expected keys. A list that was
        // not written adds nothing here.
        if (auto at = added.find(k); at != std::string::npos) found.emplace_back(at, k + 1);
      }
      // Pairs sort by their first member, the position, which turns the fixed search order into
      // the order of writing.
      std::sort(found.begin(), found.end());
      std::vector<std::string> order;
      for (const auto& f : found) order.push_back(f.second);
      EXPECT_EQ(order, c.keys) << c.name;
      EXPECT_EQ(v.certs, c.certs) << c.name;
      EXPECT_EQ(v.ocsps, c.material.ocsp_responses) << c.name;
      EXPECT_EQ(v.crls, c.material.crls) << c.name;
      EXPECT_FALSE(v.any_filter);

      // The file form writes the very same bytes.
      auto update = vpc::pdf::write_dss_dictionary(ByteSource::view(input), c.certs, c.material, std::nullopt);
      ASSERT_TRUE(update.ok());
      CaptureSink sink;
      // save_dss_update takes over the prepared update, so update must not be used after this
      // line.
      ASSERT_TRUE(vpc::pdf::save_dss_update(std::move(update).value(), std::nullopt, sink).ok());
      EXPECT_EQ(S(sink.out), S(*out)) << c.name;
    }
  }
}

TEST(DssWriter, MergesWithAnEarlierStoreWithoutDuplicates) {
  const Bytes input = B(simplePdf());
  auto first = vpc::pdf::add_dss(ByteSource::view(input), {{kCertA}}, {{kOcspA}, {kCrlA}}, std::nullopt);
  ASSERT_TRUE(first.ok());
  // A second signature by another signer of the same CA: A is known already.
  auto second = vpc::pdf::add_dss(ByteSource::view(*first), std::vector<Bytes>{kCertB, kCertA},
                                  {{kOcspB, kOcspA}, {kCrlA, kCrlB}}, std::nullopt);
  ASSERT_TRUE(second.ok()) << second.error().detail;
  EXPECT_TRUE(qpdfCheck(S(*second)));
  const StoreView v = readStore(*second);
  // kCertB was passed first the second time, yet kCertA leads: entries already stored keep their
  // place, and new ones go behind them.
  EXPECT_EQ(v.certs, (std::vector<Bytes>{kCertA, kCertB}));
  EXPECT_EQ(v.ocsps, (std::vector<Bytes>{kOcspA, kOcspB}));
  EXPECT_EQ(v.crls, (std::vector<Bytes>{kCrlA, kCrlB}));
}

TEST(DssWriter, KeepsTheVriAndCompressedStreamsOfAnotherTool) {
  // A store written by another tool: compressed certificate stream, a /VRI.
  PdfBuilder b = simplePdfBuilder();
  // ">" ends the hex data; 3003020101 decodes to the five bytes of kCertA, though the stored text
  // differs from them.
  const uint32_t cert = b.addStream("<< /Filter /ASCIIHexDecode >>", "3003020101>");
  const uint32_t vri = b.add("<< /ABCDEF << /Cert [" + std::to_string(cert) + " 0 R] >> >>");
  const uint32_t dss = b.add("<< /Type /DSS /Certs [" + std::to_string(cert) + " 0 R] /VRI " + std::to_string(vri) +
                             " 0 R >>");
  // Object 1 is replaced last because the catalog needs the number of the store, known only once
  // that has been added.
  b.set(1, "<< /Type /Catalog /Pages 2 0 R /DSS " + std::to_string(dss) + " 0 R >>");
  const Bytes input = B(b.write());

  auto out = vpc::pdf::add_dss(ByteSource::view(input), {{kCertA, kCertB}}, {{}, {kCrlA}}, std::nullopt);
  ASSERT_TRUE(out.ok()) << out.error().detail;
  EXPECT_TRUE(qpdfCheck(S(*out)));
  const StoreView v = readStore(*out);
  // CRLs sorts before Certs because capital R comes before small e. There is no OCSPs key, as
  // neither the old store nor the new material has any.
  EXPECT_EQ(v.keys, (std::vector<std::string>{"CRLs", "Certs", "Type", "VRI"}));
  // The earlier stream holds kCertA already (once decoded), so only B is new.
  EXPECT_EQ(v.certs, (std::vector<Bytes>{kCertA, kCertB}));
  EXPECT_EQ(v.crls, (std::vector<Bytes>{kCrlA}));
  EXPECT_NE(S(*out).find("/VRI " + std::to_string(vri) + " 0 R"), std::string::npos);
}

TEST(DssWriter, FailuresProduceNothing) {
  struct Case {
    const char* name;
    Bytes input;
    std::string prefix;
  };
  const Case cases[] = {
      {"not a PDF", B("hello"), "load PDF: "},
      {"broken cross-reference table", B(breakXrefOffsets(simplePdf(), 40)), "load PDF: "},
  };
  // Both inputs must fail while loading; the second shows that a damaged table is reported and not
  // quietly repaired.
  for (const auto& c : cases) {
    auto out = vpc::pdf::add_dss(ByteSource::view(c.input), {{kCertA}}, {}, std::nullopt);
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_EQ(out.error().kind, vpc::ErrorKind::Pdf);
    // rfind with position 0 can match only at the start, so a result of 0 means the detail begins
    // with the prefix.
    EXPECT_EQ(out.error().detail.rfind(c.prefix, 0), 0u) << out.error().detail;
  }
}
