#pragma once
// The one very large string of a signing message (the base64 document, in
// a request or in its reply) kept out of the JSON library's way: parsing a
// 140 MB string character by character, and escaping it again on output,
// cost more than the signing itself. Both sides give exactly the bytes and
// values the plain parser and dump would.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace tavora {

// Strings shorter than this take the ordinary road.
inline constexpr size_t kLargeMemberBytes = 1u << 20;

// When text is a JSON object with one string member of at least
// kLargeMemberBytes (at the top level, or inside an object that is itself
// a top-level member) whose bytes need no unescaping and are plain ASCII,
// parses the rest with `parse` and then moves the string's bytes out of
// text into the value, without copying them through the parser; text is
// consumed. Anything else (an escape in the string, a key that repeats
// after it, rest that fails to parse) returns false with text untouched, so
// the caller parses it the ordinary way and reports what it always did.
bool parseWithLargeMember(std::string& text, nlohmann::json& out,
                          const std::function<nlohmann::json(const std::string&)>& parse);

// A reply split around its large string: before + large + after is the
// reply's compact dump. False (reply untouched) when it has none.
struct SplitReply {
  std::string before;
  std::string large;
  std::string after;
};
bool splitLargeReply(nlohmann::json& reply, SplitReply& out);

// Bytes that a reply's "data"."signedPDF" carries as base64, written out in
// pieces from where they lie (the signing library's own result) rather
// than through a string of their base64 first.
struct Base64Attachment {
  std::shared_ptr<const void> owner;  // keeps data alive until it is sent
  const uint8_t* data = nullptr;
  size_t size = 0;
};

// The compact dump of a reply whose "data"."signedPDF" is the empty string,
// cut where that member's text goes; false when the reply has no such member.
bool splitAtSignedPdf(const nlohmann::json& reply, std::string& before, std::string& after);

// What travels beside a message rather than inside its JSON.
struct LargeParts {
  // In: a request's document, decoded from its base64 on the way in.
  std::string document;
  bool hasDocument = false;
  // Out: the signed document of its reply.
  Base64Attachment attachment;
};

// A long message as it was received: the text itself, or, when its one
// large string member was plain base64, the text with that string emptied
// and the string's bytes decoded beside it. The text never needs to be
// held whole for a document, and the base64 is read once, as it lands.
struct InboundMessage {
  static InboundMessage whole(std::string text) {
    InboundMessage m;
    m.text = std::move(text);
    return m;
  }
  std::string text;
  bool decoded = false;
  size_t open = 0;     // the emptied string's opening quote in text
  std::string bytes;   // the member's bytes
  std::string tail;    // its last symbols and padding as sent, decoded at the end of bytes
  size_t tailBytes = 0;
};

// Puts the member's base64 back (exactly as it was sent) and clears decoded.
void restoreText(InboundMessage& message);

// Fed a message's bytes in order, piece by piece, through space() and
// commit(); finish() gives the message.
class MemberDecoder {
 public:
  explicit MemberDecoder(size_t total);
  // Room for the next bytes (at most `want`, never zero while bytes are due).
  char* space(size_t& want);
  void commit(size_t got);
  InboundMessage finish();

 private:
  enum class Stage { probe, member, after, whole };
  void probe();
  void decodeMember();
  void giveUp();  // back to the whole text
  size_t total_;
  size_t received_ = 0;
  Stage stage_ = Stage::probe;
  std::string text_;   // every byte outside the member
  std::string piece_;  // the member's symbols not yet decoded, then room for more
  size_t pending_ = 0;
  size_t offered_ = 0;  // room last given out at the end of text_
  size_t nextProbe_ = 0;
  InboundMessage out_;
  size_t filled_ = 0;  // decoded bytes at the front of out_.bytes
};

// Where a decoded member sits: a top-level key, or a key inside the
// top-level member parentKey (which may be the empty key).
struct MemberPlace {
  bool nested = false;
  std::string parentKey;
  std::string key;
};

// For a decoded message: parses the text with `parse` when the emptied
// string is the only large member, in the place the quick road takes (see
// parseWithLargeMember), and its value is still the empty string; false
// otherwise, the message untouched.
bool parseWithDecodedMember(const InboundMessage& message, nlohmann::json& out, MemberPlace& place,
                            const std::function<nlohmann::json(const std::string&)>& parse);
// The member's value in out as a string again: its base64 as it was sent.
void putDecodedMemberBack(InboundMessage& message, nlohmann::json& value, const MemberPlace& place);
// The member at place in value while it is the empty string; null otherwise.
nlohmann::json* decodedMemberIn(nlohmann::json& value, const MemberPlace& place);

}  // namespace tavora
