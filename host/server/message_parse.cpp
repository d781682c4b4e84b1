#include "host/server/message_parse.h"

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "host/server/signing_commands.h"
#include "host/server/signing_overrides.h"

namespace tavora {

using nlohmann::json;

namespace {

// Builds the value as the parser reads it and counts the open containers,
// so that a too-deep text stops before anything deeper exists.
class DepthLimitedBuilder : public nlohmann::json_sax<json> {
 public:
  DepthLimitedBuilder(json& root, size_t maxDepth) : root_(root), maxDepth_(maxDepth) {}

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t& v) override { return put(json::binary(std::move(v))); }

  bool start_object(std::size_t) override { return open(json::value_t::object); }
  bool start_array(std::size_t) override { return open(json::value_t::array); }
  bool key(string_t& k) override {
    member_ = &(*stack_.back())[std::move(k)];
    return true;
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  json* place(json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.get_ref<json::array_t&>().emplace_back(std::move(v));
      return &parent.get_ref<json::array_t&>().back();
    }
    *member_ = std::move(v);
    return member_;
  }
  bool put(json v) {
    place(std::move(v));
    return true;
  }
  bool open(json::value_t type) {
    if (stack_.size() >= maxDepth_) {
      error_ = "nesting deeper than " + std::to_string(maxDepth_) + " levels";
      return false;
    }
    stack_.push_back(place(json(type)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  json& root_;
  size_t maxDepth_;
  std::vector<json*> stack_;
  json* member_ = nullptr;
  std::string error_;
};

}  // namespace

ParsedMessage parseMessage(std::string_view text, size_t maxDepth) {
  ParsedMessage r;
  DepthLimitedBuilder builder(r.value, maxDepth);
  try {
    r.ok = json::sax_parse(text.begin(), text.end(), &builder);
    if (!r.ok) r.error = builder.error();
  } catch (const std::exception& e) {
    // Only memory exhaustion gets here; the parser reports its own faults.
    r.ok = false;
    r.error = e.what();
  }
  if (!r.ok) {
    if (r.error.empty()) r.error = "parse error";
    // The parser quotes the bytes it read last, which may be anything a
    // page sent.
    r.error = sanitizeParserMessage(r.error);
    // A partly built value is dropped here, level by level, without recursion.
    r.value = json();
  }
  return r;
}

ParsedMessage parseInboundMessage(InboundMessage message, LargeParts& parts) {
  auto parse = [](const std::string& rest) {
    ParsedMessage p = parseMessage(rest);
    if (!p.ok) throw std::runtime_error(p.error);
    return std::move(p.value);
  };
  ParsedMessage r;
  bool fast = false;
  if (message.decoded) {
    MemberPlace place;
    fast = parseWithDecodedMember(message, r.value, place, parse);
    json* member = fast ? decodedMemberIn(r.value, place) : nullptr;
    if (!fast) {
      restoreText(message);
    } else if (member && isSignPdfDocumentMember(r.value, *member)) {
      parts.document = std::move(message.bytes);
      parts.hasDocument = true;
    } else {
      putDecodedMemberBack(message, r.value, place);
    }
  }
  // Anything the quick roads decline goes through the bounded parser whole.
  if (!fast) fast = parseWithLargeMember(message.text, r.value, parse);
  if (fast) {
    r.ok = true;
    return r;
  }
  return parseMessage(message.text);
}

}  // namespace tavora
