#include "host/server/large_member.h"

#include <gtest/gtest.h>

#include <cstring>

#include "host/server/message_parse.h"
#include "host/server/signing_commands.h"
#include "host/string_util.h"

#include "server_fixture.h"

using nlohmann::json;
using tavora::kLargeMemberBytes;

namespace {

const std::string kBig = [] {
  std::string s;
  const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < kLargeMemberBytes + 4099; ++i) s += a[(i * 7 + i / 64) & 63];
  return s;
}();

json plainParse(const std::string& t) { return json::parse(t); }

// What the server does: the quick road, else the ordinary parse.
json serverParse(std::string text, bool& quick) {
  json v;
  quick = tavora::parseWithLargeMember(text, v, plainParse);
  if (!quick) v = json::parse(text);
  return v;
}

// What the server does with a long message in one frame: fed to the
// decoder in pieces of `piece` bytes, then parsed with its member decoded
// beside it, or, declined, put back whole for the roads above. The member
// is written back as a string to compare with the plain parser.
json decoderParse(const std::string& text, size_t piece, bool& decoded, std::string* bytes = nullptr) {
  tavora::MemberDecoder decoder(text.size());
  for (size_t at = 0; at < text.size();) {
    size_t want = std::min(piece, text.size() - at);
    char* room = decoder.space(want);
    std::memcpy(room, text.data() + at, want);
    decoder.commit(want);
    at += want;
  }
  tavora::InboundMessage m = decoder.finish();
  json v;
  tavora::MemberPlace place;
  decoded = tavora::parseWithDecodedMember(m, v, place, plainParse);
  if (decoded) {
    if (bytes) *bytes = m.bytes;
    tavora::putDecodedMemberBack(m, v, place);
    return v;
  }
  tavora::restoreText(m);
  EXPECT_EQ(m.text.size(), text.size());
  EXPECT_TRUE(m.text == text) << "the text is not given back as it came";
  bool quick = false;
  return serverParse(m.text, quick);
}

}  // namespace

TEST(LargeMember, GivesWhatThePlainParserGives) {
  struct Case {
    const char* name;
    std::string text;
    bool quick;
  };
  const std::vector<Case> cases = {
      {"top level", R"({"type":"signPDF","id":7,"b64PDFContent":")" + kBig + R"(","level":1})", true},
      {"inside config", R"( {"type":"signPDF","config":{"reason":"r","b64PDFContent":")" + kBig +
                            R"(","widget":{"page":1}},"id":"x"})",
       true},
      {"earlier duplicate loses", R"({"b64PDFContent":"old","type":"t","b64PDFContent":")" + kBig + R"("})", true},
      {"later duplicate wins", R"({"type":"t","b64PDFContent":")" + kBig + R"(","b64PDFContent":""})", false},
      {"later config wins", R"({"type":"t","config":{"b64PDFContent":")" + kBig + R"("},"config":{"b64PDFContent":""}})",
       false},
      {"escape inside", R"({"type":"t","b64PDFContent":")" + kBig + R"(\/"})", false},
      {"non-ASCII inside", R"({"type":"t","b64PDFContent":")" + kBig + "\xc3\xb1" + R"("})", false},
      {"in an array", R"({"type":"t","list":[")" + kBig + R"("]})", false},
      {"too deep", R"({"type":"t","a":{"b":{"c":")" + kBig + R"("}}})", false},
      {"two large strings", R"({"type":"t","a":")" + kBig + R"(","b":")" + kBig + R"("})", false},
      {"top level is an array", R"([")" + kBig + R"("])", false},
      {"large key", "{\"" + kBig + R"(":1})", false},
      // Declined after the large string's bytes were already moved: the
      // text is put back whole.
      {"escape mid-way", R"({"type":"t","b64PDFContent":")" + kBig.substr(0, kLargeMemberBytes + 70000) + "\\n" +
                             kBig.substr(9) + R"("})",
       false},
      {"non-ASCII at the end", R"({"type":"t","b64PDFContent":")" + kBig + "\x7f" + R"("})", false},
      // The empty key is a member like any other, not the top level.
      {"under the empty key", R"({"type":"signPDF","b64PDFContent":"","":{"b64PDFContent":")" + kBig + R"("}})",
       true},
      {"under the empty key, top level empty first", R"({"":"","b64PDFContent":"","":{"b64PDFContent":")" + kBig +
                                                         R"("}})",
       true},
      {"later empty key wins", R"({"type":"t","":{"b64PDFContent":")" + kBig + R"("},"":{}})", false},
      {"type no string", R"({"type":5,"b64PDFContent":")" + kBig + R"("})", true},
  };
  for (const Case& c : cases) {
    const json expected = json::parse(c.text);
    bool quick = false;
    EXPECT_EQ(serverParse(c.text, quick), expected) << c.name;
    EXPECT_EQ(quick, c.quick) << c.name;

    // The same text arriving in pieces, with the member decoded as it
    // lands: where the quick road takes a text, so does the decoder, and
    // either way the value is the plain parser's.
    for (size_t piece : {size_t{4099}, c.text.size()}) {
      bool decoded = false;
      EXPECT_EQ(decoderParse(c.text, piece, decoded), expected) << c.name << ", pieces of " << piece;
      EXPECT_EQ(decoded, c.quick) << c.name << ", pieces of " << piece;
    }
  }
}

