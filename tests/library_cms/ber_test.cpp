/*
 * Checks the reader that accepts loosely encoded BER and the functions that rewrite it as strict
 * DER. Cases are written as hex and compared as hex, so a failure shows the differing octets.
 * Low-level reading, nesting limits and re-encoding come first, followed by the operations built
 * around whole structures: private keys, certificates and PKCS#12 files. Two re-encoders are
 * covered and differ on purpose in the expectations: ber_to_der keeps the order of a SET, while
 * reencode_tlv sorts it.
 */
#include "cms/ber.h"

#include <gtest/gtest.h>

#include "cms_test_util.h"

using namespace vpc;
using cmstest::hex;
using cmstest::toHex;

namespace {

// Folds both outcomes into one string, so a table can list successes and failures in the same
// column.
std::string derOrError(const Bytes& in) {
  auto r = ber::ber_to_der(in);
  if (auto* e = std::get_if<const char*>(&r)) return std::string("error: ") + *e;
  return toHex(std::get<Bytes>(r));
}

// Wraps a NULL in the given number of SEQUENCEs. With indefinite lengths, depth 2 gives 30 80 30
// 80 05 00 00 00 00 00: openers, the NULL, then one end marker per level.
Bytes nested(int depth, bool indefinite) {
  Bytes b;
  for (int i = 0; i < depth; ++i) {
    b.push_back(0x30);
    b.push_back(0x80);
  }
  b.push_back(0x05);
  b.push_back(0x00);
  for (int i = 0; i < depth; ++i) {
    b.push_back(0x00);
    b.push_back(0x00);
  }
  if (!indefinite) {
    // the same depth with definite lengths, built from the inside out
    Bytes d = {0x05, 0x00};
    // A definite length states the size of its content, so the inner element has to be finished
    // before it is wrapped.
    for (int i = 0; i < depth; ++i) d = ber::encode_sequence(d);
    return d;
  }
  return b;
}

}  // namespace

// Segments are joined into one primitive string. For bit strings the leading unused-bit octet of
// each segment is dropped and the last one is kept: 00 AA and 04 B0 give 04 AA B0. A context tag
// around several string segments becomes primitive (A0 to 80), but around a single element it
// stays a wrapper. An octet string is rewritten inside only when its content is a complete
// element.
TEST(BerToDer, ReencodesWhatStrictReadersRefuse) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  } cases[] = {
      {"indefinite sequence", "30 80 02 01 05 00 00", "30 03 02 01 05"},
      {"segmented octet string", "24 80 04 02 AA BB 04 01 CC 00 00", "04 03 AA BB CC"},
      {"redundant integer zeros", "02 03 00 00 7F", "02 01 7F"},
      {"needed integer zero kept", "02 02 00 80", "02 02 00 80"},
      {"empty object identifier", "06 00", "06 03 55 04 03"},
      {"needless long form", "04 81 03 01 02 03", "04 03 01 02 03"},
      {"context element holding one element", "A0 80 04 02 30 00 00 00", "A0 04 04 02 30 00"},
      {"implicit segmented string", "A0 80 04 01 AA 04 01 BB 00 00", "80 02 AA BB"},
      {"segmented bit string keeps last unused count", "23 80 03 02 00 AA 03 02 04 B0 00 00", "03 03 04 AA B0"},
      {"definite constructed octet string", "24 06 04 01 AA 04 01 BB", "04 02 AA BB"},
      {"octet string holding BER", "04 07 30 80 02 01 05 00 00", "04 05 30 03 02 01 05"},
      {"octet string not a complete element", "04 03 30 05 01", "04 03 30 05 01"},
      {"set order kept", "31 06 02 01 05 02 01 03", "31 06 02 01 05 02 01 03"},
      {"bytes after the element ignored", "05 00 FF FF", "05 00"},
      {"high tag number", "1F 81 01 01 AA", "1F 81 01 01 AA"},
      {"indefinite on primitive", "04 80 01 00 00", "error: indefinite length on primitive"},
      {"five length octets", "30 85 00 00 00 00 01 05", "error: invalid long-form length"},
      {"content beyond input", "30 05 02 01", "error: content exceeds input"},
      {"unterminated indefinite", "30 80 02 01 05", "error: unterminated indefinite length"},
      {"empty input", "", "error: truncated identifier"},
      {"no length octet", "30", "error: truncated length"},
      {"unfinished high tag", "1F 81", "error: truncated tag"},
      {"long length cut short", "04 82 01", "error: truncated long length"},
      {"segment not a string element", "24 80 04 80 00 00 00 00", "error: indefinite length on primitive"},
  };
  for (const auto& c : cases) EXPECT_EQ(derOrError(hex(c.in)), c.out) << c.name;
}

