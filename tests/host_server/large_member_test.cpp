#include "host/server/large_member.h"

#include <gtest/gtest.h>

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
  };
  for (const Case& c : cases) {
    bool quick = false;
    const json got = serverParse(c.text, quick);
    EXPECT_EQ(quick, c.quick) << c.name;
    EXPECT_EQ(got, json::parse(c.text)) << c.name;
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

// Through the real server: a large message answers as it always did.
TEST(LargeMember, ServerAnswersLargeMessagesAsBefore) {
  servertest::RunningServer s;
  ASSERT_TRUE(s.server);
  servertest::RawClient c;
  ASSERT_TRUE(c.wsHandshake(s.ws, s.keyPath()));
  c.readText();
  c.readText();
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