// The bytes decoded on the way in are the member's base64 decoded, for every
// ending a base64 text can have; endings the decoder would refuse leave the
// text whole, to fail as they always did.
TEST(LargeMember, DecodedOnTheWayInAsTheDecoderDecodesIt) {
  std::string bytes(100001, '\0');  // past the first look, and a length that leaves one pad
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (char& c : bytes) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  const std::string full = tavora::base64Encode(bytes);  // ends in "="
  struct Case {
    const char* name;
    std::string member;
    bool decoded;
  };
  const Case cases[] = {
      {"no padding needed", full.substr(0, full.size() - 4), true},
      {"one pad", full, true},
      {"two pads", tavora::base64Encode(bytes.substr(1)), true},
      {"unpadded", full.substr(0, full.size() - 1), true},
      {"lone last symbol", full.substr(0, full.size() - 3), false},
      {"three pads", full + "==", false},
      {"symbol after padding", full + "A", false},
      {"space before the end", full.substr(0, full.size() - 4) + " " + full.substr(full.size() - 4), false},
  };
  for (const Case& c : cases) {
    const std::string text = R"({"type":"signPDF","id":1,"config":{"b64PDFContent":")" + c.member + R"("}})";
    for (size_t piece : {size_t{1}, size_t{3}, size_t{1} << 18}) {
      bool decoded = false;
      std::string got;
      const json value = decoderParse(text, piece, decoded, &got);
      EXPECT_EQ(decoded, c.decoded) << c.name;
      EXPECT_EQ(value, json::parse(text)) << c.name;
      if (decoded) {
        EXPECT_TRUE(got == tavora::base64Decode(c.member)) << c.name;
      }
    }
  }

  // A message that ends inside its string, or has text after it that does
  // not parse: given back whole.
  for (const std::string& text : {R"({"type":"t","b64PDFContent":")" + full,
                                  R"({"type":"t","b64PDFContent":")" + full + R"(",})"}) {
    tavora::MemberDecoder decoder(text.size());
    size_t want = text.size();
    for (size_t at = 0; at < text.size(); at += want) {
      want = text.size() - at;
      char* room = decoder.space(want);
      std::memcpy(room, text.data() + at, want);
      decoder.commit(want);
    }
    tavora::InboundMessage m = decoder.finish();
    json v;
    tavora::MemberPlace place;
    EXPECT_FALSE(tavora::parseWithDecodedMember(m, v, place, plainParse));
    tavora::restoreText(m);
    EXPECT_TRUE(m.text == text);
  }
}