// Input chooses its own depth, so without a limit it could exhaust the stack. Both length forms
// are tried at 5000 levels, and 64 levels must still convert.
TEST(BerToDer, DeepNestingIsRefusedNotRecursedWithoutEnd) {
  EXPECT_EQ(derOrError(nested(64, true)).substr(0, 2), "30");
  EXPECT_EQ(derOrError(nested(5000, true)), "error: nesting too deep");
  EXPECT_EQ(derOrError(nested(5000, false)), "error: nesting too deep");
}

TEST(ReadTlv, IndefiniteAndDefiniteElements) {
  Bytes in = hex("30 80 02 01 05 00 00 04 01 AA");
  auto t = ber::read_tlv(in, 0);
  ASSERT_TRUE(t);
  // The end counts the header (2), the content (3) and the end marker (2). The content itself
  // excludes the marker, while element_bytes gives the whole span back.
  EXPECT_EQ(t->end, 7u);
  EXPECT_EQ(toHex(t->content), "02 01 05");
  EXPECT_TRUE(t->constructed);
  EXPECT_EQ(toHex(ber::element_bytes(*t)), "30 80 02 01 05 00 00");
  // Reads the buffer as a row of sibling elements: the sequence and the octet string after it.
  auto kids = ber::child_tlvs(in);
  ASSERT_TRUE(kids);
  EXPECT_EQ(kids->size(), 2u);
  // One bad element voids the whole list. The second claims five bytes and has one, so the valid
  // first element is not returned either.
  EXPECT_FALSE(ber::child_tlvs(hex("04 01 AA 04 05 00")));
  // A declared length of 0xFFFFFFFF must be refused against the input size, without the offset sum
  // wrapping round.
  EXPECT_FALSE(ber::read_tlv(hex("04 84 FF FF FF FF 00"), 0));
  EXPECT_FALSE(ber::read_tlv(nested(5000, true), 0));
  EXPECT_EQ(ber::skip_tlv(hex("04 02 AA"), 0), std::optional<size_t>(4));  // not checked against input
  EXPECT_FALSE(ber::skip_tlv(hex("04 02"), 3));
}

// The limit counts the wrapping SEQUENCEs, and the NULL inside 64 of them does not tip it over.
TEST(CheckNesting, SixtyFourLevelsPassSixtyFiveFail) {
  for (bool indefinite : {true, false}) {
    EXPECT_TRUE(ber::check_nesting(nested(64, indefinite), 64)) << indefinite;
    EXPECT_FALSE(ber::check_nesting(nested(65, indefinite), 64)) << indefinite;
  }
  // siblings do not add up
  Bytes wide;
  // 200 neighbours of depth 10 make 2000 elements but a depth of only 11 once wrapped, so the
  // check must go back up after each one.
  for (int i = 0; i < 200; ++i) ber::append(wide, nested(10, false));
  EXPECT_TRUE(ber::check_nesting(ber::encode_sequence(wide), 64));
  EXPECT_TRUE(ber::check_nesting(hex("30 85 01"), 64));  // malformed is left to the reader
}

// SET members are normalised before they are sorted: 02 02 00 05 first shrinks to 02 01 05 and
// then goes behind 02 01 03. Sorting compares encoded octets, so 04 00 precedes 04 01 AA. Nested
// string segments are joined at any of the depths tried here.
TEST(ReencodeTlv, SortsSetsAndJoinsStrings) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"31 06 02 01 05 02 01 03", "31 06 02 01 03 02 01 05"},
      {"31 80 02 02 00 05 02 01 03 00 00", "31 06 02 01 03 02 01 05"},
      {"31 05 04 01 AA 04 00", "31 05 04 00 04 01 AA"},
      {"24 80 04 01 AA 24 80 04 01 BB 00 00 00 00", "04 02 AA BB"},
      {"A1 06 04 01 AA 04 01 BB", "81 02 AA BB"},
      {"A1 03 04 01 AA", "A1 03 04 01 AA"},
      {"30 04 02 02 00 01", "30 03 02 01 01"},
  };
  for (const auto& c : cases) {
    Bytes in = hex(c.in);
    auto t = ber::read_tlv(in, 0);
    ASSERT_TRUE(t) << c.in;
    auto out = ber::reencode_tlv(*t);
    ASSERT_TRUE(out) << c.in;
    EXPECT_EQ(toHex(*out), c.out) << c.in;
  }
}

