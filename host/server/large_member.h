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

}  // namespace tavora
