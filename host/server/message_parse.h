#pragma once
// Reading a page's message text into JSON. Nothing a page sends may crash
// the host or end its session: every failure comes back as a description.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/server/large_member.h"

namespace tavora {

// Deeper values are refused while parsing, before they are built: copying,
// dumping or comparing a JSON value recurses once per level.
inline constexpr size_t kMaxMessageDepth = 512;

struct ParsedMessage {
  bool ok = false;
  nlohmann::json value;
  // When !ok: the parser's description, valid UTF-8 and free of control
  // characters, fit to go into a reply as it is.
  std::string error;
};

ParsedMessage parseMessage(std::string_view text, size_t maxDepth = kMaxMessageDepth);

// A message as a connection received it, read into exactly the value and
// the error that parseMessage gives for its whole text, whatever its shape.
// A long message's large string skips the parser's string path; when it
// came decoded and is the very member that a signPDF request's document is
// read from, its bytes go to parts.document (hasDocument set) and the
// member stays the empty string.
ParsedMessage parseInboundMessage(InboundMessage message, LargeParts& parts);

}  // namespace tavora