// The whole road of a long message of one frame: the value the parser
// gives, and a document taken out decoded only when it is the member that
// signPDF reads, whatever the rest of the request looks like.
TEST(LargeMember, DocumentTakenOutOnlyWhereSignPdfReadsIt) {
  const std::string doc = "\"" + kBig + "\"";
  struct Case {
    const char* name;
    std::string text;
    bool document;
  };
  const Case cases[] = {
      {"top level", R"({"type":"signPDF","id":1,"b64PDFContent":)" + doc + "}", true},
      {"in config", R"({"type":"signPDF","config":{"level":1,"b64PDFContent":)" + doc + "}}", true},
      {"config no object", R"({"type":"signPDF","config":[1],"b64PDFContent":)" + doc + "}", true},
      {"top level beside a config", R"({"type":"signPDF","config":{},"b64PDFContent":)" + doc + "}", false},
      {"config of another name", R"({"type":"signPDF","b64PDFContent":"","configs":{"b64PDFContent":)" + doc + "}}",
       false},
      {"under the empty key", R"({"type":"signPDF","b64PDFContent":"","":{"b64PDFContent":)" + doc + "}}", false},
      {"another command", R"({"type":"getVersion","b64PDFContent":)" + doc + "}", false},
      {"type a number", R"({"type":5,"b64PDFContent":)" + doc + "}", false},
      {"type null", R"({"type":null,"config":{"b64PDFContent":)" + doc + "}}", false},
      {"type an array", R"({"type":["signPDF"],"b64PDFContent":)" + doc + "}", false},
      {"type an object", R"({"type":{"signPDF":1},"b64PDFContent":)" + doc + "}", false},
      {"no type", R"({"b64PDFContent":)" + doc + "}", false},
      {"later type wins", R"({"type":"signPDF","b64PDFContent":)" + doc + R"(,"type":5})", false},
      {"later type signPDF wins", R"({"type":5,"b64PDFContent":)" + doc + R"(,"type":"signPDF"})", true},
      {"earlier document loses", R"({"type":"signPDF","b64PDFContent":"QUJD","b64PDFContent":)" + doc + "}", true},
      {"later document wins", R"({"type":"signPDF","b64PDFContent":)" + doc + R"(,"b64PDFContent":""})", false},
      {"later config wins", R"({"type":"signPDF","config":{"b64PDFContent":)" + doc + R"(},"config":5})", false},
      {"earlier config loses", R"({"type":"signPDF","config":5,"config":{"b64PDFContent":)" + doc + "}}", true},
      {"top level an array", R"([{"type":"signPDF","b64PDFContent":)" + doc + "}]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tavora::MemberDecoder decoder(c.text.size());
    for (size_t at = 0; at < c.text.size();) {
      size_t want = std::min<size_t>(65537, c.text.size() - at);
      std::memcpy(decoder.space(want), c.text.data() + at, want);
      decoder.commit(want);
      at += want;
    }
    tavora::LargeParts parts;
    tavora::ParsedMessage got = tavora::parseInboundMessage(decoder.finish(), parts);
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(parts.hasDocument, c.document);
    json expected = json::parse(c.text);
    if (parts.hasDocument) {
      json* member = tavora::signPdfDocumentMember(expected);
      ASSERT_NE(member, nullptr);
      EXPECT_TRUE(tavora::base64Decode(member->get<std::string>()) == parts.document);
      *member = "";
    }
    EXPECT_TRUE(got.value == expected) << "not the parser's value";
  }
}

TEST(LargeMember, BadTextKeepsItsParserErrorAndIsLeftWhole) {
  const std::vector<std::string> cases = {
      R"({"type":"t","b64PDFContent":")" + kBig + R"(",})",
      R"({"type":"t","b64PDFContent":")" + kBig + R"("} trailing)",
      R"({"type":"t","b64PDFContent":")" + kBig,
      R"({"type":"t","config":{"b64PDFContent":")" + kBig + R"("},"config":)",
      R"({"type":"t","b64PDFContent":")" + kBig + R"(","n":1e999999})",
  };
  for (const std::string& c : cases) {
    std::string text = c;
    json v;
    EXPECT_FALSE(tavora::parseWithLargeMember(text, v, plainParse));
    EXPECT_EQ(text, c);
  }
}

TEST(LargeMember, SplitReplyIsTheDumpInThreePieces) {
  const json id = {{"signedPDF", ""}, {"k", "\"signedPDF\":\"\""}};
  json reply = {{"type", "signPDFResponse"},
                {"id", id},
                {"data", {{"success", true}, {"signedPDF", kBig}, {"message", "PDF firmado \xc3\xb1"}}}};
  const std::string expected = reply.dump();
  tavora::SplitReply split;
  ASSERT_TRUE(tavora::splitLargeReply(reply, split));
  EXPECT_EQ(split.large.size(), kBig.size());
  EXPECT_EQ(split.before + split.large + split.after, expected);

  // A document written beside its reply: the same bytes around it, and no
  // cut for a reply whose member is not the empty string.
  json beside = reply;
  beside["data"]["signedPDF"] = "";
  std::string before, after;
  ASSERT_TRUE(tavora::splitAtSignedPdf(beside, before, after));
  EXPECT_EQ(before + kBig + after, expected);
  EXPECT_FALSE(tavora::splitAtSignedPdf(json({{"data", {{"signedPDF", "QUJD"}}}}), before, after));
  EXPECT_FALSE(tavora::splitAtSignedPdf(json({{"signedPDF", ""}}), before, after));

  // A small document, or bytes a dump would escape: the ordinary road.
  for (const std::string& doc : {std::string("QUJD"), kBig + "\""}) {
    json other = {{"type", "signPDFResponse"}, {"data", {{"signedPDF", doc}}}};
    const json copy = other;
    EXPECT_FALSE(tavora::splitLargeReply(other, split));
    EXPECT_EQ(other, copy);
  }
}