TEST(ElementHelpers, IntegersOidsLengths) {
  EXPECT_EQ(toHex(ber::minimal_integer(hex("00 00 7F"))), "7F");
  // The zero stays because 80 alone has its top bit set and would read as a negative number.
  EXPECT_EQ(toHex(ber::minimal_integer(hex("00 80"))), "00 80");
  EXPECT_EQ(toHex(ber::minimal_integer(hex("FF FF 01"))), "FF FF 01");
  EXPECT_EQ(toHex(ber::minimal_integer(hex("00"))), "00");
  EXPECT_EQ(ber::oid_to_text(hex("2A 86 48 86 F7 0D 01 01 01")), "1.2.840.113549.1.1.1");
  // The first number packs two arcs and can itself span octets: 88 37 is 8 x 128 + 55 = 1079, and
  // 1079 - 80 = 999 under arc 2.
  EXPECT_EQ(ber::oid_to_text(hex("88 37")), "2.999");
  EXPECT_EQ(ber::oid_to_text(hex("55 04 03")), "2.5.4.3");
  EXPECT_EQ(ber::oid_to_text(hex("27")), "0.39");
  EXPECT_EQ(ber::oid_to_text(hex("")), "");
  EXPECT_EQ(ber::oid_to_text(hex("55 04 83")), "2.5.4");  // unfinished last arc ignored
  EXPECT_EQ(toHex(ber::write_der_length(127)), "7F");
  // Lengths up to 127 fit in one octet. From 128 on, a count octet comes first, here 81.
  EXPECT_EQ(toHex(ber::write_der_length(128)), "81 80");
  EXPECT_EQ(toHex(ber::write_der_length(0x1234)), "82 12 34");
  // The constructed bit, 20 hex, is cleared from the tag, so A0 is written as 80.
  EXPECT_EQ(toHex(ber::write_primitive(0xA0, hex("01"))), "80 01 01");
}

// The fields after the third are cut and the outer length is recomputed: 14 content bytes less the
// 4 of A1 02 03 00 leaves 10, or 0A. No value comes back when there is nothing to cut, when fewer
// than three fields exist, or when a field overruns its parent.
TEST(TruncatePrivateKeyInfo, KeepsTheThreeMandatoryFields) {
  Bytes four = hex("30 0E 02 01 00 30 02 05 00 04 01 AA A1 02 03 00");
  auto t = ber::truncate_private_key_info(four);
  ASSERT_TRUE(t);
  EXPECT_EQ(toHex(*t), "30 0A 02 01 00 30 02 05 00 04 01 AA");
  EXPECT_FALSE(ber::truncate_private_key_info(hex("30 0A 02 01 00 30 02 05 00 04 01 AA")));
  EXPECT_FALSE(ber::truncate_private_key_info(hex("30 05 02 01 00 05 00")));
  EXPECT_FALSE(ber::truncate_private_key_info(hex("30 0E 02 01 00 30 02 05 00 04 09 AA A1 02 03 00")));
}

TEST(IssuerAndSerial, ReadsElementsAsFound) {
  testsupport::TempDir dir;
  testsupport::PkiBuilder pki(dir.path());
  auto chain = pki.makeChain();
  Bytes der = chain.signer.certDer();
  auto ias = ber::issuer_and_serial(der);
  ASSERT_TRUE(ias);
  // Both results start with their tag, so they are complete elements that can be copied into a CMS
  // without re-encoding.
  EXPECT_EQ(ias->serial[0], 0x02);
  EXPECT_EQ(ias->issuer[0], 0x30);
  // The issuer Name equals the intermediate's subject, byte for byte.
  unsigned char* out = nullptr;
  // With a null pointer, i2d allocates the buffer itself, and the caller has to release it with
  // OPENSSL_free.
  int len = i2d_X509_NAME(X509_get_subject_name(chain.intermediate.cert.get()), &out);
  EXPECT_EQ(Bytes(out, out + len), ias->issuer);
  OPENSSL_free(out);
  EXPECT_FALSE(ber::issuer_and_serial(hex("30 03 02 01 05")));
}

TEST(NormalizePfx, DropsMacDataAndRepairsBer) {
  testsupport::TempDir dir;
  testsupport::PkiBuilder pki(dir.path());
  auto chain = pki.makeChain();
  Bytes p12 = pki.pkcs12(chain.signer, {chain.intermediate}, "pw");
  auto outer = ber::read_tlv(p12, 0);
  ASSERT_TRUE(outer);
  // Confirms that the file really has its third field, the MAC data, before normalising. Otherwise
  // the count of two below would prove nothing.
  ASSERT_EQ(ber::child_tlvs(*outer)->size(), 3u);
  auto n = ber::normalize_pfx(p12);
  ASSERT_TRUE(n);
  auto t = ber::read_tlv(*n, 0);
  ASSERT_TRUE(t);
  // The rewritten element must fill the buffer exactly, with no leftover bytes from the removed
  // field.
  EXPECT_EQ(t->end, n->size());
  EXPECT_EQ(ber::child_tlvs(*t)->size(), 2u);
  // a PFX whose nesting is absurd is refused outright
  EXPECT_FALSE(ber::normalize_pfx(nested(65, true)));
}
