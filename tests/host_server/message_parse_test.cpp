// What a page's message text becomes: a value, or a description of why not
// that can go into a reply as it is. Nothing here may crash or throw.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "host/server/message_parse.h"
#include "server_fixture.h"

using namespace servertest;
using nlohmann::json;
using tavora::parseMessage;

namespace {

// The depth counts only the brackets added here, so levels inside `inner` come on top:
// nestedArrays(2, "7") gives [[7]]. With no `inner` the innermost array is empty.
std::string nestedArrays(size_t depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// The scalar at the bottom adds no level: nestedObjects(2) gives {"a":{"a":1}}, which is two deep.
std::string nestedObjects(size_t depth) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += R"({"a":)";
  s += "1";
  s += std::string(depth, '}');
  return s;
}

bool validUtf8WithoutControls(const std::string& s) {
  try {
    // dump() refuses ill-formed UTF-8 by throwing.
    const std::string dumped = json(s).dump();
    // The bytes are read as unsigned because, where char is signed, every byte from 0x80 up would
    // be negative and count as a control character.
    for (unsigned char c : s)
      if (c < 0x20) return false;
    return !dumped.empty();
  } catch (const json::exception&) {
    return false;
  }
}

}  // namespace

TEST(ParseMessage, FailuresComeBackAsCleanDescriptions) {
  struct Case {
    const char* label;
    std::string text;
    // Only a fragment is compared, so the rest of the parser's wording and its positions may
    // differ.
    const char* descriptionHas;
  } cases[] = {
      {"not json", "not json", "[json.exception.parse_error"},
      {"empty", "", "[json.exception.parse_error"},
      {"cut short", R"({"type":"getVersion")", "[json.exception.parse_error"},
      {"trailing text", R"({"type":"a"} x)", "[json.exception.parse_error"},
      {"huge number", R"({"type":"a","n":1e400})", "number overflow"},
      {"huge negative number", R"({"type":"a","n":-1e400})", "number overflow"},
      {"huge number in an array", "[1e999]", "number overflow"},
      {"ill-formed UTF-8 in a string", "{\"type\":\"a\xff\xfe\"}", "[json.exception.parse_error"},
      {"ill-formed UTF-8 outside", "\xc3\x28", "[json.exception.parse_error"},
      {"control character", std::string("{\"type\":\"a\x01\"}"), "[json.exception.parse_error"},
      {"deep arrays", nestedArrays(100000), "512"},
      {"deep objects", nestedObjects(100000), "512"},
      {"deep id", R"({"type":"getVersion","id":)" + nestedArrays(100000, "1") + "}", "512"},
      {"one level too deep", nestedArrays(513), "512"},
  };
  for (const Case& c : cases) {
    const auto r = parseMessage(c.text);
    EXPECT_FALSE(r.ok) << c.label;
    EXPECT_NE(r.error.find(c.descriptionHas), std::string::npos) << c.label << ": " << r.error;
    EXPECT_TRUE(validUtf8WithoutControls(r.error)) << c.label << ": " << r.error;
    // A refused text must leave the value null, so nothing built before the error was found
    // reaches the caller.
    EXPECT_TRUE(r.value.is_null()) << c.label;
  }
}

TEST(ParseMessage, ValuesUpToTheDepthLimitAreBuiltWhole) {
  // Keys in the order the value writes them, so the text comes back whole.
  const std::string text = R"({"id":)" + nestedArrays(509, R"({"k":[1,-2,2.5,"t",true,null]})") + R"(,"type":"x","z":{}})";
  // The text is exactly 512 levels deep: the outer object, 509 arrays, the object holding "k" and
  // the array under it. One bracket more would make it the refused 513 case.
  const auto r = parseMessage(text);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value.dump(), text);
  EXPECT_TRUE(parseMessage(nestedArrays(512)).ok);
  EXPECT_TRUE(parseMessage(nestedObjects(512)).ok);
  // Scalars at the top are values too; the caller decides what a message is.
  EXPECT_EQ(parseMessage("42").value, json(42));
  // The escape is decoded while parsing, so the value holds the UTF-8 character itself and not the
  // six characters of the escape.
  EXPECT_EQ(parseMessage(R"("\u00e9")").value, json("é"));
}

// Through a real session: every refused text gets its reply and the client
// keeps talking.
TEST(ServerWebSocket, UnparsableMessagesAreAnsweredAndTheSessionGoesOn) {
  RunningServer s;
  ASSERT_TRUE(s.server);
  RawClient c;
  ASSERT_TRUE(c.wsHandshake(s.ws, s.keyPath()));
  // Two text frames are read and dropped before the first request. Left unread, they would be
  // taken for the replies to the first two texts.
  c.readText();
  c.readText();
  const std::string texts[] = {
      R"({"type":"getVersion","id":)" + nestedArrays(100000, "1") + "}",
      R"({"type":"getVersion","id":1,"deep":)" + nestedObjects(100000) + "}",
      R"({"type":"getVersion","id":1e400})",
      R"({"type":"getVersion","id":-1e400})",
      "[1e999]",
      "{\"type\":\"getVersion\",\"id\":\"\xff\"}",
      "not json",
  };
  const std::string prefix = R"({"message":"Error procesando mensaje: )";
  for (size_t i = 0; i < std::size(texts); ++i) {
    ASSERT_TRUE(c.sendFrame(1, texts[i])) << i;
    const std::string reply = c.readText(std::chrono::seconds(30));
    // Searching backwards from position 0 can match only at the start, so this checks the prefix
    // without scanning the reply.
    EXPECT_EQ(reply.rfind(prefix, 0), 0u) << i << ": " << reply.substr(0, 200);
    // With exceptions turned off a bad reply gives a discarded value, so the loop reports it under
    // its index and goes on.
    const json parsed = json::parse(reply, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << i;
    // The reply carries no id even where the text held one, since the text never became a value to
    // copy it from.
    EXPECT_FALSE(parsed.contains("id")) << i;
  }
  // 511 arrays plus the object around them reach the limit of 512, so this id is the deepest that
  // a top-level field can carry. The reply must return it unchanged at the same depth.
  const std::string id512 = nestedArrays(511, "7");
  ASSERT_TRUE(c.sendFrame(1, R"({"type":"getClientsCount","id":)" + id512 + "}"));
  EXPECT_EQ(c.readText(), R"({"data":{"count":1,"success":true},"id":)" + id512 + R"(,"type":"clientsCount"})");
}