namespace {

// A real server and one client of it, past its greeting and client count.
struct Session {
  bool open() {
    if (!server.server || !client.wsHandshake(server.ws, server.keyPath())) return false;
    client.readText();
    client.readText();
    return true;
  }
  servertest::RunningServer server;
  servertest::RawClient client;
};

}  // namespace

// Through the real server: a large message answers as it always did.
TEST(LargeMember, ServerAnswersLargeMessagesAsBefore) {
  Session session;
  ASSERT_TRUE(session.open());
  servertest::RawClient& c = session.client;
  ASSERT_TRUE(c.sendFrame(1, R"({"type":"getClientsCount","id":1,"pad":")" + kBig + R"("})"));
  EXPECT_EQ(c.readText(), R"({"data":{"count":1,"success":true},"id":1,"type":"clientsCount"})");
  const std::string bad = R"({"type":"getClientsCount","pad":")" + kBig + R"(",})";
  std::string expected;
  try {
    const json ignored = json::parse(bad);
  } catch (const json::parse_error& e) {
    expected = e.what();
  }
  ASSERT_FALSE(expected.empty());
  ASSERT_TRUE(c.sendFrame(1, bad));
  EXPECT_EQ(json::parse(c.readText())["message"], "Error procesando mensaje: " + expected.substr(0, 300));
}

// A long message answers exactly as the same JSON does when short, or when
// it comes in fragments: whatever the shape of its "type" or of its top
// level, and with the document read from the member a short one is read
// from. The document is no PDF: a reply that signs or tries to sign it shows
// that the wrong member was taken.
TEST(LargeMember, LongMessagesAnswerAsShortOnes) {
  const std::string invalid =
      R"({"message":"Mensaje inválido: se esperaba un objeto con un campo \"type\" de tipo cadena","type":"error"})";
  const std::string noPdf = R"({"id":2,"message":"No se proporcionó contenido PDF en b64PDFContent","type":"error"})";
  const std::string count = R"({"data":{"count":1,"success":true},"id":3,"type":"clientsCount"})";
  struct Case {
    std::string shape;  // DOC stands for the base64 member
    std::string reply;
  };
  const Case cases[] = {
      {R"({"type":5,"id":1,"b64PDFContent":DOC})", invalid},
      {R"({"type":null,"id":1,"b64PDFContent":DOC})", invalid},
      {R"({"type":["signPDF"],"config":{"b64PDFContent":DOC}})", invalid},
      {R"({"type":{"signPDF":true},"b64PDFContent":DOC})", invalid},
      {R"({"type":true,"b64PDFContent":DOC})", invalid},
      {R"({"id":1,"b64PDFContent":DOC})", invalid},
      {R"({"config":{"type":"signPDF","b64PDFContent":DOC}})", invalid},
      {R"({"type":"signPDF","b64PDFContent":DOC,"type":0})", invalid},
      {R"([{"type":"signPDF","b64PDFContent":DOC}])", invalid},
      {R"([DOC])", invalid},
      {R"(DOC)", invalid},
      {R"({"type":"signPDF","id":2,"b64PDFContent":"","":{"b64PDFContent":DOC}})", noPdf},
      {R"({"type":"signPDF","id":2,"":{"b64PDFContent":DOC}})", noPdf},
      {R"({"type":"signPDF","id":2,"config":{},"b64PDFContent":DOC})", noPdf},
      {R"({"type":"signPDF","id":2,"b64PDFContent":DOC,"b64PDFContent":""})", noPdf},
      {R"({"type":"signPDF","id":2,"config":{"b64PDFContent":DOC},"config":{"b64PDFContent":""}})", noPdf},
      {R"({"type":5,"id":3,"pad":DOC,"type":"getClientsCount"})", count},
  };
  Session session;
  ASSERT_TRUE(session.open());
  servertest::RawClient& c = session.client;
  auto with = [](std::string shape, const std::string& member) {
    shape.replace(shape.find("DOC"), 3, "\"" + member + "\"");
    return shape;
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.shape);
    const std::string text = with(k.shape, kBig);
    ASSERT_TRUE(c.sendFrame(1, text));
    EXPECT_EQ(c.readText(), k.reply) << "one long frame";
    ASSERT_TRUE(c.sendFrame(1, text.substr(0, 70000), false));
    ASSERT_TRUE(c.sendFrame(0, text.substr(70000), true));
    EXPECT_EQ(c.readText(), k.reply) << "fragments";
    ASSERT_TRUE(c.sendFrame(1, with(k.shape, "QUJD")));
    EXPECT_EQ(c.readText(), k.reply) << "short";
  }
}
