// WebSocket frames from a client, read the way a session reads them: frame
// heads, masks and payloads from the channel, fragments assembled into
// messages, each message through the message parser, and each message of
// one frame through the decoder of long messages and the road that reads
// it as well.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "host/server/byte_channel.h"
#include "host/server/message_parse.h"
#include "host/server/signing_commands.h"
#include "host/server/ws_frames.h"
#include "host/string_util.h"

namespace {

// The input, handed out in reads of varying size.
class InputChannel : public tavora::IByteChannel {
 public:
  InputChannel(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  int read(char* buffer, int length) override {
    if (at_ >= size_ || length <= 0) return 0;
    size_t n = std::min<size_t>(static_cast<size_t>(length), size_ - at_);
    // Short reads are what a socket gives; their size comes from the input.
    n = std::min<size_t>(n, 1 + (data_[at_] % 61) * 97);
    std::memcpy(buffer, data_ + at_, n);
    at_ += n;
    return static_cast<int>(n);
  }
  bool writeAll(const char*, size_t) override { return true; }
  void close() override {}

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

void handle(const std::string& message) {
  tavora::ParsedMessage m = tavora::parseMessage(message);
  if (m.ok) (void)m.value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json parseOrThrow(const std::string& text) {
  tavora::ParsedMessage p = tavora::parseMessage(text);
  if (!p.ok) throw std::runtime_error(p.error);
  return std::move(p.value);
}

tavora::InboundMessage decode(const std::string& message, const uint8_t* sizes, size_t nSizes) {
  tavora::MemberDecoder decoder(message.size());
  size_t turn = 0;
  for (size_t at = 0; at < message.size(); ++turn) {
    size_t want = std::min<size_t>(message.size() - at, 1 + (nSizes ? sizes[turn % nSizes] : 255) * 31);
    char* room = decoder.space(want);
    if (want == 0) abort();
    std::memcpy(room, message.data() + at, want);
    decoder.commit(want);
    at += want;
  }
  return decoder.finish();
}

// The message again through the decoder that takes a long message's base64
// member as it lands, in pieces whose sizes come from the input: decoded or
// not, it must give what the parser gives, and a declined message must come
// back byte for byte. Then the whole road of a message of one frame: the
// same value and error as the parser's, and a document taken out decoded
// only from the member that signPDF reads, holding that member's bytes.
void handleDecoding(const std::string& message, const uint8_t* sizes, size_t nSizes) {
  tavora::InboundMessage in = decode(message, sizes, nSizes);
  nlohmann::json value;
  tavora::MemberPlace place;
  const tavora::ParsedMessage plain = tavora::parseMessage(message);
  if (tavora::parseWithDecodedMember(in, value, place, parseOrThrow)) {
    tavora::putDecodedMemberBack(in, value, place);
    if (!plain.ok || plain.value != value) abort();
  } else {
    tavora::restoreText(in);
    if (in.text != message) abort();
  }

  tavora::LargeParts parts;
  tavora::ParsedMessage got = tavora::parseInboundMessage(decode(message, sizes, nSizes), parts);
  if (got.ok != plain.ok || got.error != plain.error) abort();
  if (!got.ok) return;
  nlohmann::json expected = plain.value;
  if (parts.hasDocument) {
    nlohmann::json* member = tavora::signPdfDocumentMember(expected);
    if (!member || !tavora::isSignPdfDocumentMember(expected, *member)) abort();
    if (tavora::base64Decode(member->get_ref<const std::string&>()) != parts.document) abort();
    *member = std::string();
  }
  if (got.value != expected) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InputChannel channel(data, size);
  std::string message, payload;
  bool assembling = false;
  for (int frames = 0; frames < 4096; ++frames) {
    tavora::WsFrameHead head;
    if (!tavora::readFrameHead(channel, head)) break;
    if (head.length > tavora::kMaxMessageBytes) break;
    const bool control = head.opcode >= 8;
    if (control && head.length > 125) break;
    if (!tavora::readFramePayload(channel, head, payload)) break;
    if (head.opcode <= 2) {
      if (message.size() + payload.size() > tavora::kMaxMessageBytes) break;
      if (!head.fin || assembling) {
        message += payload;
        assembling = !head.fin;
        if (head.fin) {
          handle(message);
          message.clear();
        }
      } else {
        handle(payload);
        handleDecoding(payload, data, std::min<size_t>(size, 64));
      }
    } else if (head.opcode == 9) {
      (void)tavora::encodePongFrame(payload);
    } else if (head.opcode == 8) {
      break;
    }
  }
  return 0;
}
